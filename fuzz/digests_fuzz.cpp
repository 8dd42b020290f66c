// SPDX-License-Identifier: Apache-2.0
// SHA-1 and MD5 on arbitrary bytes fed in arbitrary pieces, on every SHA-1
// compression path, against OpenSSL's libcrypto as the independent answer.
// The first input byte chooses the piece sizes; the rest is the message.
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "codec/md5.h"
#include "codec/sha1.h"
#include "codec/sha1_compress.h"
#include "fuzz_check.h"

namespace {

void peer(const EVP_MD* md, const std::uint8_t* data, std::size_t size, unsigned char* out) {
  unsigned int length = 0;
  FUZZ_CHECK(EVP_Digest(data, size, out, &length, md, nullptr) == 1);
}

// Piece sizes from 1 to 131 bytes in an order the selector picks, so
// pieces straddle, fill and skip the 64-byte block in every way.
std::size_t piece(std::uint8_t selector, std::size_t index) {
  return 1 + ((selector * (index + 7) + index * index) % 131);
}

void check_sha1(const std::uint8_t* data, std::size_t size, std::uint8_t selector,
                const unsigned char* expected) {
  std::uint8_t digest[SHA1_DIGEST_SIZE];
  FUZZ_CHECK(sha1_digest(data, static_cast<std::uint32_t>(size), digest) == 0);
  FUZZ_CHECK(std::memcmp(digest, expected, sizeof digest) == 0);

  Sha1Context context;
  FUZZ_CHECK(sha1_reset(&context) == SHA1_OK);
  for (std::size_t at = 0, i = 0; at < size; ++i) {
    std::size_t n = piece(selector, i);
    if (n > size - at) n = size - at;
    FUZZ_CHECK(sha1_input(&context, data + at, static_cast<std::uint32_t>(n)) == SHA1_OK);
    at += n;
  }
  FUZZ_CHECK(sha1_result(&context, digest) == SHA1_OK);
  FUZZ_CHECK(std::memcmp(digest, expected, sizeof digest) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  const std::uint8_t selector = input[0];
  const std::uint8_t* data = input + 1;
  const std::size_t length = size - 1;

  unsigned char expected[EVP_MAX_MD_SIZE];
  peer(EVP_sha1(), data, length, expected);
  for (Sha1Path path : {Sha1Path::portable, Sha1Path::sha_extensions}) {
    if (!sha1_test_force_path(path)) continue;
    check_sha1(data, length, selector, expected);
  }
  sha1_test_force_path(Sha1Path::automatic);

  peer(EVP_md5(), data, length, expected);
  std::uint8_t digest[MD5_DIGEST_SIZE];
  FUZZ_CHECK(md5_digest(data, static_cast<std::uint32_t>(length), digest) == 0);
  FUZZ_CHECK(std::memcmp(digest, expected, sizeof digest) == 0);
  Md5Context context;
  md5_init(&context);
  for (std::size_t at = 0, i = 0; at < length; ++i) {
    std::size_t n = piece(selector, i);
    if (n > length - at) n = length - at;
    md5_update(&context, data + at, static_cast<std::uint32_t>(n));
    at += n;
  }
  md5_final(digest, &context);
  FUZZ_CHECK(std::memcmp(digest, expected, sizeof digest) == 0);
  return 0;
}
