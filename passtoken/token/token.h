// SPDX-License-Identifier: Apache-2.0
// Passtokens: 47-character texts that stand in for a password for a short time.
//
//   positions 0-2   the facility prefix ("QV-")
//             3-4   "1:" (version 2: "2:")
//             5-12  the group, at most 8 characters, filled with "+"
//             13    ":"
//             14-45 base64 of the 24-byte block below (32 characters, no "=")
//             46    ":"
//
//   block bytes 0-3 creation time, seconds since 1970, most significant first
//               4-5 random bytes
//               6   0
//               7   1 when made for a user other than the ACEE's, else 0
//               8-23 first 16 bytes of SHA-1(user, "%-8.8s" group, bytes 0-7, key);
//                    version 2: of HMAC-SHA-256 under the key (passtoken/digest_v2.h)
//
// The user name is not in the text; it enters only the digest, so a token is
// good for exactly the name it was made for.
#pragma once
#include "passtoken/codes.h"

#include <cstdint>

inline constexpr int PT_TOKEN_LENGTH = 47;
inline constexpr int PT_DIGEST_BYTES = 16;

// Builds a passtoken of the version g_pt.token_version names for user and group and hands it to the host: on success
// (0) the request's data field holds a newly allocated 48-byte text (released
// with plat_free by the release request) and the data length is 47. On failure
// the data field is null and the length 0, and the result says why: 11 no
// memory, 20 the digest could not be computed (or no key is in force), 6 the
// group holds "+", a blank or a character outside printable ASCII (only its
// first 8 characters count; for version 2, which signs the group as given,
// also a group longer than 8), 2 null request or user. While a used-token
// record is open, a token is never stamped within the record's creation
// second (which the record refuses): in that one second the call waits for
// the next.
// Under the facility lock.
int pt_create_token(void* request, const char* user, const char* group, int other_user);

// Verifies a passtoken for user. 0 valid; 4 malformed (another prefix or
// version, a group character that no token carries (a blank, a control or
// non-ASCII byte), a fill after the group other than "+", a code that does not decode
// to 24 bytes, a text shorter than 46 characters); 8 older than duration
// seconds; 16 digest mismatch; 20 digest not computable. On reaching the digest
// the token's group (up to 8 characters, NUL-terminated) is in group_out, which
// must hold 9 bytes, and its other-user flag in *other_user (when not null).
// Under the facility lock.
int pt_check_token(const char* text, const char* user, char* group_out, int* other_user,
                   int duration);

// What a verification found besides its result, and what it is to record.
struct PtCheckDetail {
  // In: record an accepted token in the used-token record within the same
  // hold of the lock (when the record is open), so a one-time check costs one
  // lock, not two. A token for another user than its maker counts as accepted
  // only with other_user_ok: one refused for whose it is is not used up.
  bool record = false;
  bool other_user_ok = false;
  // The name the token verified for, whose share of the record it takes:
  // set by pt_check_token_detail to its user (valid for that call).
  const char* user = nullptr;
  // The user's place in the record, found before the lock (set by
  // pt_check_token_detail).
  std::uint32_t counters[2] = {0, 0};
  bool counters_known = false;
  int version = 0;                          // 1 or 2, once the text was read
  bool previous_key = false;                // the previous key verified it
  std::uint8_t digest[PT_DIGEST_BYTES]{};   // the token's digest, on 0
  std::int64_t expiry = 0;                  // on 0: the first second it is expired
  std::int64_t made = 0;                    // on 0: its creation stamp as a full time
};

// pt_check_token with the facility's verification settings: versions not in
// g_pt.accept_versions are malformed (4); 28 stamped more than g_pt.max_ahead
// seconds ahead of now (when set); a digest that matches neither key is 16,
// where the previous key is tried only before g_pt.previous_until; with
// detail->record, also pt_record_used's 24, 32, 36 and 40. detail may be null. Under
// the facility lock.
int pt_check_token_detail(const char* text, const char* user, char* group_out, int* other_user,
                          int duration, PtCheckDetail* detail);

// Records a verified token in the used-token record, under the facility lock:
// 0 recorded (or the record is not in use); 24 already used within its life;
// 32 the record is full of live tokens (none forgotten: the token is refused);
// 36 made at or before the record's creation second; 40 detail.user holds
// his share of the record's live tokens already.
int pt_record_used(const PtCheckDetail& detail);

// The first 16 bytes of the SHA-1 of the digest input. 0; 3 no memory for the
// input; the digest routine's non-zero result when SHA-1 could not be computed;
// 20 no key in force; 2 a null argument. Reads the key: the caller holds the facility lock.
int pt_token_digest(std::uint8_t digest[PT_DIGEST_BYTES], const char* user, const char* group,
                    const std::uint8_t time_bytes[4], const std::uint8_t random_part[2],
                    const std::uint8_t flag_bytes[2]);

// Test hook: replace the SHA-1 routine behind pt_token_digest (null restores
// the module's own, on a stack context), so a digest that cannot be computed
// can be produced.
void pt_test_set_sha1(int (*fn)(const void* data, std::uint32_t length, std::uint8_t* digest));
