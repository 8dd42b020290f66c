// SPDX-License-Identifier: Apache-2.0
// SHA-256 and HMAC-SHA-256 on each compression path against OpenSSL's
// libcrypto, an independent implementation, for every length from 0 to 300
// bytes; HMAC with random keys on both sides of the 64-byte block.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "codec/hmac.h"
#include "codec/sha256.h"
#include "codec_test_util.h"
#include "digest_path_util.h"

namespace {

using codec_test::hex_of;

std::string peer_sha256(const std::uint8_t* data, std::size_t length) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data, length, out, &size, EVP_sha256(), nullptr), 1);
  return hex_of(out, size);
}

std::string peer_hmac(const std::vector<std::uint8_t>& key, const std::uint8_t* data,
                      std::size_t length) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // OpenSSL wants a non-null key pointer even for an empty key.
  static const unsigned char empty = 0;
  EXPECT_NE(HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
                 data, length, out, &size),
            nullptr);
  return hex_of(out, size);
}

class Sha256AgainstOpenssl : public codec_test::OnEachSha256Path {
 protected:
  // Slack in front for an unaligned start.
  std::vector<std::uint8_t> buffer_ = codec_test::pattern(300 + 5, 0x5EED2560u);
  const std::uint8_t* data_ = buffer_.data() + 5;
};

TEST_P(Sha256AgainstOpenssl, EveryLengthUpTo300) {
  for (std::uint32_t length = 0; length <= 300; ++length) {
    const std::string expected = peer_sha256(data_, length);
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    ASSERT_EQ(sha256_digest(data_, length, digest), 0);
    ASSERT_EQ(hex_of(digest, sizeof digest), expected) << length << " bytes";

    // A short head that leaves the buffer part-filled, then the rest in one
    // call, which compresses whole blocks from the caller's bytes.
    Sha256Context context;
    ASSERT_EQ(sha256_reset(&context), SHA256_OK);
    std::uint32_t head = length % 61;
    ASSERT_EQ(sha256_input(&context, data_, head), SHA256_OK);
    ASSERT_EQ(sha256_input(&context, data_ + head, length - head), SHA256_OK);
    ASSERT_EQ(sha256_result(&context, digest), SHA256_OK);
    ASSERT_EQ(hex_of(digest, sizeof digest), expected) << length << " bytes streamed";
  }
}

TEST_P(Sha256AgainstOpenssl, HmacEveryLengthUpTo300WithRandomKeys) {
  // Keys shorter than, exactly and longer than the block (the long ones are
  // hashed first), each from its own seed.
  for (std::size_t key_size : {0u, 1u, 16u, 32u, 41u, 63u, 64u, 65u, 100u, 131u, 200u}) {
    const auto key = codec_test::pattern(key_size, 0xA5A50000u + static_cast<std::uint32_t>(key_size));
    for (std::uint32_t length = 0; length <= 300; ++length) {
      const std::string expected = peer_hmac(key, data_, length);
      std::uint8_t mac[HMAC_SHA256_SIZE];
      ASSERT_EQ(hmac_sha256(key.data(), static_cast<std::uint32_t>(key.size()), data_, length, mac),
                0);
      ASSERT_EQ(hex_of(mac, sizeof mac), expected) << key_size << "-byte key, " << length << " bytes";

      HmacSha256Context context;
      ASSERT_EQ(hmac_sha256_init(&context, key.data(), static_cast<std::uint32_t>(key.size())),
                HMAC_OK);
      std::uint32_t head = length % 37;
      ASSERT_EQ(hmac_sha256_input(&context, data_, head), HMAC_OK);
      ASSERT_EQ(hmac_sha256_input(&context, data_ + head, length - head), HMAC_OK);
      ASSERT_EQ(hmac_sha256_result(&context, mac), HMAC_OK);
      ASSERT_EQ(hex_of(mac, sizeof mac), expected)
          << key_size << "-byte key, " << length << " bytes streamed";
    }
  }
}

TEST_P(Sha256AgainstOpenssl, PaddedTailsAfterWholeBlocksAndUnderKeys) {
  // A tail after 0, 1 and 2 whole blocks, in a buffer of exactly its padded
  // size (a write past it shows in the sanitizer builds); and the same tails
  // as HMAC messages under keys on both sides of the block size.
  for (std::size_t prior : {0u, 64u, 128u}) {
    Sha256Context prefix;
    ASSERT_EQ(sha256_reset(&prefix), SHA256_OK);
    ASSERT_EQ(sha256_input(&prefix, data_, static_cast<std::uint32_t>(prior)), SHA256_OK);
    for (std::size_t length = 0; prior + length <= 300; ++length) {
      std::vector<std::uint8_t> buffer(data_ + prior, data_ + prior + length);
      buffer.resize(sha256_padded_size(length));
      std::uint8_t digest[SHA256_DIGEST_SIZE];
      ASSERT_EQ(sha256_padded_from(&prefix, buffer.data(), length, buffer.size(), digest),
                SHA256_OK);
      ASSERT_EQ(hex_of(digest, sizeof digest), peer_sha256(data_, prior + length))
          << prior << " bytes, then " << length;
    }
  }
  for (std::size_t key_size : {0u, 41u, 64u, 65u}) {
    const auto key = codec_test::pattern(key_size, 0x5A5A0000u + static_cast<std::uint32_t>(key_size));
    HmacSha256Context keyed;
    ASSERT_EQ(hmac_sha256_init(&keyed, key.data(), static_cast<std::uint32_t>(key.size())),
              HMAC_OK);
    for (std::size_t length = 0; length <= 200; ++length) {
      std::vector<std::uint8_t> buffer(data_, data_ + length);
      buffer.resize(sha256_padded_size(length));
      std::uint8_t mac[HMAC_SHA256_SIZE];
      ASSERT_EQ(hmac_sha256_padded(&keyed, buffer.data(), length, buffer.size(), mac), HMAC_OK);
      ASSERT_EQ(hex_of(mac, sizeof mac), peer_hmac(key, data_, length))
          << key_size << "-byte key, " << length << " bytes";
    }
  }
}

QVESM_ON_EACH_PATH(Sha256AgainstOpenssl, Sha256Path);

}  // namespace
