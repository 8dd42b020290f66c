#include "platform/alloc.h"

#include <gtest/gtest.h>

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

TEST(AllocInjector, RefusedReallocKeepsTheBlock) {
  auto* block = static_cast<char*>(plat_alloc(4));
  ASSERT_NE(block, nullptr);
  block[0] = 'q';
  plat_test_fail_alloc(1);
  EXPECT_EQ(plat_realloc(block, 4096), nullptr);
  EXPECT_EQ(block[0], 'q');
  plat_test_fail_alloc(0);
  plat_free(block);
}
