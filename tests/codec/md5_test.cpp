// SPDX-License-Identifier: Apache-2.0
#include "codec/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "platform/alloc.h"

namespace {

using codec_test::hex_of;

// Checks MD5 against known digests by two routes: md5_digest in one call, and md5_init, md5_update
// and md5_final on a context. The vector tests share one table and vary how a message arrives:
// whole, byte by byte, cut in two at every offset, or from shifted addresses. The context tests
// read Md5Context directly, so they depend on its fields as well as on the digests. A context must
// pass through md5_init before its first update.
struct Vector {
  std::string message;
  const char* digest;
};

// The RFC 1321 test suite, then messages of "a" around the padding
// boundaries (digests from Python's hashlib).
std::vector<Vector> vectors() {
  std::vector<Vector> v = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // MD5 pads with at least one byte and an 8-byte length, so 55 bytes still fit one 64-byte block
  // (55 + 1 + 8 = 64) while 56 need a second. 119 and 120 are the same step one block later.
  const std::pair<std::size_t, const char*> boundary[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},  {56, "3b0c8ac703f828b04c6c197006d17218"},
      {57, "652b906d60af96844ebd21b674f35e93"},  {63, "b06521f39153d618550606be297466d5"},
      {64, "014842d480b571495a4a0363793f7367"},  {65, "c743a45e0d2e6a95cb859adae0248435"},
      {119, "8a7bd0732ed6a28ce75f6dabc90e1613"}, {120, "5f61c0ccad4cac44c75ff505e1f1e537"},
  };
  for (const auto& [length, digest] : boundary) v.push_back({std::string(length, 'a'), digest});
  return v;
}

const std::uint8_t* as_bytes(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

std::string one_shot(const void* data, std::size_t length) {
  std::uint8_t digest[MD5_DIGEST_SIZE];
  EXPECT_EQ(md5_digest(data, static_cast<std::uint32_t>(length), digest), 0);
  return hex_of(digest, sizeof digest);
}

// Feeds the message in pieces of the given sizes, then the rest.
std::string streamed(const std::string& message, const std::vector<std::size_t>& pieces) {
  Md5Context context;
  md5_init(&context);
  std::size_t at = 0;
  for (std::size_t size : pieces) {
    // A piece longer than what is left is cut to fit; at never passes the message's size, so the
    // subtraction cannot wrap.
    if (size > message.size() - at) size = message.size() - at;
    md5_update(&context, as_bytes(message) + at, static_cast<std::uint32_t>(size));
    at += size;
  }
  // This is a zero-length update when the pieces already add up to the message, so an empty update
  // must leave the digest unchanged.
  md5_update(&context, as_bytes(message) + at, static_cast<std::uint32_t>(message.size() - at));
  std::uint8_t digest[MD5_DIGEST_SIZE];
  md5_final(digest, &context);
  return hex_of(digest, sizeof digest);
}

TEST(Md5Vectors, OneShot) {
  for (const auto& v : vectors()) {
    EXPECT_EQ(one_shot(v.message.data(), v.message.size()), v.digest) << '"' << v.message << '"';
  }
}

TEST(Md5Vectors, ByteByByte) {
  for (const auto& v : vectors()) {
    // Parentheses matter here: they build size() pieces of 1 byte, where braces would give a list
    // of two sizes.
    EXPECT_EQ(streamed(v.message, std::vector<std::size_t>(v.message.size(), 1)), v.digest)
        << v.message.size() << " bytes";
  }
}

TEST(Md5Vectors, SplitAtEveryOffset) {
  for (const auto& v : vectors()) {
    for (std::size_t split = 0; split <= v.message.size(); ++split) {
      ASSERT_EQ(streamed(v.message, {split}), v.digest)
          << v.message.size() << " bytes, split at " << split;
    }
  }
}

TEST(Md5Vectors, UnalignedInput) {
  for (const auto& v : vectors()) {
    for (std::size_t offset = 1; offset < 8; ++offset) {
      std::vector<std::uint8_t> buffer(v.message.size() + offset);
      std::memcpy(buffer.data() + offset, v.message.data(), v.message.size());
      EXPECT_EQ(one_shot(buffer.data() + offset, v.message.size()), v.digest)
          << v.message.size() << " bytes, offset " << offset;
    }
  }
}

TEST(Md5Vectors, LongMessageInOddPieces) {
  std::string message(1000000, 'a');
  const char* expected = "7707d6ae4e027c70eea2a935c2296f21";
  EXPECT_EQ(one_shot(message.data(), message.size()), expected);
  // 1000000 / 997 is 1003 pieces, or 999991 bytes, which leaves 9 for the closing update. 997 is
  // 37 more than a multiple of 64, so successive pieces start at different places in a block.
  EXPECT_EQ(streamed(message, std::vector<std::size_t>(1000000 / 997, 997)), expected);
}

TEST(Md5Context, InitCopiesTheStandardStart) {
  Md5Context context;
  // Junk goes into every field first, so one that md5_init skipped would show.
  std::memset(&context, 0xA5, sizeof context);
  md5_init(&context);
  EXPECT_EQ(context.state[0], 0x67452301u);
  EXPECT_EQ(context.state[1], 0xEFCDAB89u);
  EXPECT_EQ(context.state[2], 0x98BADCFEu);
  EXPECT_EQ(context.state[3], 0x10325476u);
  EXPECT_EQ(context.count[0], 0u);
  EXPECT_EQ(context.count[1], 0u);
  for (std::uint8_t b : context.buffer) EXPECT_EQ(b, 0);
}

TEST(Md5Context, FinalWipesTheWholeContext) {
  // A partial block of "password" bytes sits in the buffer before md5_final.
  for (std::size_t length : {0u, 8u, 55u, 56u, 64u, 100u}) {
    std::string secret(length, 'p');
    Md5Context context;
    md5_init(&context);
    md5_update(&context, as_bytes(secret), static_cast<std::uint32_t>(length));
    std::uint8_t digest[MD5_DIGEST_SIZE];
    md5_final(digest, &context);
    // The raw bytes take in state, count and buffer together, so zeroing the buffer alone would
    // fail here.
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&context);
    for (std::size_t i = 0; i < sizeof context; ++i) {
      ASSERT_EQ(raw[i], 0) << length << " bytes, context byte " << i;
    }
  }
}

TEST(Md5Context, BitCountCarriesIntoTheHighWord) {
  Md5Context context;
  md5_init(&context);
  context.count[0] = 0xFFFFFE00u;  // block-aligned, 64 bytes short of a carry
  std::vector<std::uint8_t> data(128, 'x');
  md5_update(&context, data.data(), 128);
  // 128 bytes add 0x400 bits: 0xFFFFFE00 + 0x400 = 0x100000200, so the low word keeps 0x200 and 1
  // carries.
  EXPECT_EQ(context.count[0], 0x200u);
  EXPECT_EQ(context.count[1], 1u);
}

}  // namespace
