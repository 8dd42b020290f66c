// SPDX-License-Identifier: Apache-2.0
// HMAC-SHA-256 (RFC 2104 over SHA-256): streaming context and one shot.
//
// The caller owns every context and buffer; nothing is allocated or kept.
// There is no shared state and no lock: any thread may call, and a context
// belongs to one thread at a time (a keyed context may be read by several at
// once through hmac_sha256_padded, which does not change it).
#pragma once
#include <cstddef>
#include <cstdint>

#include "codec/codes.h"
#include "codec/sha256.h"

inline constexpr int HMAC_SHA256_SIZE = SHA256_DIGEST_SIZE;

// Result codes of the streaming calls: the SHA-256 codes, and one more.
inline constexpr int HMAC_OK = SHA256_OK;
inline constexpr int HMAC_NULL = SHA256_NULL;                // null context or pointer
inline constexpr int HMAC_TOO_LONG = SHA256_TOO_LONG;        // message passed 2^64 - 1 - 512 bits
inline constexpr int HMAC_STATE_ERROR = SHA256_STATE_ERROR;  // used after the result, or unset

// The inner hash already keyed with K ^ ipad, and the outer prefix K ^ opad
// compressed once, so the key is read only by hmac_sha256_init. A context may
// be copied after init to reuse one key for several messages without keying
// again. It holds key-derived state: hmac_sha256_result wipes it.
struct HmacSha256Context {
  Sha256Context inner;
  Sha256Context outer;
  int ready;  // 1 between init and result
};

// Keys of any length: one longer than the 64-byte block is first hashed, as
// HMAC prescribes. key may be null only when key_length is 0. The padded key
// blocks are wiped before return. HMAC_OK, or HMAC_NULL a null context or key.
int hmac_sha256_init(HmacSha256Context* context, const std::uint8_t* key,
                     std::uint32_t key_length);
int hmac_sha256_input(HmacSha256Context* context, const std::uint8_t* bytes,
                      std::uint32_t length);
// Writes the 32-byte tag and wipes the context, which must be initialised
// again before another use (HMAC_STATE_ERROR until then). On any error the context is wiped
// too and nothing is written.
int hmac_sha256_result(HmacSha256Context* context, std::uint8_t mac[HMAC_SHA256_SIZE]);

// One shot, with the codec's one-shot codes: CODEC_OK written;
// CODEC_BAD_ARGUMENT a null argument (key may be null when key_length is 0);
// CODEC_DIGEST_FAILED the hash reported an error. All intermediate state is
// wiped.
int hmac_sha256(const void* key, std::uint32_t key_length, const void* data, std::uint32_t length,
                std::uint8_t mac[HMAC_SHA256_SIZE]);

// One message under a keyed context, which is read and left as it is: a
// key's context, keyed once, serves any number of messages without a copy to
// make and wipe. The message lies in the caller's buffer and is padded there;
// `capacity`, the buffer's size, must be at least sha256_padded_size(length).
// HMAC_OK written; HMAC_NULL a null argument; HMAC_STATE_ERROR a context not
// keyed, or fed part of a block; HMAC_TOO_LONG too little room. Only on
// HMAC_OK is anything written. The buffer then holds the padded message.
int hmac_sha256_padded(const HmacSha256Context* keyed, std::uint8_t* buffer, std::size_t length,
                       std::size_t capacity, std::uint8_t mac[HMAC_SHA256_SIZE]);
