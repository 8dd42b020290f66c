// SPDX-License-Identifier: Apache-2.0
#include "passtoken/facility/claim.h"

#include "platform/clock.h"

void pt_claim_prepare(const PtFacility& f, PtUsedToken* token) {
  if (f.used != nullptr) pt_used_prefetch(f.used, f.used_size, token);
}

bool pt_claim_record_created(const PtFacility& f, std::int64_t* created) {
  return f.used != nullptr && pt_used_created(f.used, f.used_size, created) == PT_USED_OK;
}

int pt_claim_used(PtFacility& f, const PtUsedToken& token) {
  if (f.used == nullptr) return PT_TOKEN_OK;
  const std::int64_t now = plat_now();
  // A token whose life ended between its check and now is expired: the record
  // takes only entries still live.
  if (token.expiry <= now) return PT_TOKEN_EXPIRED;
  switch (pt_used_insert(f.used, f.used_size, token, now)) {
    case PT_USED_OK: return PT_TOKEN_OK;
    case PT_USED_ALREADY: return PT_TOKEN_USED;
    case PT_USED_BEFORE: return PT_TOKEN_BEFORE_RECORD;
    case PT_USED_SHARE_FULL: return PT_TOKEN_SHARE_FULL;
    default: return PT_TOKEN_USED_FULL;
  }
}
