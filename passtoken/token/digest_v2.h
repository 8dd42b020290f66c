// SPDX-License-Identifier: Apache-2.0
// The digest of a version-2 passtoken: the first 16 bytes of HMAC-SHA-256
// under the passtoken key over this encoding of what the token vouches for:
//
//   field("QVESM-PT-v2") || field(user) || field(group) || field(block bytes 0-7)
//   field(x) = the length of x as 4 bytes, most significant first, then x
//
// Every field carries its length, so no two different (user, group, block)
// inputs share an encoding: moving a character from the user to the group, or
// a byte between them, changes the message. The label keeps a version-2 MAC
// from ever being mistaken for one over some other message under the same
// key. The group is taken byte for byte as the caller gives it (no fill, no
// truncation, no case change); the user likewise, so a non-ASCII name enters
// as its bytes in whatever encoding the caller uses.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codec/hmac.h"
#include "passtoken/token/token.h"

inline constexpr std::string_view PT_V2_LABEL = "QVESM-PT-v2";
inline constexpr int PT_V2_BLOCK_HEAD = 8;  // block bytes 0-7 enter the digest

// Writes the 16-byte digest. PT_TOKEN_OK; PT_TOKEN_BAD_ARGUMENT a null
// digest, block or key (key may be null when key_length is 0), or a user or
// group longer than a 4-byte length can state; PT_TOKEN_NO_DIGEST the HMAC
// could not be computed. On failure the digest is left as it was. The
// full 32-byte tag and every keyed state are wiped before return.
int pt_digest_v2(std::uint8_t digest[PT_DIGEST_BYTES], const std::uint8_t* key,
                 std::size_t key_length, std::string_view user, std::string_view group,
                 const std::uint8_t block[PT_V2_BLOCK_HEAD]);

// The same from a context keyed once with hmac_sha256_init (a key slot's,
// passtoken/facility/facility.h), which is read and never changed: a short
// message is hashed in place under the context as it stands, and only a
// message too long for the stack goes through a copy of the context, wiped
// after. Keying once when the key is installed saves the two compressions of
// the key blocks on every token. Results as above (PT_TOKEN_BAD_ARGUMENT also
// for a null context or one not keyed). Thread-safe for one context shared by
// many threads; the caller holds the facility lock while the slot may change.
int pt_digest_v2_keyed(std::uint8_t digest[PT_DIGEST_BYTES], const HmacSha256Context* keyed,
                       std::string_view user, std::string_view group,
                       const std::uint8_t block[PT_V2_BLOCK_HEAD]);
