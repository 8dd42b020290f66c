// SPDX-License-Identifier: Apache-2.0
// SHA-1 (FIPS 180-1, RFC 3174): streaming context and one-shot digest.
//
// The caller owns every context and buffer; the one shot allocates its own
// context (plat_alloc) and frees it before it returns. The only state shared
// between threads is the compression variant, chosen once per process through
// an atomic: any thread may call, and a context belongs to one thread at a
// time.
#pragma once
#include "codec/codes.h"

#include <cstddef>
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

// The room a message of `length` bytes takes once SHA-1 has padded it: the
// length plus 9 bytes, rounded up to whole 64-byte blocks.
constexpr std::size_t sha1_padded_size(std::size_t length) { return (length + 9 + 63) / 64 * 64; }

// One shot over a short message in the caller's buffer, padded where it lies:
// the padding is written after the message's `length` bytes and every block
// is compressed in one pass, so nothing is copied into a context and no
// context is left to wipe. `capacity`, the buffer's size, must be at least
// sha1_padded_size(length). CODEC_OK written; CODEC_BAD_ARGUMENT for a null
// buffer or digest or too little room, with nothing written. The buffer then
// holds the padded message: a caller with secret bytes in it wipes it.
int sha1_padded(std::uint8_t* buffer, std::size_t length, std::size_t capacity,
                std::uint8_t digest[SHA1_DIGEST_SIZE]);
