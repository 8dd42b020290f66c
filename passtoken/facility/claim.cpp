// SPDX-License-Identifier: Apache-2.0
#include "passtoken/facility/claim.h"

#include "platform/clock.h"

#include <cstdio>

namespace {

// Why this thread's last claim found the store unable to answer.
thread_local char refusal[256] = "";

#if !defined(_WIN32)
SsLogGate refusal_gate;

int from_store(int claimed) {
  switch (claimed) {
    case SS_CLAIM_ACCEPTED: return PT_TOKEN_OK;
    case SS_CLAIM_USED: return PT_TOKEN_USED;
    case SS_CLAIM_BEFORE_STORE: return PT_TOKEN_BEFORE_RECORD;
    default: return PT_TOKEN_STORE_UNAVAILABLE;
  }
}

// The claim in the store, the lock already given back.
int claim_in_store(PtFacility& f, const std::uint8_t* key, const PtUsedToken& token) {
  SsCause cause;
  const std::int64_t expires_ms = token.expiry * 1000;
  const int claimed =
      f.store_connection != nullptr
          ? ss_claim_on(f.store, f.store_connection, key, SS_CLAIM_KEY_BYTES, token.made,
                        expires_ms, &cause)
          : ss_claim(f.store, key, SS_CLAIM_KEY_BYTES, token.made, expires_ms, &cause);
  if (claimed == SS_CLAIM_UNAVAILABLE) std::snprintf(refusal, sizeof refusal, "%s", cause.text);
  return from_store(claimed);
}
#endif

}  // namespace

void pt_claim_prepare(const PtFacility& f, PtUsedToken* token) {
  if (f.used != nullptr) pt_used_prefetch(f.used, f.used_size, token);
}

bool pt_claim_record_created(const PtFacility& f, std::int64_t* created) {
  return f.used != nullptr && pt_used_created(f.used, f.used_size, created) == PT_USED_OK;
}

int pt_claim_used(PtFacility& f, const PtUsedToken& token, const PtKeySlot* verified_by,
                  LockGuard& lock) {
  if (f.claim_place == PtClaimPlace::refused) {
    std::snprintf(refusal, sizeof refusal, "%s", f.store_refused);
    return PT_TOKEN_STORE_UNAVAILABLE;
  }
  if (f.claim_place == PtClaimPlace::local && f.used == nullptr) return PT_TOKEN_OK;
  const std::int64_t now = plat_now();
  // A token whose life ended between its check and now is expired: the record
  // takes only entries still live.
  if (token.expiry <= now) return PT_TOKEN_EXPIRED;
#if !defined(_WIN32)
  if (f.claim_place == PtClaimPlace::shared) {
    // The key slot is read under the lock; the round trip runs without it.
    if (verified_by == nullptr || verified_by->bytes == nullptr) return PT_TOKEN_NO_DIGEST;
    std::uint8_t key[SS_CLAIM_KEY_BYTES];
    const int derived = ss_claim_key(verified_by->bytes, verified_by->length, token.digest,
                                     PT_USED_DIGEST_BYTES, key);
    lock.release();
    if (derived != 0) return PT_TOKEN_NO_DIGEST;
    return claim_in_store(f, key, token);
  }
#else
  (void)verified_by;
  (void)lock;
#endif
  switch (pt_used_insert(f.used, f.used_size, token, now)) {
    case PT_USED_OK: return PT_TOKEN_OK;
    case PT_USED_ALREADY: return PT_TOKEN_USED;
    case PT_USED_BEFORE: return PT_TOKEN_BEFORE_RECORD;
    case PT_USED_SHARE_FULL: return PT_TOKEN_SHARE_FULL;
    default: return PT_TOKEN_USED_FULL;
  }
}

void pt_claim_refusal_text(const PtFacility&, char* out, std::size_t size) {
  std::snprintf(out, size, "%s", refusal[0] != '\0' ? refusal : "no cause was recorded");
}

bool pt_claim_refusal_due(std::uint32_t* held) {
#if !defined(_WIN32)
  return refusal_gate.admit(ss_monotonic_ms(), held);
#else
  // The Windows module refuses for its settings alone, told once at start.
  if (held != nullptr) *held = 0;
  return false;
#endif
}
