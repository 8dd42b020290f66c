// SPDX-License-Identifier: Apache-2.0
#include "platform/memory.h"
#include "platform/wiped.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

TEST(SecureZero, ClearsEveryByte) {
  std::array<std::uint8_t, 37> block;
  block.fill(0xA5);
  plat_secure_zero(block.data(), block.size());
  for (auto b : block) EXPECT_EQ(b, 0);
}

TEST(SecureZero, NullOrEmptyIsHarmless) {
  plat_secure_zero(nullptr, 16);
  std::uint8_t one = 7;
  plat_secure_zero(&one, 0);
  EXPECT_EQ(one, 7);
}

TEST(ConstantTimeEqual, FindsADifferenceAtAnyPosition) {
  std::array<std::uint8_t, 16> a{}, b{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = b[i] = static_cast<std::uint8_t>(i * 7);
  EXPECT_TRUE(plat_ct_equal(a.data(), b.data(), a.size()));
  for (std::size_t i = 0; i < a.size(); ++i) {
    b[i] ^= 0x01;
    EXPECT_FALSE(plat_ct_equal(a.data(), b.data(), a.size())) << "position " << i;
    b[i] ^= 0x01;
  }
  EXPECT_TRUE(plat_ct_equal(a.data(), b.data(), 0));
}

TEST(WipeString, ClearsTheWholeCapacity) {
  std::string text(40, 's');
  text.assign("short");  // the earlier, longer text still sits past the end
  const char* storage = text.data();
  const std::size_t capacity = text.capacity();
  plat_wipe(text);
  EXPECT_TRUE(text.empty());
  ASSERT_EQ(text.data(), storage);
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(storage[i], '\0') << "byte " << i;
}

TEST(WipedBlock, OwnsOneBlockAndHandsItOnWhenMoved) {
  WipedBlock block;
  EXPECT_TRUE(block.empty());
  ASSERT_TRUE(block.allocate(24));
  EXPECT_EQ(block.size(), 24u);
  block.data<char>()[0] = 'k';
  WipedBlock moved = std::move(block);
  EXPECT_TRUE(block.empty());
  EXPECT_EQ(block.size(), 0u);
  EXPECT_EQ(moved.data<char>()[0], 'k');
  moved.reset();
  EXPECT_TRUE(moved.empty());
}

TEST(WipedBlock, ReportsNoMemory) {
  WipedBlock block;
  plat_test_fail_alloc(1);
  EXPECT_FALSE(block.allocate(16));
  plat_test_fail_alloc(0);
  EXPECT_TRUE(block.empty());
}
