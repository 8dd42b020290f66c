// SPDX-License-Identifier: Apache-2.0
// The one seam through which a verified token is claimed as used, for
// one-time use: in the instance's shared used-token record
// (passtoken/tables/used_tokens.h) or, with UsedStore, in the used-token
// store several machines share (sharedstore/used_store.h, Linux). Nothing
// above these calls knows which.
#pragma once
#include "passtoken/facility/facility.h"
#include "passtoken/tables/used_tokens.h"

#include <cstddef>
#include <cstdint>

// Whether claims are made at all: a record is open (pt_open_used_table), or
// start-up named a store (usable or not: one that is not refuses). Safe
// without the lock (set at start-up only).
inline bool pt_claims_recorded(const PtFacility& f) {
  return f.used != nullptr || f.claim_place != PtClaimPlace::local;
}

// Before the lock: has what the claim will touch fetched, and notes the
// user's place in token->counters, so that the lock's holder waits for
// neither memory nor hashing. Changes nothing; safe without the lock.
void pt_claim_prepare(const PtFacility& f, PtUsedToken* token);

// The record's creation second in *created: tokens stamped at or before it
// are refused. false when no record is open or it cannot tell (the store
// keeps its own, and says so on the claim). Safe without the lock (written
// once, when the record is made).
bool pt_claim_record_created(const PtFacility& f, std::int64_t* created);

// Claims the token as used now. PT_TOKEN_OK claimed (or no record is open);
// PT_TOKEN_EXPIRED its life ended since its check; PT_TOKEN_USED claimed
// before within its life; PT_TOKEN_USED_FULL the record holds no more live
// tokens (none forgotten: this one is refused); PT_TOKEN_BEFORE_RECORD made
// at or before the record's (or the store's) creation second;
// PT_TOKEN_SHARE_FULL its user holds his share of the record already;
// PT_TOKEN_STORE_UNAVAILABLE the store gave no answer to trust, or cannot
// be used as set (pt_claim_refusal_text says why): refused, never accepted;
// PT_TOKEN_NO_DIGEST no key to derive the store's claim key with.
//
// CALLER HOLDS the facility lock, through `lock`. The instance's record is
// claimed under it. A claim in the store derives its claim key under it
// (from the token's digest, under verified_by, the key slot that verified
// the token) and then RELEASES the lock before the round trip, so no process
// of the instance waits behind the network; the store's set-if-absent is the
// step that makes the use one-time there.
int pt_claim_used(PtFacility& f, const PtUsedToken& token, const PtKeySlot* verified_by,
                  LockGuard& lock);

// What this thread's last PT_TOKEN_STORE_UNAVAILABLE saw, for a log line: the
// store's address and the cause (errno texts, what the store answered), or
// why the store's settings were not taken.
void pt_claim_refusal_text(const PtFacility& f, char* out, std::size_t size);

// Whether the line that tells of a store that cannot answer may be written
// now: at most one a second in the process, since a store that is down
// would otherwise write one line per sign-on; *held (when given) counts the
// lines held back since the last. Any thread.
bool pt_claim_refusal_due(std::uint32_t* held);
