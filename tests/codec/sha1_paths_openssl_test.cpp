// SPDX-License-Identifier: Apache-2.0
// Each SHA-1 compression path against OpenSSL's libcrypto, an independent
// implementation, for every length from 0 to 300 bytes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/sha1.h"
#include "codec_test_util.h"
#include "digest_path_util.h"

namespace {

using codec_test::hex_of;

std::string peer_sha1(const std::uint8_t* data, std::size_t length) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data, length, out, &size, EVP_sha1(), nullptr), 1);
  return hex_of(out, size);
}

class Sha1PathAgainstOpenssl : public codec_test::OnEachSha1Path {
 protected:
  // Slack in front for an unaligned start.
  std::vector<std::uint8_t> buffer_ = codec_test::pattern(300 + 5, 0x5EED1234u);
  const std::uint8_t* data_ = buffer_.data() + 5;
};

TEST_P(Sha1PathAgainstOpenssl, EveryLengthUpTo300) {
  for (std::uint32_t length = 0; length <= 300; ++length) {
    const std::string expected = peer_sha1(data_, length);
    std::uint8_t digest[SHA1_DIGEST_SIZE];
    ASSERT_EQ(sha1_digest(data_, length, digest), 0);
    ASSERT_EQ(hex_of(digest, sizeof digest), expected) << length << " bytes";

    // Streamed: a short head that leaves the buffer part-filled, then the rest
    // in one call, which compresses whole blocks from the caller's bytes.
    Sha1Context context;
    ASSERT_EQ(sha1_reset(&context), SHA1_OK);
    std::uint32_t head = length % 61;
    ASSERT_EQ(sha1_input(&context, data_, head), SHA1_OK);
    ASSERT_EQ(sha1_input(&context, data_ + head, length - head), SHA1_OK);
    ASSERT_EQ(sha1_result(&context, digest), SHA1_OK);
    ASSERT_EQ(hex_of(digest, sizeof digest), expected) << length << " bytes streamed";
  }
}

TEST_P(Sha1PathAgainstOpenssl, PaddedInPlaceForEveryLengthThatFits) {
  for (std::size_t length = 0; length + 9 <= 256; ++length) {
    const std::string expected = peer_sha1(data_, length);
    // A buffer of exactly the padded size, so a write past it is caught by
    // the sanitizer builds; the padding goes where the message ends.
    std::vector<std::uint8_t> buffer(data_, data_ + length);
    buffer.resize(sha1_padded_size(length));
    std::uint8_t digest[SHA1_DIGEST_SIZE];
    ASSERT_EQ(sha1_padded(buffer.data(), length, buffer.size(), digest), CODEC_OK);
    ASSERT_EQ(hex_of(digest, sizeof digest), expected) << length << " bytes";
    // The message itself is left as it was.
    ASSERT_TRUE(std::equal(data_, data_ + length, buffer.begin())) << length << " bytes";
  }
}

QVESM_ON_EACH_PATH(Sha1PathAgainstOpenssl, Sha1Path);

}  // namespace
