// SPDX-License-Identifier: Apache-2.0
// Passtokens: 47-character texts that stand in for a password for a short time.
//
//   positions 0-2   the facility prefix (PT_FACILITY_PREFIX, "QV-")
//             3-4   "1:" (version 2: "2:")
//             5-12  the group, at most 8 characters, filled with "+"
//             13    ":"
//             14-45 base64 of the 24-byte block below (32 characters, no "=")
//             46    ":"
//
//   block bytes 0-3 creation time, seconds since 1970, most significant first
//               4-5 random bytes
//               6   0; version 2: the id of the key that made it (KeyId, 0-255)
//               7   1 when made for a user other than the ACEE's, else 0
//               8-23 first 16 bytes of SHA-1(user, "%-8.8s" group, bytes 0-7, key);
//                    version 2: of HMAC-SHA-256 under the key (passtoken/digest_v2.h)
//
// The user name is not in the text; it enters only the digest, so a token is
// good for exactly the name it was made for.
#pragma once
#include "passtoken/codes.h"
#include "passtoken/facility/facility.h"
#include "passtoken/token/shape.h"

#include <cstdint>

inline constexpr int PT_DIGEST_BYTES = 16;

// Builds a passtoken of the version f.settings.token_version names for user
// and group and hands it to the host. PT_TOKEN_OK: the request's data field
// holds a newly allocated 48-byte text (released with plat_free by the release
// request) and the data length is 47. On failure the data field is null and
// the length 0, and the result says why: PT_TOKEN_NO_MEMORY;
// PT_TOKEN_NO_DIGEST the digest could not be computed (or no key is in
// force); PT_TOKEN_BAD_GROUP the group holds "+", a blank or a character
// outside printable ASCII (only its first 8 characters count; for version 2,
// which signs the group as given, also a group longer than 8);
// PT_TOKEN_BAD_ARGUMENT null request or user (a null request is left alone);
// PT_TOKEN_NO_LOCK the lock was refused. While a used-token record is open, a
// token is never stamped within the record's creation second (which the
// record refuses): in that one second the call waits for the next, outside
// the lock. TAKES the facility lock.
int pt_create_token(PtFacility& f, void* request, const char* user, const char* group,
                    int other_user);

// What a verification found besides its result, and what it recorded.
struct PtCheckDetail {
  // In: a token for another user than its maker counts as accepted (and is
  // claimed as used) only with other_user_ok: one refused for whose it is is
  // not used up.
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
  bool next_key = false;                    // the next key verified it (version 2 only)
  std::uint8_t key_id = 0;                  // version 2, once its block was read: the key id it carries
  std::uint8_t digest[PT_DIGEST_BYTES]{};   // the token's digest, on PT_TOKEN_OK
  std::int64_t expiry = 0;                  // on PT_TOKEN_OK: the first second it is expired
  std::int64_t made = 0;                    // on PT_TOKEN_OK: its creation stamp as a full time
};

// Verifies a passtoken for user under the facility's settings. PT_TOKEN_OK
// valid; PT_TOKEN_MALFORMED (another prefix, a version not in
// f.settings.accept_versions, a group character that no token carries (a
// blank, a control or non-ASCII byte), a fill after the group other than "+",
// a code that does not decode to 24 bytes, a text shorter than 46 characters,
// a null argument); PT_TOKEN_EXPIRED older than f.settings.duration seconds;
// PT_TOKEN_AHEAD stamped more than f.settings.max_ahead seconds ahead of now
// (when set); PT_TOKEN_UNKNOWN_KEY a version-2 token whose key id names no
// key held (no digest is computed); PT_TOKEN_MISMATCH a digest that matches
// no key tried (version 2: the keys of its id; version 1: the current key,
// then the previous one; the previous one only before its until); PT_TOKEN_NO_DIGEST digest not
// computable; PT_TOKEN_NO_LOCK the lock was refused. With f.settings.one_time
// and the record open, an accepted token is claimed as used within the same
// hold of the lock (one lock, not two), adding pt_claim_used's PT_TOKEN_USED,
// PT_TOKEN_USED_FULL, PT_TOKEN_BEFORE_RECORD, PT_TOKEN_SHARE_FULL and
// PT_TOKEN_STORE_UNAVAILABLE (a claim in the shared store runs after the
// lock is given back: passtoken/facility/claim.h). On
// reaching the digest the token's group (up to 8 characters, NUL-terminated)
// is in group_out, which must hold 9 bytes, and its other-user flag in
// *other_user (when not null). detail may be null. TAKES the facility lock.
int pt_check_token_detail(PtFacility& f, const char* text, const char* user, char* group_out,
                          int* other_user, PtCheckDetail* detail);
// The same without a detail: a token for another user is not claimed.
int pt_check_token(PtFacility& f, const char* text, const char* user, char* group_out,
                   int* other_user);

// Claims a verified token as used (pt_claim_used), TAKING the facility lock:
// for a caller that checked it without claiming. Results as pt_claim_used,
// and PT_TOKEN_NO_LOCK.
int pt_record_used(PtFacility& f, const PtCheckDetail& detail);

// The version-1 digest under the current key: the first 16 bytes of the SHA-1
// of the digest input. PT_TOKEN_OK; PT_DIGEST_NO_MEMORY no memory for the
// input; the digest routine's non-zero result when SHA-1 could not be
// computed; PT_TOKEN_NO_DIGEST no key in force; PT_TOKEN_BAD_ARGUMENT a null
// argument. Reads the key: CALLER HOLDS the facility lock.
int pt_token_digest(const PtFacility& f, std::uint8_t digest[PT_DIGEST_BYTES], const char* user,
                    const char* group, const std::uint8_t time_bytes[4],
                    const std::uint8_t random_part[2], const std::uint8_t flag_bytes[2]);

// Test hook: replace the SHA-1 routine behind the version-1 digest (null
// restores the module's own, on a stack context), so a digest that cannot be
// computed can be produced.
void pt_test_set_sha1(int (*fn)(const void* data, std::uint32_t length, std::uint8_t* digest));
