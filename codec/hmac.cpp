// SPDX-License-Identifier: Apache-2.0
#include "codec/hmac.h"

#include <cstring>

#include "platform/memory.h"

namespace {
// Computes HMAC-SHA-256 as two nested hashes. Init starts an inner and an outer hash on the key
// block mixed with two different pads; input feeds the inner hash alone, and the result call sends
// the inner digest through the outer one. The ready field orders the streaming calls: it is 1 from
// a successful init until the result wipes the context. The padded variant works from the same
// keyed context without changing it.
constexpr std::uint8_t kInnerPad = 0x36;
constexpr std::uint8_t kOuterPad = 0x5c;

// Starts `hash` on the key block XOR `pad`. Both 64-byte blocks are whole, so
// each costs exactly one compression now and nothing per message later.
int start_keyed(Sha256Context* hash, const std::uint8_t key_block[SHA256_BLOCK_SIZE],
                std::uint8_t pad) {
  std::uint8_t padded[SHA256_BLOCK_SIZE];
  for (int i = 0; i < SHA256_BLOCK_SIZE; ++i) {
    padded[i] = static_cast<std::uint8_t>(key_block[i] ^ pad);
  }
  int result = sha256_reset(hash);
  if (result == SHA256_OK) result = sha256_input(hash, padded, sizeof padded);
  // XOR with the known pad gives the key back, so this copy is as secret as the key and is wiped
  // on failure too.
  plat_secure_zero(padded, sizeof padded);
  return result;
}
}  // namespace

int hmac_sha256_init(HmacSha256Context* context, const std::uint8_t* key,
                     std::uint32_t key_length) {
  if (context == nullptr) return HMAC_NULL;
  // Cleared before the key is checked, so a failed init on a context keyed earlier cannot leave
  // the old key in use.
  context->ready = 0;
  if (key == nullptr && key_length != 0) return HMAC_NULL;

  // The key, hashed first when it is longer than a block, then zero-filled.
  std::uint8_t key_block[SHA256_BLOCK_SIZE] = {};
  int result = HMAC_OK;
  // A 64-byte key is copied as it is; a 65-byte key becomes its 32-byte digest followed by the 32
  // zeros already in key_block.
  if (key_length > SHA256_BLOCK_SIZE) {
    // The inner context serves to hash the key; start_keyed resets it after.
    result = sha256_reset(&context->inner);
    if (result == HMAC_OK) result = sha256_input(&context->inner, key, key_length);
    if (result == HMAC_OK) result = sha256_result(&context->inner, key_block);
  } else if (key_length > 0) {
    std::memcpy(key_block, key, key_length);
  }
  if (result == HMAC_OK) result = start_keyed(&context->inner, key_block, kInnerPad);
  if (result == HMAC_OK) result = start_keyed(&context->outer, key_block, kOuterPad);
  plat_secure_zero(key_block, sizeof key_block);
  if (result != HMAC_OK) {
    // One of the two hashes may already be keyed when the other fails, so both are wiped.
    plat_secure_zero(context, sizeof *context);
    return result;
  }
  context->ready = 1;
  return HMAC_OK;
}

int hmac_sha256_input(HmacSha256Context* context, const std::uint8_t* bytes,
                      std::uint32_t length) {
  if (context == nullptr || bytes == nullptr) return HMAC_NULL;
  if (context->ready != 1) return HMAC_STATE_ERROR;
  return sha256_input(&context->inner, bytes, length);
}

int hmac_sha256_result(HmacSha256Context* context, std::uint8_t mac[HMAC_SHA256_SIZE]) {
  if (context == nullptr || mac == nullptr) return HMAC_NULL;
  if (context->ready != 1) return HMAC_STATE_ERROR;
  std::uint8_t inner_digest[SHA256_DIGEST_SIZE];
  int result = sha256_result(&context->inner, inner_digest);
  if (result == SHA256_OK) result = sha256_input(&context->outer, inner_digest, sizeof inner_digest);
  // The tag is built in a local and copied out only on success, which leaves mac untouched after
  // an error.
  std::uint8_t tag[HMAC_SHA256_SIZE];
  if (result == SHA256_OK) result = sha256_result(&context->outer, tag);
  if (result == SHA256_OK) std::memcpy(mac, tag, sizeof tag);
  plat_secure_zero(inner_digest, sizeof inner_digest);
  plat_secure_zero(tag, sizeof tag);
  // ready becomes 0 with the rest, so a finished context cannot be fed again.
  plat_secure_zero(context, sizeof *context);
  return result;
}

int hmac_sha256_padded(const HmacSha256Context* keyed, std::uint8_t* buffer, std::size_t length,
                       std::size_t capacity, std::uint8_t mac[HMAC_SHA256_SIZE]) {
  if (keyed == nullptr || buffer == nullptr || mac == nullptr) return HMAC_NULL;
  if (keyed->ready != 1) return HMAC_STATE_ERROR;
  // The outer hash takes the inner digest as its whole tail: one block.
  std::uint8_t outer[SHA256_BLOCK_SIZE];
  int result = sha256_padded_from(&keyed->inner, buffer, length, capacity, outer);
  std::uint8_t tag[HMAC_SHA256_SIZE];
  // The 32 digest bytes, the 0x80 byte and the 8-byte length need 41 bytes, so padding stays
  // within the 64 of outer.
  if (result == SHA256_OK)
    result = sha256_padded_from(&keyed->outer, outer, SHA256_DIGEST_SIZE, sizeof outer, tag);
  if (result == SHA256_OK) std::memcpy(mac, tag, sizeof tag);
  plat_secure_zero(outer, sizeof outer);
  plat_secure_zero(tag, sizeof tag);
  return result;
}

int hmac_sha256(const void* key, std::uint32_t key_length, const void* data, std::uint32_t length,
                std::uint8_t mac[HMAC_SHA256_SIZE]) {
  if ((key == nullptr && key_length != 0) || data == nullptr || mac == nullptr) return CODEC_BAD_ARGUMENT;
  HmacSha256Context context;
  int result = hmac_sha256_init(&context, static_cast<const std::uint8_t*>(key), key_length);
  if (result == HMAC_OK) {
    result = hmac_sha256_input(&context, static_cast<const std::uint8_t*>(data), length);
  }
  if (result == HMAC_OK) {
    // The result call wipes the context whether it succeeds or fails; only the other branch has to
    // do so here.
    result = hmac_sha256_result(&context, mac);
  } else {
    plat_secure_zero(&context, sizeof context);
  }
  return result == HMAC_OK ? CODEC_OK : CODEC_DIGEST_FAILED;
}
