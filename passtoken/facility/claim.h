// SPDX-License-Identifier: Apache-2.0
// The one seam through which a verified token is claimed as used, for
// one-time use. Today the claim goes to the instance's shared used-token
// record (passtoken/tables/used_tokens.h); another kind of record plugs in
// here, behind the same four calls, and nothing above them changes.
#pragma once
#include "passtoken/facility/facility.h"
#include "passtoken/tables/used_tokens.h"

#include <cstdint>

// Whether claims are recorded at all: a record is open (pt_open_used_table).
// Safe without the lock (the record is mapped at start-up only).
inline bool pt_claims_recorded(const PtFacility& f) { return f.used != nullptr; }

// Before the lock: has what the claim will touch fetched, and notes the
// user's place in token->counters, so that the lock's holder waits for
// neither memory nor hashing. Changes nothing; safe without the lock.
void pt_claim_prepare(const PtFacility& f, PtUsedToken* token);

// The record's creation second in *created: tokens stamped at or before it
// are refused. false when no record is open or it cannot tell. Safe without
// the lock (written once, when the record is made).
bool pt_claim_record_created(const PtFacility& f, std::int64_t* created);

// Claims the token as used now. PT_TOKEN_OK claimed (or no record is open);
// PT_TOKEN_EXPIRED its life ended since its check; PT_TOKEN_USED claimed
// before within its life; PT_TOKEN_USED_FULL the record holds no more live
// tokens (none forgotten: this one is refused); PT_TOKEN_BEFORE_RECORD made
// at or before the record's creation second; PT_TOKEN_SHARE_FULL its user
// holds his share of the record already. CALLER HOLDS the facility lock.
int pt_claim_used(PtFacility& f, const PtUsedToken& token);
