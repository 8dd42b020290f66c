// SPDX-License-Identifier: Apache-2.0
// Password change, from the success path or for an expired password.
#include "platform/account_codes.h"
#include "platform/accounts.h"
#include <qvesm/records.h>
#include "request/password_change.h"
#include "request/text.h"

namespace {

// Changes the user's password through the account session and turns the result into the request's
// codes and, on refusal, a message that req_serve logs later. The domain is settled first, because
// both the change and the message use local.domain. The table only words refusals.
struct Reason {
  int result;
  const char* text;
};

constexpr const char* REQUIREMENTS = "password requirements not satisfied";

constexpr Reason reasons[] = {
    {PLAT_ERR_ACCESS_DENIED, "access denied"},
    {PLAT_ERR_INVALID_PASSWORD, "internal error"},
    {PLAT_ERR_WRONG_PASSWORD, "wrong old password"},
    {PLAT_ERR_ILL_FORMED_PASSWORD, "password contains invalid characters"},
    {PLAT_ERR_PASSWORD_RESTRICTION, REQUIREMENTS},
    {PLAT_ERR_ACCOUNT_RESTRICTION, "user's password cannot be changed at this time"},
    {PLAT_ERR_CANT_ACCESS_DOMAIN_INFO, "cannot access domain information"},
    {PLAT_NERR_USER_NOT_FOUND, "internal error"},
    {PLAT_NERR_NOT_PRIMARY, "invalid domain"},
    {PLAT_NERR_PASSWORD_CANT_CHANGE, "user's password cannot be changed"},
    {PLAT_NERR_PASSWORD_HIST_CONFLICT, REQUIREMENTS},
    {PLAT_NERR_PASSWORD_TOO_SHORT, REQUIREMENTS},
    {PLAT_NERR_PASSWORD_TOO_RECENT, "user's password cannot be changed yet"},
    {PLAT_NERR_INVALID_COMPUTER, "invalid domain"},
    {PLAT_NERR_PASSWORD_TOO_LONG, REQUIREMENTS},
    {PLAT_NERR_PASSWORD_NOT_COMPLEX_ENOUGH, REQUIREMENTS},
    {PLAT_NERR_PASSWORD_FILTER_ERROR, REQUIREMENTS},
};

// The first matching row wins. A code without a row gets the fallback text, and the message prints
// the number beside it, so the cause can still be traced.
const char* reason_text(int result) {
  for (const Reason& r : reasons)
    if (r.result == result) return r.text;
  return "unrecognized error";
}

}  // namespace

bool req_change_password(void* request, RequestLocal& local) {
  // After a first attempt that succeeded, or a passtoken, nothing has named
  // the account's domain yet. An account the lookup cannot find is changed
  // against the local machine.
  if (local.domain[0] == '\0' &&
      acct_lookup(&local.session, local.user, local.domain, sizeof local.domain) != 0) {
    // Overwrites whatever the failed lookup may have left in the buffer.
    local.domain[0] = '.';
    local.domain[1] = '\0';
  }
  // The domain is still empty here only when the lookup returned 0 without naming one; null is
  // then passed instead of an empty string.
  const int result =
      acct_change_password(&local.session, local.domain[0] != '\0' ? local.domain : nullptr,
                           local.user, local.password, local.new_password);
  if (result == 0) {
    qv_req_set_codes(request, QV_RC_OK, QV_ESM_OK, QV_REASON_PASSWORD_CHANGED);
    return true;
  }
  // On the success path verify_and_change has already set OK codes, so without this a refused
  // change would reach the host as a success.
  qv_req_set_codes(request, QV_RC_REFUSED, QV_ESM_CHANGE_REFUSED, QV_REASON_NONE);
  bounded_format(local.message, sizeof local.message,
                 "Password change for \"%s\" in domain \"%s\" failed: (%d) %s", local.user,
                 local.domain, result, reason_text(result));
  return false;
}
