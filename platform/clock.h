// SPDX-License-Identifier: Apache-2.0
// The calendar clock that tickets and passtokens are stamped with.
#pragma once
#include <cstdint>

// Seconds since 1970-01-01 UTC.
std::int64_t plat_now();
// Any thread may call. Test hook: replace the clock (null restores the real
// one); the hook is atomic and may be set at any time.
void plat_test_set_clock(std::int64_t (*fn)());
