// SPDX-License-Identifier: Apache-2.0
#include "passtoken/token/token.h"

#include "codec/base64.h"
#include "codec/random.h"
#include "codec/sha1.h"
#include "passtoken/token/digest_v2.h"
#include "passtoken/facility/claim.h"
#include "platform/alloc.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/sleep.h"
#include <qvesm/records.h>

#include <climits>
#include <cstring>

namespace {

constexpr std::size_t GROUP_CHARS = 8;
constexpr std::size_t GROUP_AT = 5;
constexpr std::size_t CODE_AT = 14;
constexpr std::size_t CODE_CHARS = 32;
constexpr std::size_t BLOCK_BYTES = 24;
constexpr std::size_t LOCAL_INPUT = 128;

// SHA-1 on a context of this call's own stack: no allocation, so a digest
// never fails for want of memory, and the context is wiped before it goes.
int sha1_on_stack(const void* data, std::uint32_t length, std::uint8_t* digest) {
  Sha1Context context;
  int result = CODEC_OK;
  if (sha1_reset(&context) != SHA1_OK ||
      sha1_input(&context, static_cast<const std::uint8_t*>(data), length) != SHA1_OK ||
      sha1_result(&context, digest) != SHA1_OK) {
    result = CODEC_DIGEST_FAILED;
  }
  plat_secure_zero(&context, sizeof context);
  return result;
}

// A test's replacement for the SHA-1 of a token's input; null for our own.
int (*digest_fn)(const void*, std::uint32_t, std::uint8_t*) = nullptr;

// A group character a token can carry: printable ASCII other than the blank,
// which the digest uses as fill, and "+", which the text uses as fill.
bool is_group_char(char c) { return c > ' ' && c < 0x7F && c != '+'; }

void put_time(std::uint8_t* out, std::int64_t now) {
  const auto t = static_cast<std::uint32_t>(now);
  out[0] = static_cast<std::uint8_t>(t >> 24);
  out[1] = static_cast<std::uint8_t>(t >> 16);
  out[2] = static_cast<std::uint8_t>(t >> 8);
  out[3] = static_cast<std::uint8_t>(t);
}

std::uint32_t get_time(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) << 24 | static_cast<std::uint32_t>(in[1]) << 16 |
         static_cast<std::uint32_t>(in[2]) << 8 | static_cast<std::uint32_t>(in[3]);
}

// The moment a stamp stands for: a token carries only the low 32 bits of its
// second, which wrap every 136 years (next on 2106-02-07), so the stamp is
// read as the second nearest to now with those bits, at most 2^31 s either
// way. Every bound (the life, MaxAhead, the record's expiry) is then worked
// out on full 64-bit seconds and holds on either side of a wrap.
std::int64_t stamp_moment(std::uint32_t stamp, std::int64_t now) {
  const auto behind = static_cast<std::int32_t>(static_cast<std::uint32_t>(now) - stamp);
  return now - behind;
}

// What a failed digest means for a token being made: no memory, whether for
// the input or for the SHA-1 context, or a digest that cannot be computed.
int create_result_from_digest(int digest) {
  return digest == PT_DIGEST_NO_MEMORY || digest == CODEC_NO_MEMORY ? PT_TOKEN_NO_MEMORY
                                                                   : PT_TOKEN_NO_DIGEST;
}

// The version-1 digest under one key slot.
int digest_v1(const PtKeySlot& key, std::uint8_t digest[PT_DIGEST_BYTES], const char* user,
              const char* group, const std::uint8_t time_bytes[4],
              const std::uint8_t random_part[2], const std::uint8_t flag_bytes[2]);

// The digest a token of `version` carries under one key slot (null: no key in
// force). The version-2 context was keyed once when the key was installed; a
// slot whose context is not keyed is keyed here.
int version_digest(int version, const PtKeySlot* key, std::uint8_t digest[PT_DIGEST_BYTES],
                   const char* user, const char* group, const std::uint8_t block[8]) {
  if (key == nullptr || key->bytes == nullptr || key->length == 0) return PT_TOKEN_NO_DIGEST;
  if (version == 2) {
    if (key->v2.ready == 1) return pt_digest_v2_keyed(digest, &key->v2, user, group, block);
    return pt_digest_v2(digest, key->bytes, key->length, user, group, block);
  }
  return digest_v1(*key, digest, user, group, block, block + 4, block + 6);
}

