// SPDX-License-Identifier: Apache-2.0
#include "platform/alloc.h"

#include <gtest/gtest.h>

// Argument 2 makes only the second of three allocations return null, yet the count reaches 3, so a
// failed attempt is counted too.
TEST(AllocInjector, FailsExactlyTheChosenAllocation) {
  plat_test_fail_alloc(2);
  void* first = plat_alloc(8);
  void* second = plat_alloc(8);
  void* third = plat_alloc(8);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(plat_test_alloc_count(), 3);
  plat_free(first);
  plat_free(third);
  plat_test_fail_alloc(0);
}
