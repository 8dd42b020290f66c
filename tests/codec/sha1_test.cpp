// SPDX-License-Identifier: Apache-2.0
#include "codec/sha1.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "platform/alloc.h"

namespace {

using codec_test::hex_of;

// Checks SHA-1 through its one-shot, streaming and padded-in-place calls against fixed digests,
// then the streaming context's rules for null pointers, finishing, errors and length counting. The
// vector tests take messages from vectors(), hash them through one_shot(), streamed() or
// sha1_padded(), and compare the digests as hex text. The stream tests share a fixture whose
// context is reset before each test, and two of them write its length fields directly to reach
// counts too large to feed as data. No compression path is forced here, so the digests come from
// whichever one is active.
struct Vector {
  const char* source;
  std::string message;
  const char* digest;
};

// FIPS 180 / RFC 3174 test cases, the empty message, and messages of "a"
// around the padding boundaries (digests from Python's hashlib).
std::vector<Vector> vectors() {
  // Built anew on each call. A range-for over vectors() keeps the returned temporary alive until
  // the loop ends, so callers need no named copy.
  std::vector<Vector> v = {
      {"RFC 3174 test 1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"RFC 3174 test 2", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"RFC 3174 test 4", [] {
         // 80 times 8 is 640 bytes, exactly ten blocks, so the padding fills an eleventh block
         // that holds no message bytes.
         std::string s;
         for (int i = 0; i < 80; ++i) s += "01234567";
         return s;
       }(),
       "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
      {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  // Padding takes at least 9 bytes, so 55 is the longest message that ends within its first block
  // (55 + 9 = 64) and 56 spills into a second. 119 and 120 repeat that edge one block later (119 +
  // 9 = 128).
  const std::pair<std::size_t, const char*> boundary[] = {
      {55, "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {56, "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {57, "f08f24908d682555111be7ff6f004e78283d989a"},
      {63, "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {64, "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {65, "11655326c708d70319be2610e8a57d9a5b959d3b"},
      {119, "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
      {120, "f34c1488385346a55709ba056ddd08280dd4c6d6"},
  };
  for (const auto& [length, digest] : boundary) {
    v.push_back({"boundary", std::string(length, 'a'), digest});
  }
  return v;
}

const std::uint8_t* as_bytes(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

std::string one_shot(const void* data, std::size_t length) {
  std::uint8_t digest[SHA1_DIGEST_SIZE];
  // EXPECT rather than ASSERT, because a fatal assertion returns no value and cannot be used in a
  // function that returns a string. The length must fit in 32 bits or the cast would cut it.
  EXPECT_EQ(sha1_digest(data, static_cast<std::uint32_t>(length), digest), 0);
  return hex_of(digest, sizeof digest);
}

// Feeds the message in pieces of the given sizes (the last piece takes the rest).
std::string streamed(const std::string& message, const std::vector<std::size_t>& pieces) {
  Sha1Context context;
  EXPECT_EQ(sha1_reset(&context), SHA1_OK);
  std::size_t at = 0;
  for (std::size_t size : pieces) {
    // Clamping keeps a list that adds up to more than the message from reading past its end;
    // pieces after that point become zero-byte inputs.
    if (size > message.size() - at) size = message.size() - at;
    EXPECT_EQ(sha1_input(&context, as_bytes(message) + at, static_cast<std::uint32_t>(size)),
              SHA1_OK);
    at += size;
  }
  // Runs even when nothing is left, so a list that covers the whole message ends with a zero-byte
  // input, which must succeed and leave the digest unchanged.
  EXPECT_EQ(sha1_input(&context, as_bytes(message) + at,
                       static_cast<std::uint32_t>(message.size() - at)),
            SHA1_OK);
  std::uint8_t digest[SHA1_DIGEST_SIZE];
  EXPECT_EQ(sha1_result(&context, digest), SHA1_OK);
  return hex_of(digest, sizeof digest);
}

TEST(Sha1Vectors, OneShot) {
  for (const auto& v : vectors()) {
    EXPECT_EQ(one_shot(v.message.data(), v.message.size()), v.digest)
        << v.source << ", " << v.message.size() << " bytes";
  }
}

TEST(Sha1Vectors, PaddedInPlace) {
  for (const auto& v : vectors()) {
    std::vector<std::uint8_t> buffer(v.message.begin(), v.message.end());
    // The argument is evaluated before the resize, so it is still the message length: a 56-byte
    // message grows to 128 bytes. The data pointer is taken only afterwards, since growing may
    // move the storage.
    buffer.resize(sha1_padded_size(buffer.size()));
    std::uint8_t digest[SHA1_DIGEST_SIZE];
    ASSERT_EQ(sha1_padded(buffer.data(), v.message.size(), buffer.size(), digest), CODEC_OK);
    EXPECT_EQ(hex_of(digest, sizeof digest), v.digest)
        << v.source << ", " << v.message.size() << " bytes";
  }
}

TEST(Sha1Padded, RoomIsWholeBlocksWithNinePadBytes) {
  // The room is length + 9 rounded up to a multiple of 64: 55 gives 64, 56 gives 65 and so 128,
  // and 120 gives 129 and so 192.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 64}, {55, 64}, {56, 128}, {62, 128}, {119, 128}, {120, 192}};
  for (const auto& [length, room] : cases) EXPECT_EQ(sha1_padded_size(length), room) << length;
}

TEST(Sha1Padded, RefusesTooLittleRoomAndWritesNothing) {
  std::uint8_t buffer[128];
  std::memset(buffer, 0x5A, sizeof buffer);
  std::uint8_t digest[SHA1_DIGEST_SIZE];
  std::memset(digest, 0xA5, sizeof digest);
  // 62 + 9 = 71 bytes would fit in 127, but the room must be whole blocks, so 128 are needed. The
  // length of 129 is also larger than the real array, so that refusal has to come before the
  // message is read.
  const struct {
    const char* what;
    std::size_t length, capacity;
  } cases[] = {{"a block short", 56, 64},
               {"one byte short", 62, 127},
               {"message longer than the buffer", 129, 128},
               {"no room at all", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sha1_padded(buffer, c.length, c.capacity, digest), CODEC_BAD_ARGUMENT);
  }
  EXPECT_EQ(sha1_padded(nullptr, 3, 64, digest), CODEC_BAD_ARGUMENT);
  EXPECT_EQ(sha1_padded(buffer, 3, 64, nullptr), CODEC_BAD_ARGUMENT);
  // Checked once after all the refused calls, so a write by any one of them shows up here.
  for (std::uint8_t b : buffer) ASSERT_EQ(b, 0x5A);
  for (std::uint8_t b : digest) ASSERT_EQ(b, 0xA5);
}

TEST(Sha1Vectors, OneMillionA) {
  std::string message(1000000, 'a');
  const char* expected = "34aa973cd4c4daa4f61eeb2bdbad27316534016f";
  EXPECT_EQ(one_shot(message.data(), message.size()), expected);
  // RFC 3174 test 3 feeds it as 10000 pieces of 100; an odd piece size makes
  // every block start at a different offset of a piece.
  EXPECT_EQ(streamed(message, std::vector<std::size_t>(10000, 100)), expected);
  // 1000000 / 997 gives 1003 pieces, or 999991 bytes; streamed() feeds the last 9 itself.
  EXPECT_EQ(streamed(message, std::vector<std::size_t>(1000000 / 997, 997)), expected);
}

TEST(Sha1Vectors, ByteByByte) {
  for (const auto& v : vectors()) {
    // For the empty message the list has no pieces, and only the closing zero-byte call in
    // streamed() runs.
    EXPECT_EQ(streamed(v.message, std::vector<std::size_t>(v.message.size(), 1)), v.digest)
        << v.source << ", " << v.message.size() << " bytes";
  }
}

TEST(Sha1Vectors, SplitAtEveryOffset) {
  for (const auto& v : vectors()) {
    // Both ends are included: a split at 0 makes the first piece empty, and a split at the full
    // size makes the last one empty.
    for (std::size_t split = 0; split <= v.message.size(); ++split) {
      ASSERT_EQ(streamed(v.message, {split}), v.digest)
          << v.source << ", " << v.message.size() << " bytes, split at " << split;
    }
  }
}

TEST(Sha1Vectors, UnalignedInput) {
  for (const auto& v : vectors()) {
    // Starting at 1 also keeps the buffer from being empty, so the empty message is passed with a
    // non-null address.
    for (std::size_t offset = 1; offset < 8; ++offset) {
      std::vector<std::uint8_t> buffer(v.message.size() + offset);
      std::memcpy(buffer.data() + offset, v.message.data(), v.message.size());
      EXPECT_EQ(one_shot(buffer.data() + offset, v.message.size()), v.digest)
          << v.source << ", offset " << offset;
    }
  }
}

class Sha1Stream : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running on a context that was not reset.
  void SetUp() override { ASSERT_EQ(sha1_reset(&context_), SHA1_OK); }
  Sha1Context context_{};
  const std::uint8_t abc_[3] = {'a', 'b', 'c'};
};

TEST_F(Sha1Stream, NullArgumentsGiveOne) {
  std::uint8_t digest[SHA1_DIGEST_SIZE];
  EXPECT_EQ(sha1_reset(nullptr), SHA1_NULL);
  EXPECT_EQ(sha1_input(nullptr, abc_, 3), SHA1_NULL);
  EXPECT_EQ(sha1_input(&context_, nullptr, 3), SHA1_NULL);
  // A null pointer is refused even when there is nothing to read.
  EXPECT_EQ(sha1_input(&context_, nullptr, 0), SHA1_NULL);
  EXPECT_EQ(sha1_result(nullptr, digest), SHA1_NULL);
  EXPECT_EQ(sha1_result(&context_, nullptr), SHA1_NULL);
  // Nothing changed: the context still digests "abc" correctly.
  EXPECT_EQ(context_.error, 0);
  ASSERT_EQ(sha1_input(&context_, abc_, 3), SHA1_OK);
  ASSERT_EQ(sha1_result(&context_, digest), SHA1_OK);
  EXPECT_EQ(hex_of(digest, sizeof digest), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_F(Sha1Stream, ResultTwiceGivesTheSameDigest) {
  ASSERT_EQ(sha1_input(&context_, abc_, 3), SHA1_OK);
  std::uint8_t first[SHA1_DIGEST_SIZE], second[SHA1_DIGEST_SIZE];
  ASSERT_EQ(sha1_result(&context_, first), SHA1_OK);
  // The second call has to hand back the finished state as it is; padding and compressing again
  // would change the chaining words.
  ASSERT_EQ(sha1_result(&context_, second), SHA1_OK);
  EXPECT_EQ(hex_of(first, sizeof first), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex_of(second, sizeof second), hex_of(first, sizeof first));
}

TEST_F(Sha1Stream, FinishingClearsBlockAndLengths) {
  ASSERT_EQ(sha1_input(&context_, abc_, 3), SHA1_OK);
  std::uint8_t digest[SHA1_DIGEST_SIZE];
  ASSERT_EQ(sha1_result(&context_, digest), SHA1_OK);
  EXPECT_NE(context_.computed, 0);
  // The count stood at 24 bits after the three bytes, so a zero here comes from finishing.
  EXPECT_EQ(context_.length_low, 0u);
  EXPECT_EQ(context_.length_high, 0u);
  for (std::uint8_t b : context_.message_block) EXPECT_EQ(b, 0);
}

TEST_F(Sha1Stream, InputAfterFinishGivesThreeEvenForZeroBytes) {
  std::uint8_t digest[SHA1_DIGEST_SIZE];
  ASSERT_EQ(sha1_result(&context_, digest), SHA1_OK);
  EXPECT_EQ(sha1_input(&context_, abc_, 0), SHA1_STATE_ERROR);
  // The refusal is recorded in the context, unlike the null-pointer refusals, which leave error at
  // 0.
  EXPECT_EQ(context_.error, SHA1_STATE_ERROR);
  // The error stays: later input and results keep giving 3, and no digest is written.
  EXPECT_EQ(sha1_input(&context_, abc_, 3), SHA1_STATE_ERROR);
  std::uint8_t untouched[SHA1_DIGEST_SIZE];
  // Marker bytes, so that a digest written despite the error would be noticed.
  std::memset(untouched, 0xA5, sizeof untouched);
  EXPECT_EQ(sha1_result(&context_, untouched), SHA1_STATE_ERROR);
  for (std::uint8_t b : untouched) EXPECT_EQ(b, 0xA5);
  // Until a reset.
  EXPECT_EQ(sha1_reset(&context_), SHA1_OK);
  EXPECT_EQ(sha1_input(&context_, abc_, 3), SHA1_OK);
  EXPECT_EQ(sha1_result(&context_, digest), SHA1_OK);
  EXPECT_EQ(hex_of(digest, sizeof digest), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_F(Sha1Stream, LengthCarriesIntoTheHighHalf) {
  context_.length_low = 0xFFFFFE00u;  // 64 bytes short of a carry
  // 128 bytes are 0x400 bits: 0xFFFFFE00 + 0x400 = 0x100000200, which leaves 0x200 in the low half
  // and carries 1 into the high half.
  std::vector<std::uint8_t> data(128, 'x');
  EXPECT_EQ(sha1_input(&context_, data.data(), 128), SHA1_OK);
  EXPECT_EQ(context_.length_low, 0x200u);
  EXPECT_EQ(context_.length_high, 1u);
}

TEST_F(Sha1Stream, MessagePastTheLengthLimitGivesTwoAtTheExactByte) {
  // One way to run the 64-bit bit count over its end. Each length exceeds the room left, so the
  // block index afterwards tells whether input stopped at the wrapping byte or went on.
  struct Case {
    const char* what;
    std::uint32_t start_low;  // with length_high at its maximum
    std::uint32_t prefix;     // bytes fed before the one under test
    std::uint32_t length;
    // In the first case 64 bytes fill the block, it is compressed and the index returns to 0; in
    // the second the prefix byte and 63 more do the same. In the third, 0x200 - 0x18 = 0x1E8 bits,
    // or 61 bytes, go into an empty block and leave the index at 61.
    std::int16_t index_after;
  };
  // 0xFFFFFFFF'FFFFFE00 bits leave room for 63 bytes; the 64th wraps the count.
  const Case cases[] = {
      {"from an empty block", 0xFFFFFE00u, 0, 200, 0},
      {"after a partial block", 0xFFFFFE00u, 1, 100, 0},
      {"count not in step with the block", 0xFFFFFE18u, 0, 100, 61},
  };
  std::vector<std::uint8_t> data(256, 'x');
  for (const auto& c : cases) {
    // Needed on each pass, because the error from the case before would otherwise stick.
    ASSERT_EQ(sha1_reset(&context_), SHA1_OK);
    // Set after the reset and without touching block_index, which is how the third case gets a
    // count that disagrees with the block.
    context_.length_low = c.start_low;
    context_.length_high = 0xFFFFFFFFu;
    ASSERT_EQ(sha1_input(&context_, data.data(), c.prefix), SHA1_OK) << c.what;
    EXPECT_EQ(sha1_input(&context_, data.data(), c.length), SHA1_TOO_LONG) << c.what;
    // The byte that wrapped the count was the last one taken.
    EXPECT_EQ(context_.block_index, c.index_after) << c.what;
    EXPECT_EQ(context_.length_low, 0u) << c.what;
    EXPECT_EQ(context_.length_high, 0u) << c.what;
    std::uint8_t digest[SHA1_DIGEST_SIZE];
    // The error is kept in the context, so a result and even a zero-byte input report the same
    // code.
    EXPECT_EQ(sha1_result(&context_, digest), SHA1_TOO_LONG) << c.what;
    EXPECT_EQ(sha1_input(&context_, data.data(), 0), SHA1_TOO_LONG) << c.what;
  }
}

}  // namespace