// The claim of a checked token, for a caller that holds the lock (which a
// claim in the shared store gives back before its round trip).
int claim(PtFacility& f, const PtCheckDetail& detail, LockGuard& lock) {
  PtUsedToken token{detail.digest, detail.made, detail.expiry, detail.user};
  token.counters_known = detail.counters_known;
  token.counters[0] = detail.counters[0];
  token.counters[1] = detail.counters[1];
  const PtKeySlot* verified_by = pt_key_slot(
      f, detail.next_key       ? PtKeyRole::next
         : detail.previous_key ? PtKeyRole::previous
                               : PtKeyRole::current);
  return pt_claim_used(f, token, verified_by, lock);
}

void fail_token(void* request) {
  qv_req_set_data(request, nullptr);
  qv_req_set_data_length(request, 0);
}

// The record refuses tokens stamped in its creation second, since one made
// early in that second may predate it. A token made in that second by a
// process of the record waits, outside the lock, for the next one: at most
// once per record, and no token of the instance is made that the record
// would refuse. The creation time is written once, when the record is made,
// so it is read without the lock. A clock that does not move (a test's) is
// waited on for a bounded time, and once only per record.
void wait_past_record_creation(PtFacility& f) {
  std::int64_t created = 0;
  if (!pt_claim_record_created(f, &created) || plat_now() > created ||
      f.record_wait_given_up.load(std::memory_order_relaxed) == created)
    return;
  for (int round = 0; round < 110 && plat_now() <= created; ++round) plat_sleep_ms(10);
  if (plat_now() <= created) f.record_wait_given_up.store(created, std::memory_order_relaxed);
}

}  // namespace

int pt_token_digest(const PtFacility& f, std::uint8_t digest[PT_DIGEST_BYTES], const char* user,
                    const char* group, const std::uint8_t time_bytes[4],
                    const std::uint8_t random_part[2], const std::uint8_t flag_bytes[2]) {
  const PtKeySlot* key = pt_key_slot(f, PtKeyRole::current);
  if (key == nullptr) {
    if (digest == nullptr || user == nullptr || time_bytes == nullptr || random_part == nullptr ||
        flag_bytes == nullptr)
      return PT_TOKEN_BAD_ARGUMENT;
    return PT_TOKEN_NO_DIGEST;
  }
  return digest_v1(*key, digest, user, group, time_bytes, random_part, flag_bytes);
}

