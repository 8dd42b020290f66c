// SPDX-License-Identifier: Apache-2.0
// SHA-256 (FIPS 180-4): streaming context and one-shot digest.
//
// The caller owns every context and buffer; nothing is allocated or kept.
// The only state shared between threads is the compression variant, chosen
// once per process through an atomic: any thread may call, and a context
// belongs to one thread at a time (a prefix may be read by several at once
// through sha256_padded_from, which does not change it).
#pragma once
#include <cstddef>
#include <cstdint>

#include "codec/codes.h"

inline constexpr int SHA256_DIGEST_SIZE = 32;
inline constexpr int SHA256_BLOCK_SIZE = 64;

// Streaming result codes, the same numbers as SHA-1's.
inline constexpr int SHA256_OK = 0;
inline constexpr int SHA256_NULL = 1;         // null context or pointer argument
inline constexpr int SHA256_TOO_LONG = 2;     // message passed 2^64 - 1 bits
inline constexpr int SHA256_STATE_ERROR = 3;  // input after the digest was finished

// Plain data: a context may be copied to continue one prefix two ways (HMAC
// keeps its keyed prefixes this way).
struct Sha256Context {
  std::uint32_t intermediate_hash[8];
  std::uint32_t length_low;   // message length in bits, low half
  std::uint32_t length_high;  // and high half
  std::int16_t block_index;   // bytes waiting in message_block, 0..63
  std::uint8_t message_block[SHA256_BLOCK_SIZE];
  int computed;
  int error;
};

// Each returns one of the codes above. Once an error is recorded the context
// keeps it: later input and result calls return it and write nothing.
int sha256_reset(Sha256Context* context);
int sha256_input(Sha256Context* context, const std::uint8_t* bytes, std::uint32_t length);
// Finishes the digest on its first call (the buffered message tail is wiped)
// and writes the 32 bytes; later calls write the same bytes again.
int sha256_result(Sha256Context* context, std::uint8_t digest[SHA256_DIGEST_SIZE]);

// One shot: CODEC_OK written; CODEC_BAD_ARGUMENT null data or digest;
// CODEC_DIGEST_FAILED the context reported an error.
// The context lives on the stack and is wiped before return; only the 32 bytes
// are written.
int sha256_digest(const void* data, std::uint32_t length, std::uint8_t digest[SHA256_DIGEST_SIZE]);

// The room a message tail of `length` bytes takes once SHA-256 has padded it:
// the length plus 9 bytes, rounded up to whole 64-byte blocks.
constexpr std::size_t sha256_padded_size(std::size_t length) {
  return (length + 9 + 63) / 64 * 64;
}

// Continues `prefix`, a context that has taken whole blocks only (a keyed
// HMAC half, a reset context), over a short tail in the caller's buffer,
// padded where it lies and compressed in one pass. The context is read and
// left as it is, so one prefix serves any number of tails and nothing of it
// is copied. `capacity`, the buffer's size, must be at least
// sha256_padded_size(length). SHA256_OK written; SHA256_NULL a null
// argument; SHA256_STATE_ERROR a context part-way through a block, finished
// or in error; SHA256_TOO_LONG too little room. Only on SHA256_OK is
// anything written. The buffer then holds the padded tail: a caller with
// secret bytes in it wipes it.
int sha256_padded_from(const Sha256Context* prefix, std::uint8_t* buffer, std::size_t length,
                       std::size_t capacity, std::uint8_t digest[SHA256_DIGEST_SIZE]);
