// SPDX-License-Identifier: Apache-2.0
// The one skip the suites allow themselves for PAM: pam_wrapper opens PAM
// with RTLD_DEEPBIND, which AddressSanitizer refuses, so a sign-on through
// the sandbox cannot run in that build; every other build runs it.
#pragma once
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define NEEDS_PAM_SANDBOX() GTEST_SKIP() << "the PAM sandbox cannot run under AddressSanitizer"
#else
#define NEEDS_PAM_SANDBOX() (void)0
#endif
