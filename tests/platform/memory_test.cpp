// SPDX-License-Identifier: Apache-2.0
#include "platform/memory.h"
#include "platform/wiped.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

// Fills memory with known bytes, runs the zeroing, comparing and wiping helpers over it, and reads
// it back to see what changed. The WipedBlock cases then follow one block through allocation, move
// and reset, and use the allocation injector to see a refused request leave the block empty.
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

TEST(ConstantTimeEqual, FindsADifferenceAtAnyPositionOfAnyLength) {
  // Lengths around the eight-byte steps, each also from an odd address, and
  // every bit of every byte flipped in turn.
  for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 20u, 33u}) {
    for (std::size_t offset : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << size << " bytes at offset " << offset);
      // The largest case, 33 bytes at offset 1, ends at index 33; the flip just past it touches
      // index 34, still inside 40.
      std::array<std::uint8_t, 40> a{}, b{};
      for (std::size_t i = 0; i < a.size(); ++i) a[i] = b[i] = static_cast<std::uint8_t>(i * 7 + 3);
      EXPECT_TRUE(plat_ct_equal(a.data() + offset, b.data() + offset, size));
      for (std::size_t i = 0; i < size; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
          b[offset + i] ^= static_cast<std::uint8_t>(1u << bit);
          EXPECT_FALSE(plat_ct_equal(a.data() + offset, b.data() + offset, size))
              << "byte " << i << " bit " << bit;
          // The same XOR again restores the byte, so each comparison sees exactly one differing
          // bit.
          b[offset + i] ^= static_cast<std::uint8_t>(1u << bit);
        }
      }
      // A difference just past the end is not the comparison's business.
      b[offset + size] ^= 0xFF;
      EXPECT_TRUE(plat_ct_equal(a.data() + offset, b.data() + offset, size));
    }
  }
}

TEST(WipeString, ClearsTheWholeCapacity) {
  std::string text(40, 's');
  text.assign("short");  // the earlier, longer text still sits past the end
  const char* storage = text.data();
  const std::size_t capacity = text.capacity();
  plat_wipe(text);
  EXPECT_TRUE(text.empty());
  // Stops here if the buffer was replaced, since the loop below would then read through a dangling
  // pointer.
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
  // The source must give up its block, or both objects would own the same memory.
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