namespace {
int digest_v1(const PtKeySlot& key, std::uint8_t digest[PT_DIGEST_BYTES], const char* user,
              const char* group, const std::uint8_t time_bytes[4],
              const std::uint8_t random_part[2], const std::uint8_t flag_bytes[2]) {
  if (digest == nullptr || user == nullptr || time_bytes == nullptr || random_part == nullptr ||
      flag_bytes == nullptr) {
    return PT_TOKEN_BAD_ARGUMENT;
  }
  if (group == nullptr) group = "";
  // Without a key there is nothing to sign with: no digest, never an unkeyed one.
  if (key.bytes == nullptr || key.length == 0) return PT_TOKEN_NO_DIGEST;

  const std::size_t user_length = std::strlen(user);
  const std::size_t length = user_length + GROUP_CHARS + 8 + key.length;
  // The usual input (a short user, a key of some 40 bytes) is hashed where it
  // is formed, padded in place on the stack; a longer one goes to the heap.
  std::uint8_t local[LOCAL_INPUT];
  const bool in_place = digest_fn == nullptr && sha1_padded_size(length) <= sizeof local;
  std::uint8_t* input = local;
  if (!in_place && length > sizeof local) {
    input = static_cast<std::uint8_t*>(plat_alloc(length));
    if (input == nullptr) return PT_DIGEST_NO_MEMORY;
  }

  std::uint8_t* p = input;
  std::memcpy(p, user, user_length);
  p += user_length;
  // The group as "%-8.8s" gives it: at most 8 characters, blank-filled to 8.
  // Filled by hand: formatting it cost over half as much as the SHA-1 itself.
  std::size_t g = 0;
  for (; g < GROUP_CHARS && group[g] != '\0'; ++g) p[g] = static_cast<std::uint8_t>(group[g]);
  for (; g < GROUP_CHARS; ++g) p[g] = ' ';
  p += GROUP_CHARS;
  std::memcpy(p, time_bytes, 4);
  p += 4;
  std::memcpy(p, random_part, 2);
  p += 2;
  std::memcpy(p, flag_bytes, 2);
  p += 2;
  std::memcpy(p, key.bytes, key.length);

  std::uint8_t full[SHA1_DIGEST_SIZE];
  int result = CODEC_OK;
  std::size_t used = length;
  if (in_place) {
    result = sha1_padded(input, length, sizeof local, full);
    used = sha1_padded_size(length);
  } else {
    const auto fn = digest_fn != nullptr ? digest_fn : &sha1_on_stack;
    result = fn(input, static_cast<std::uint32_t>(length), full);
  }
  // The input holds the key: it never outlives this call.
  plat_secure_zero(input, used);
  if (input != local) plat_free(input);
  if (result != 0) return result;
  std::memcpy(digest, full, PT_DIGEST_BYTES);
  plat_secure_zero(full, sizeof full);
  return PT_TOKEN_OK;
}
}  // namespace

void pt_test_set_sha1(int (*fn)(const void* data, std::uint32_t length, std::uint8_t* digest)) {
  digest_fn = fn;
}

int pt_create_token(PtFacility& f, void* request, const char* user, const char* group,
                    int other_user) {
  if (request == nullptr) return PT_TOKEN_BAD_ARGUMENT;
  wait_past_record_creation(f);
  LockGuard lock(f);
  if (!lock.held()) {
    fail_token(request);
    return PT_TOKEN_NO_LOCK;
  }
  if (user == nullptr) {
    fail_token(request);
    return PT_TOKEN_BAD_ARGUMENT;
  }
  if (group == nullptr) group = "";
  const int version = f.settings.token_version == 2 ? 2 : 1;
  // A group the text cannot carry unchanged would make a token that never
  // verifies, or verifies for another group: none is made.
  for (std::size_t i = 0; i < GROUP_CHARS && group[i] != '\0'; ++i) {
    if (!is_group_char(group[i])) {
      fail_token(request);
      return PT_TOKEN_BAD_GROUP;
    }
  }
  // Version 2 signs the group exactly as given, and the text carries only 8
  // characters of it: a longer group would make a token that never verifies.
  if (version == 2 && std::strlen(group) > GROUP_CHARS) {
    fail_token(request);
    return PT_TOKEN_BAD_GROUP;
  }

  auto* text = static_cast<char*>(plat_alloc(PT_TOKEN_LENGTH + 1));
  if (text == nullptr) {
    fail_token(request);
    return PT_TOKEN_NO_MEMORY;
  }

  // The prefix is always exactly 3 characters.
  std::memcpy(text, f.prefix, 3);
  text[3] = static_cast<char>('0' + version);
  text[4] = ':';
  std::size_t pos = GROUP_AT;
  for (std::size_t i = 0; i < GROUP_CHARS && group[i] != '\0'; ++i) text[pos++] = group[i];
  while (pos < GROUP_AT + GROUP_CHARS) text[pos++] = '+';
  text[pos] = ':';

  const PtKeySlot* key = pt_key_slot(f, PtKeyRole::current);
  std::uint8_t block[BLOCK_BYTES] = {};
  put_time(block, plat_now());
  random_bytes(block + 4, 2);
  // Version 2 names the key that made it, so a verifier holding several
  // looks up one; version 1 keeps its 0, which its digest has always signed.
  block[6] = version == 2 && key != nullptr ? key->id : 0;
  block[7] = other_user != 0 ? 1 : 0;

  const int digest = version_digest(version, key, block + 8, user, group, block);
  if (digest != PT_TOKEN_OK) {
    plat_free(text);
    fail_token(request);
    // A token that cannot be built is never reported as made: the request
    // keeps the host's codes and takes this result as its status.
    return create_result_from_digest(digest);
  }

  base64_encode(text + CODE_AT, block, BLOCK_BYTES);
  text[CODE_AT + CODE_CHARS] = ':';
  text[PT_TOKEN_LENGTH] = '\0';

  qv_req_set_data(request, text);
  qv_req_set_data_length(request, PT_TOKEN_LENGTH);
  return PT_TOKEN_OK;
}

