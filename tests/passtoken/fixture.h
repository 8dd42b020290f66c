// SPDX-License-Identifier: Apache-2.0
// Common set-up for the passtoken suites: fresh fake services, a started
// facility with prefix "QV-", a settable clock, and no allocation failures.
#pragma once
#include "tests/passtoken/test_facility.h"
#include "tests/passtoken/test_key.h"
#include "fake_services.h"
#include "passtoken/facility/facility.h"
#include "platform/alloc.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace fake {

inline std::int64_t g_clock = 1'700'000'000;
inline std::int64_t clock_now() { return g_clock; }

class Facility : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_with_test_builtin_key();
    reset();
    plat_test_fail_alloc(0);
    g_clock = 1'700'000'000;
    plat_test_set_clock(&clock_now);
    services_ = services();
    ASSERT_EQ(pt_init(test_pt(), &services_, "QV-"), 0);
  }
  void TearDown() override {
    // Every operation of the facility takes the lock once and releases it.
    EXPECT_EQ(state().lock_calls, state().unlock_calls);
    EXPECT_LE(state().max_depth, 1);
    EXPECT_TRUE(state().lock_arguments_ok);
    plat_test_fail_alloc(0);
    plat_test_set_clock(nullptr);
    reset_with_test_builtin_key();
  }
  ManagerServices services_{};
};

}  // namespace fake
