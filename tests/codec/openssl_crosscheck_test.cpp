// SPDX-License-Identifier: Apache-2.0
// Cross-checks against OpenSSL's libcrypto, an independent implementation.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "codec/base64.h"
#include "codec/md5.h"
#include "codec_test_util.h"

namespace {

using codec_test::hex_of;

// Compares MD5 and Base64 results with libcrypto's for every length from 0 to 300, so partial
// blocks and all three Base64 remainders come up many times. The fixture holds the input and the
// tests hash or encode ever longer prefixes of it. MD5 is checked in one call and again in two
// updates; Base64 text is compared first, then decoded back to the input.
std::string peer_digest(const EVP_MD* md, const std::uint8_t* data, std::size_t length) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data, length, out, &size, md, nullptr), 1);
  return hex_of(out, size);
}

class AgainstOpenssl : public ::testing::Test {
 protected:
  // One pseudo-random buffer with slack in front for unaligned starts.
  std::vector<std::uint8_t> buffer_ = codec_test::pattern(300 + 3, 0xC0DEC0DEu);
  // Points into buffer_, so it must stay declared after it: members are initialised in declaration
  // order. 300 bytes remain from here.
  const std::uint8_t* data_ = buffer_.data() + 3;
};

TEST_F(AgainstOpenssl, Md5EveryLengthUpTo300) {
  for (std::uint32_t length = 0; length <= 300; ++length) {
    std::uint8_t digest[MD5_DIGEST_SIZE];
    ASSERT_EQ(md5_digest(data_, length, digest), 0);
    ASSERT_EQ(hex_of(digest, sizeof digest), peer_digest(EVP_md5(), data_, length))
        << length << " bytes";

    Md5Context context;
    md5_init(&context);
    // Lengths 0 to 2 make the first update empty; 200 splits into 66 and 134, so the second starts
    // inside a block.
    std::uint32_t first = length / 3;
    md5_update(&context, data_, first);
    md5_update(&context, data_ + first, length - first);
    md5_final(digest, &context);
    ASSERT_EQ(hex_of(digest, sizeof digest), peer_digest(EVP_md5(), data_, length))
        << length << " bytes streamed";
  }
}

TEST_F(AgainstOpenssl, Base64EveryLengthUpTo300) {
  for (std::uint32_t length = 0; length <= 300; ++length) {
    // Four characters for each started group of 3 bytes, plus the terminator: 4 bytes need 4 * 2 +
    // 1 = 9.
    std::vector<char> ours(4 * ((length + 2) / 3) + 1);
    ASSERT_EQ(base64_encode(ours.data(), data_, length), 0);
    std::vector<unsigned char> peer(ours.size() + 1);
    int peer_size = EVP_EncodeBlock(peer.data(), data_, static_cast<int>(length));
    ASSERT_EQ(std::string(ours.data()),
              std::string(reinterpret_cast<const char*>(peer.data()),
                          static_cast<std::size_t>(peer_size)))
        << length << " bytes";

    std::vector<std::uint8_t> back(length + 1);
    // Starts at a value no length can equal, so a decoder that left n unset would be caught even
    // at length 0.
    std::int32_t n = -1;
    ASSERT_EQ(base64_decode(back.data(), &n, ours.data(),
                            static_cast<std::int32_t>(ours.size() - 1)),
              0);
    ASSERT_EQ(n, static_cast<std::int32_t>(length));
    ASSERT_EQ(std::vector<std::uint8_t>(back.begin(), back.begin() + n),
              std::vector<std::uint8_t>(data_, data_ + length));
  }
}

}  // namespace