int pt_check_token(PtFacility& f, const char* text, const char* user, char* group_out,
                   int* other_user) {
  return pt_check_token_detail(f, text, user, group_out, other_user, nullptr);
}

int pt_check_token_detail(PtFacility& f, const char* text, const char* user, char* group_out,
                          int* other_user, PtCheckDetail* detail) {
  const PtSettings& settings = f.settings;
  const int duration = settings.duration;
  // A token to be claimed will touch its place in the record under the lock:
  // that place is fetched, and the user's counters hashed, while the lock is
  // being waited for, so the lock's holder does not wait for memory.
  const bool claims = detail != nullptr && settings.one_time && pt_claims_recorded(f);
  if (detail != nullptr) detail->counters_known = false;
  if (claims && text != nullptr && std::strlen(text) >= CODE_AT + CODE_CHARS) {
    std::uint8_t early[BLOCK_BYTES + 1];
    std::int32_t n = 0;
    if (base64_decode(early, &n, text + CODE_AT, static_cast<std::int32_t>(CODE_CHARS)) == 0 &&
        n == static_cast<std::int32_t>(BLOCK_BYTES)) {
      PtUsedToken place{early + 8, 0, 0, user};
      pt_claim_prepare(f, &place);
      detail->counters[0] = place.counters[0];
      detail->counters[1] = place.counters[1];
      detail->counters_known = place.counters_known;
    }
  }
  LockGuard lock(f);
  if (!lock.held()) return PT_TOKEN_NO_LOCK;
  if (text == nullptr || user == nullptr || group_out == nullptr) return PT_TOKEN_MALFORMED;
  // Everything up to the last code character must be there; position 46 itself
  // is not examined.
  if (std::strlen(text) < CODE_AT + CODE_CHARS) return PT_TOKEN_MALFORMED;
  if (std::memcmp(text, f.prefix, 3) != 0 || text[4] != ':') return PT_TOKEN_MALFORMED;
  int version = 0;
  if (text[3] == '1' && (settings.accept_versions & PT_ACCEPT_V1) != 0) version = 1;
  if (text[3] == '2' && (settings.accept_versions & PT_ACCEPT_V2) != 0) version = 2;
  if (version == 0) return PT_TOKEN_MALFORMED;
  if (detail != nullptr) detail->version = version;

  std::size_t n = 0;
  while (n < GROUP_CHARS && text[GROUP_AT + n] != '+') {
    // No facility puts a blank or a control character into a group: the
    // digest pads with blanks, so one there would pass for the fill.
    if (!is_group_char(text[GROUP_AT + n])) return PT_TOKEN_MALFORMED;
    group_out[n] = text[GROUP_AT + n];
    ++n;
  }
  group_out[n] = '\0';
  // Every token is filled with "+" after its group; a text with anything else
  // there was not made by a facility, so its fill is not let through unread.
  for (std::size_t i = n; i < GROUP_CHARS; ++i) {
    if (text[GROUP_AT + i] != '+') return PT_TOKEN_MALFORMED;
  }

  // The decoder writes a zero byte after what it decoded.
  std::uint8_t block[BLOCK_BYTES + 1];
  std::int32_t decoded = 0;
  if (base64_decode(block, &decoded, text + CODE_AT, static_cast<std::int32_t>(CODE_CHARS)) != 0 ||
      decoded != static_cast<std::int32_t>(BLOCK_BYTES)) {
    return PT_TOKEN_MALFORMED;
  }

  // Without MaxAhead a token stamped ahead of this clock passes.
  const std::int64_t now64 = plat_now();
  const std::int64_t made = stamp_moment(get_time(block), now64);
  const std::int64_t age = now64 - made;
  if (age > duration) return PT_TOKEN_EXPIRED;
  if (settings.max_ahead != PT_NO_MAX_AHEAD && age < 0 && -age > settings.max_ahead) {
    return PT_TOKEN_AHEAD;
  }

  if (other_user != nullptr) *other_user = block[7] & 1;

  // Without a key in force nothing is signed or checked, whatever the version.
  const PtKeySlot* current = pt_key_slot(f, PtKeyRole::current);
  if (current == nullptr) return PT_TOKEN_NO_DIGEST;
  std::uint8_t expected[PT_DIGEST_BYTES];
  bool same = false;
  const PtKeySlot* verified_by = nullptr;
  if (version == 2) {
    // The token names its key: only the slots holding that id are tried
    // (one, unless an old configuration gave the current and previous keys
    // the same id), so a check costs one digest however many keys are held.
    if (detail != nullptr) detail->key_id = block[6];
    const unsigned slots = pt_slots_for_id(f, block[6]);
    if (slots == 0) return PT_TOKEN_UNKNOWN_KEY;
    for (int place = 0; place < PT_KEY_SLOTS && !same; ++place) {
      if ((slots & 1u << place) == 0) continue;
      const PtKeySlot& slot = f.keys[place];
      // The key being rotated out still vouches for tokens until its moment.
      if (slot.role == PtKeyRole::previous && now64 >= slot.until) continue;
      if (version_digest(version, &slot, expected, user, group_out, block) != PT_TOKEN_OK) {
        plat_secure_zero(expected, sizeof expected);
        return PT_TOKEN_NO_DIGEST;
      }
      same = plat_ct_equal(expected, block + 8, PT_DIGEST_BYTES);
      if (same) verified_by = &slot;
    }
  } else {
    // Version 1 says nothing of its key: the current one, then the one
    // being rotated out until its moment. The next key never verifies it.
    if (version_digest(version, current, expected, user, group_out, block) != PT_TOKEN_OK) {
      return PT_TOKEN_NO_DIGEST;
    }
    same = plat_ct_equal(expected, block + 8, PT_DIGEST_BYTES);
    if (same) verified_by = current;
    const PtKeySlot* previous_slot = pt_key_slot(f, PtKeyRole::previous);
    if (!same && previous_slot != nullptr && now64 < previous_slot->until) {
      if (version_digest(version, previous_slot, expected, user, group_out, block) != PT_TOKEN_OK) {
        plat_secure_zero(expected, sizeof expected);
        return PT_TOKEN_NO_DIGEST;
      }
      same = plat_ct_equal(expected, block + 8, PT_DIGEST_BYTES);
      if (same) verified_by = previous_slot;
    }
  }
  plat_secure_zero(expected, sizeof expected);
  if (!same) return PT_TOKEN_MISMATCH;
  if (detail != nullptr) {
    detail->previous_key = verified_by->role == PtKeyRole::previous;
    detail->next_key = verified_by->role == PtKeyRole::next;
    std::memcpy(detail->digest, block + 8, PT_DIGEST_BYTES);
    // Accepted while age <= duration: from made + duration + 1 on, expired.
    detail->expiry = made + duration + 1;
    detail->made = made;
    detail->user = user;
    if (claims && ((block[7] & 1) == 0 || detail->other_user_ok)) return claim(f, *detail, lock);
  }
  return PT_TOKEN_OK;
}

int pt_record_used(PtFacility& f, const PtCheckDetail& detail) {
  LockGuard lock(f);
  if (!lock.held()) return PT_TOKEN_NO_LOCK;
  return claim(f, detail, lock);
}
