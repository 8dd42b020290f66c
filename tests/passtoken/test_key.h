// SPDX-License-Identifier: Apache-2.0
// The built-in key the suites work with. Builds carry no built-in key unless
// QVESM_DEFAULT_KEY is set, so a suite that is about the facility as a build
// with one sees it says so by installing this 41-character key as the
// built-in key and resetting the facility.
#pragma once
#include "passtoken/facility/facility.h"
#include "tests/passtoken/test_facility.h"

#include <cstdint>

inline constexpr std::uint8_t TEST_BUILTIN_KEY[42] = "TestBuiltInKey-0123456789abcdefghijklmnop";
static_assert(sizeof TEST_BUILTIN_KEY == 42, "41 characters and a NUL");

// pt_test_reset with TEST_BUILTIN_KEY as the built-in key.
inline void reset_with_test_builtin_key() {
  pt_test_set_builtin_key(TEST_BUILTIN_KEY);
  pt_test_reset();
}

// pt_test_reset as a build without a built-in key.
inline void reset_without_builtin_key() {
  pt_test_set_builtin_key(nullptr);
  pt_test_reset();
}
