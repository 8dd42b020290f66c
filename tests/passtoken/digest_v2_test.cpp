// SPDX-License-Identifier: Apache-2.0
// The version-2 token digest against Python's hmac and hashlib (the table in
// digest_v2_vectors.inc, which a ctest re-derives from Python on every native
// run), and the properties its encoding exists for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "passtoken/token/digest_v2.h"

namespace {

struct Vector {
  const char* name;
  std::string_view key, user, group, block;
  const char* digest;
};

const Vector kVectors[] = {
#include "digest_v2_vectors.inc"
};

std::string hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

const std::uint8_t* bytes(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

std::string digest_of(std::string_view key, std::string_view user, std::string_view group,
                      const std::uint8_t block[PT_V2_BLOCK_HEAD]) {
  std::uint8_t digest[PT_DIGEST_BYTES];
  EXPECT_EQ(pt_digest_v2(digest, bytes(key), key.size(), user, group, block), PT_TOKEN_OK);
  return hex(digest, sizeof digest);
}

TEST(DigestV2, MatchesPythonsHmacForEveryVector) {
  for (const Vector& v : kVectors) {
    ASSERT_EQ(v.block.size(), static_cast<std::size_t>(PT_V2_BLOCK_HEAD)) << v.name;
    // The user and group from memory that is not where the table keeps them
    // and ends without a NUL, so only the given lengths can be read.
    const std::string user(v.user), group(v.group);
    EXPECT_EQ(digest_of(v.key, std::string_view(user.data(), user.size()),
                        std::string_view(group.data(), group.size()), bytes(v.block)),
              v.digest)
        << v.name;
  }
}

TEST(DigestV2, AContextKeyedOnceGivesTheSameDigestsAndStaysAsItWas) {
  for (const Vector& v : kVectors) {
    HmacSha256Context keyed;
    ASSERT_EQ(hmac_sha256_init(&keyed, bytes(v.key), static_cast<std::uint32_t>(v.key.size())),
              HMAC_OK);
    const HmacSha256Context before = keyed;
    for (int round = 0; round < 2; ++round) {
      std::uint8_t digest[PT_DIGEST_BYTES];
      ASSERT_EQ(pt_digest_v2_keyed(digest, &keyed, v.user, v.group, bytes(v.block)), PT_TOKEN_OK);
      EXPECT_EQ(hex(digest, sizeof digest), v.digest) << v.name << ", round " << round;
      EXPECT_EQ(std::memcmp(&keyed, &before, sizeof keyed), 0) << v.name;
    }
  }
  // A context that was never keyed, or was used up, is refused.
  HmacSha256Context unkeyed{};
  const std::uint8_t block[PT_V2_BLOCK_HEAD] = {};
  std::uint8_t digest[PT_DIGEST_BYTES];
  EXPECT_EQ(pt_digest_v2_keyed(digest, &unkeyed, "alice", "STAFF", block), PT_TOKEN_BAD_ARGUMENT);
  EXPECT_EQ(pt_digest_v2_keyed(digest, nullptr, "alice", "STAFF", block), PT_TOKEN_BAD_ARGUMENT);
}

TEST(DigestV2, NoTwoVectorsShareADigest) {
  // The table moves one character between user and group, flips the
  // other-user flag, and fills the group: the encoding keeps them all apart.
  for (std::size_t i = 0; i < std::size(kVectors); ++i) {
    for (std::size_t j = i + 1; j < std::size(kVectors); ++j) {
      EXPECT_STRNE(kVectors[i].digest, kVectors[j].digest)
          << kVectors[i].name << " and " << kVectors[j].name;
    }
  }
}

TEST(DigestV2, EveryBlockByteAndEveryKeyByteCounts) {
  const std::string key = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789ABCDE";
  const std::uint8_t block[PT_V2_BLOCK_HEAD] = {0x67, 0x89, 0xAB, 0xCD, 0x3F, 0xA1, 0, 0};
  const std::string base = digest_of(key, "alice", "STAFF", block);
  for (int i = 0; i < PT_V2_BLOCK_HEAD; ++i) {
    std::uint8_t changed[PT_V2_BLOCK_HEAD];
    std::memcpy(changed, block, sizeof changed);
    changed[i] ^= 0x01;
    EXPECT_NE(digest_of(key, "alice", "STAFF", changed), base) << "block byte " << i;
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    std::string changed = key;
    changed[i] ^= 0x20;
    EXPECT_NE(digest_of(changed, "alice", "STAFF", block), base) << "key byte " << i;
  }
}

TEST(DigestV2, BadArgumentsLeaveTheDigestAlone) {
  const std::uint8_t key[4] = {1, 2, 3, 4};
  const std::uint8_t block[PT_V2_BLOCK_HEAD] = {};
  std::uint8_t digest[PT_DIGEST_BYTES];
  std::memset(digest, 0xEE, sizeof digest);
  struct Case {
    const char* name;
    std::uint8_t* digest;
    const std::uint8_t* key;
    std::size_t key_length;
    const std::uint8_t* block;
  } cases[] = {
      {"null digest", nullptr, key, 4, block},
      {"null key with a length", digest, nullptr, 4, block},
      {"null block", digest, key, 4, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pt_digest_v2(c.digest, c.key, c.key_length, "alice", "STAFF", c.block),
              PT_TOKEN_BAD_ARGUMENT)
        << c.name;
    EXPECT_EQ(digest[0], 0xEE) << c.name;
  }
  // An empty key may be null; it equals any other empty key.
  std::uint8_t from_null[PT_DIGEST_BYTES], from_empty[PT_DIGEST_BYTES];
  ASSERT_EQ(pt_digest_v2(from_null, nullptr, 0, "alice", "STAFF", block), PT_TOKEN_OK);
  ASSERT_EQ(pt_digest_v2(from_empty, key, 0, "alice", "STAFF", block), PT_TOKEN_OK);
  EXPECT_EQ(std::memcmp(from_null, from_empty, sizeof from_null), 0);
}

}  // namespace
