// SPDX-License-Identifier: Apache-2.0
// SHA-1 (FIPS 180-1, RFC 3174): streaming context and one-shot digest.
#pragma once
#include "codec/codes.h"

#include <cstdint>

inline constexpr int SHA1_DIGEST_SIZE = 20;

// The streaming routines return SHA1_OK, SHA1_NULL, SHA1_TOO_LONG or
// SHA1_STATE_ERROR (codec/codes.h).
struct Sha1Context {
  std::uint32_t intermediate_hash[5];
  std::uint32_t length_low;   // message length in bits, low half
  std::uint32_t length_high;  // and high half
  std::int16_t block_index;   // bytes waiting in message_block, 0..64
  std::uint8_t message_block[64];
  int computed;
  int error;
};

int sha1_reset(Sha1Context* context);
int sha1_input(Sha1Context* context, const std::uint8_t* bytes, std::uint32_t length);
int sha1_result(Sha1Context* context, std::uint8_t digest[SHA1_DIGEST_SIZE]);

// One shot over its own allocated context: CODEC_OK (0) written;
// CODEC_BAD_ARGUMENT (2) null data or digest; CODEC_DIGEST_FAILED (9) the
// context reported an error; CODEC_NO_MEMORY (11). Only the 20 bytes are written.
int sha1_digest(const void* data, std::uint32_t length, std::uint8_t digest[SHA1_DIGEST_SIZE]);
