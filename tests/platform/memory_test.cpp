#include "platform/memory.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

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
