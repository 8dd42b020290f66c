// SPDX-License-Identifier: Apache-2.0
// Verification by the operating system. The first attempt uses the module's
// logon type and the default domain (none for a "user@realm" name); when it
// fails, the account is looked up and tried once more as a network logon in
// the domain the lookup named. Only the second attempt's error is reported.
#include "platform/account_codes.h"
#include "platform/accounts.h"
#include <qvesm/records.h>
#include "request/verify.h"

#include <cstring>

namespace {

struct Refusal {
  int error;
  unsigned rc, esm_rc, reason;
};

constexpr Refusal refusals[] = {
    {PLAT_ERR_NO_LOGON_SERVERS, QV_RC_REFUSED, QV_ESM_NO_SERVER, QV_REASON_NONE},
    {PLAT_ERR_INVALID_ACCOUNT_NAME, QV_RC_REFUSED, QV_ESM_NO_USER, QV_REASON_NONE},
    {PLAT_ERR_NO_SUCH_USER, QV_RC_REFUSED, QV_ESM_NO_USER, QV_REASON_NONE},
    {PLAT_ERR_ACCOUNT_DISABLED, QV_RC_REFUSED, QV_ESM_NO_USER, QV_REASON_NONE},
    {PLAT_ERR_ACCOUNT_RESTRICTION, QV_RC_REFUSED, QV_ESM_RESTRICTED, QV_REASON_NONE},
    {PLAT_ERR_INVALID_WORKSTATION, QV_RC_REFUSED, QV_ESM_RESTRICTED, QV_REASON_NONE},
    {PLAT_ERR_INVALID_LOGON_HOURS, QV_RC_REFUSED, QV_ESM_RESTRICTED, QV_REASON_LOGON_HOURS},
    {PLAT_ERR_PASSWORD_EXPIRED, QV_RC_REFUSED, QV_ESM_PASSWORD_EXPIRED, QV_REASON_NONE},
    {PLAT_ERR_PASSWORD_MUST_CHANGE, QV_RC_REFUSED, QV_ESM_PASSWORD_EXPIRED, QV_REASON_NONE},
};

void refuse(void* request, int error) {
  for (const Refusal& r : refusals) {
    if (r.error == error) {
      qv_req_set_codes(request, r.rc, r.esm_rc, r.reason);
      return;
    }
  }
  // A wrong password (PLAT_ERR_LOGON_FAILURE) among everything else.
  qv_req_set_codes(request, QV_RC_REFUSED, QV_ESM_LOGON_REFUSED, QV_REASON_NONE);
}

}  // namespace

OsVerdict req_verify_by_os(void* request, RequestLocal& local, const RequestSettings& settings) {
  const char* first_domain =
      std::strchr(local.user, '@') != nullptr ? nullptr : settings.default_domain;
  if (acct_logon(&local.session, local.user, first_domain, local.password, settings.logon_type,
                 PLAT_LOGON_PROVIDER_DEFAULT) == 0) {
    return OsVerdict::verified;
  }
  // An account the lookup cannot find is none of this module's business: the
  // host's codes stand and nothing is logged.
  if (acct_lookup(&local.session, local.user, local.domain, sizeof local.domain) != 0)
    return OsVerdict::ended;

  const int error = acct_logon(&local.session, local.user, local.domain, local.password,
                               PLAT_LOGON_NETWORK, PLAT_LOGON_PROVIDER_WINNT50);
  if (error == 0) return OsVerdict::verified;
  const bool expired = error == PLAT_ERR_PASSWORD_EXPIRED || error == PLAT_ERR_PASSWORD_MUST_CHANGE;
  if (expired && local.new_password[0] != '\0') return OsVerdict::must_change;
  refuse(request, error);
  return OsVerdict::ended;
}
