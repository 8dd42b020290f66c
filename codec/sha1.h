// SHA-1 (FIPS 180-1, RFC 3174): streaming context and one-shot digest.
#pragma once
#include <cstdint>

inline constexpr int SHA1_DIGEST_SIZE = 20;

// Streaming result codes.
inline constexpr int SHA1_OK = 0;
inline constexpr int SHA1_NULL = 1;         // null context or pointer argument
inline constexpr int SHA1_TOO_LONG = 2;     // message passed 2^64 - 1 bits
inline constexpr int SHA1_STATE_ERROR = 3;  // input after the digest was finished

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

// One shot over its own allocated context: 0 written; 2 null data or digest;
// 9 the context reported an error; 11 no memory. Only the 20 bytes are written.
int sha1_digest(const void* data, std::uint32_t length, std::uint8_t digest[SHA1_DIGEST_SIZE]);
