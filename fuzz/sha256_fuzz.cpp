// SPDX-License-Identifier: Apache-2.0
// SHA-256 and HMAC-SHA-256 on arbitrary bytes fed in arbitrary pieces, on
// every compression path. The one shot, the streamed digest and a split at a
// chosen offset must agree, and HMAC must equal a straightforward rendering of
// its definition over the streaming SHA-256:
//   H((K' ^ opad) || H((K' ^ ipad) || m)), K' = H(K) when K is longer than 64
// bytes, else K, zero-filled to 64 bytes.
// Input: byte 0 chooses the piece sizes, byte 1 the key length (0..255, taken
// from the front of the rest), the remainder is the message.
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "codec/hmac.h"
#include "codec/sha256.h"
#include "codec/sha256_compress.h"
#include "fuzz_check.h"

namespace {

// Piece sizes from 1 to 131 bytes in an order the selector picks, so pieces
// straddle, fill and skip the 64-byte block in every way.
std::size_t piece(std::uint8_t selector, std::size_t index) {
  return 1 + ((selector * (index + 7) + index * index) % 131);
}

void digest_of(const std::uint8_t* data, std::size_t size, std::uint8_t out[SHA256_DIGEST_SIZE]) {
  Sha256Context context;
  FUZZ_CHECK(sha256_reset(&context) == SHA256_OK);
  FUZZ_CHECK(sha256_input(&context, data, static_cast<std::uint32_t>(size)) == SHA256_OK);
  FUZZ_CHECK(sha256_result(&context, out) == SHA256_OK);
}

void reference_hmac(const std::uint8_t* key, std::size_t key_size, const std::uint8_t* data,
                    std::size_t size, std::uint8_t out[HMAC_SHA256_SIZE]) {
  std::uint8_t block[SHA256_BLOCK_SIZE] = {};
  if (key_size > SHA256_BLOCK_SIZE) {
    digest_of(key, key_size, block);
  } else if (key_size > 0) {
    std::memcpy(block, key, key_size);
  }
  std::uint8_t inner_pad[SHA256_BLOCK_SIZE], outer_pad[SHA256_BLOCK_SIZE];
  for (int i = 0; i < SHA256_BLOCK_SIZE; ++i) {
    inner_pad[i] = static_cast<std::uint8_t>(block[i] ^ 0x36);
    outer_pad[i] = static_cast<std::uint8_t>(block[i] ^ 0x5c);
  }
  std::uint8_t inner[SHA256_DIGEST_SIZE];
  Sha256Context context;
  FUZZ_CHECK(sha256_reset(&context) == SHA256_OK);
  FUZZ_CHECK(sha256_input(&context, inner_pad, sizeof inner_pad) == SHA256_OK);
  FUZZ_CHECK(sha256_input(&context, data, static_cast<std::uint32_t>(size)) == SHA256_OK);
  FUZZ_CHECK(sha256_result(&context, inner) == SHA256_OK);
  FUZZ_CHECK(sha256_reset(&context) == SHA256_OK);
  FUZZ_CHECK(sha256_input(&context, outer_pad, sizeof outer_pad) == SHA256_OK);
  FUZZ_CHECK(sha256_input(&context, inner, sizeof inner) == SHA256_OK);
  FUZZ_CHECK(sha256_result(&context, out) == SHA256_OK);
}

void check(const std::uint8_t* key, std::size_t key_size, const std::uint8_t* data,
           std::size_t size, std::uint8_t selector) {
  std::uint8_t expected[SHA256_DIGEST_SIZE], got[SHA256_DIGEST_SIZE];
  FUZZ_CHECK(sha256_digest(data, static_cast<std::uint32_t>(size), expected) == 0);

  Sha256Context context;
  FUZZ_CHECK(sha256_reset(&context) == SHA256_OK);
  for (std::size_t at = 0, i = 0; at < size; ++i) {
    std::size_t n = piece(selector, i);
    if (n > size - at) n = size - at;
    FUZZ_CHECK(sha256_input(&context, data + at, static_cast<std::uint32_t>(n)) == SHA256_OK);
    at += n;
  }
  FUZZ_CHECK(sha256_result(&context, got) == SHA256_OK);
  FUZZ_CHECK(std::memcmp(got, expected, sizeof got) == 0);

  const std::size_t split = size == 0 ? 0 : (selector * 257u) % (size + 1);
  FUZZ_CHECK(sha256_reset(&context) == SHA256_OK);
  FUZZ_CHECK(sha256_input(&context, data, static_cast<std::uint32_t>(split)) == SHA256_OK);
  FUZZ_CHECK(sha256_input(&context, data + split, static_cast<std::uint32_t>(size - split)) ==
             SHA256_OK);
  FUZZ_CHECK(sha256_result(&context, got) == SHA256_OK);
  FUZZ_CHECK(std::memcmp(got, expected, sizeof got) == 0);

  std::uint8_t mac[HMAC_SHA256_SIZE], reference[HMAC_SHA256_SIZE];
  reference_hmac(key, key_size, data, size, reference);
  FUZZ_CHECK(hmac_sha256(key, static_cast<std::uint32_t>(key_size), data,
                         static_cast<std::uint32_t>(size), mac) == 0);
  FUZZ_CHECK(std::memcmp(mac, reference, sizeof mac) == 0);

  HmacSha256Context hmac;
  FUZZ_CHECK(hmac_sha256_init(&hmac, key, static_cast<std::uint32_t>(key_size)) == HMAC_OK);
  for (std::size_t at = 0, i = 0; at < size; ++i) {
    std::size_t n = piece(static_cast<std::uint8_t>(selector ^ 0x5A), i);
    if (n > size - at) n = size - at;
    FUZZ_CHECK(hmac_sha256_input(&hmac, data + at, static_cast<std::uint32_t>(n)) == HMAC_OK);
    at += n;
  }
  FUZZ_CHECK(hmac_sha256_result(&hmac, mac) == HMAC_OK);
  FUZZ_CHECK(std::memcmp(mac, reference, sizeof mac) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size < 2 || size > 1 << 16) return 0;
  const std::uint8_t selector = input[0];
  std::size_t key_size = input[1];
  const std::uint8_t* rest = input + 2;
  std::size_t rest_size = size - 2;
  if (key_size > rest_size) key_size = rest_size;
  const std::uint8_t* key = rest;
  const std::uint8_t* data = rest + key_size;
  const std::size_t length = rest_size - key_size;

  // The digests of one path are compared with the other's, too.
  std::uint8_t first[SHA256_DIGEST_SIZE] = {};
  bool have_first = false;
  for (Sha256Path path : {Sha256Path::portable, Sha256Path::sha_extensions}) {
    if (!sha256_test_force_path(path)) continue;
    check(key, key_size, data, length, selector);
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    FUZZ_CHECK(sha256_digest(data, static_cast<std::uint32_t>(length), digest) == 0);
    if (have_first) FUZZ_CHECK(std::memcmp(first, digest, sizeof digest) == 0);
    std::memcpy(first, digest, sizeof digest);
    have_first = true;
  }
  sha256_test_force_path(Sha256Path::automatic);
  return 0;
}
