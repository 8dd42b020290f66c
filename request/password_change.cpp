// Password change, from the success path or for an expired password.
#include "platform/accounts.h"
#include <qvesm/records.h>
#include "request/steps.h"
#include "request/text.h"

namespace {

struct Reason {
  int result;
  const char* text;
};

constexpr const char* REQUIREMENTS = "password requirements not satisfied";

constexpr Reason reasons[] = {
    {5, "access denied"},                                      // ERROR_ACCESS_DENIED
    {86, "internal error"},                                    // ERROR_INVALID_PASSWORD
    {1323, "wrong old password"},                              // ERROR_WRONG_PASSWORD
    {1324, "password contains invalid characters"},            // ERROR_ILL_FORMED_PASSWORD
    {1325, REQUIREMENTS},                                      // ERROR_PASSWORD_RESTRICTION
    {1327, "user's password cannot be changed at this time"},  // ERROR_ACCOUNT_RESTRICTION
    {1351, "cannot access domain information"},                // ERROR_CANT_ACCESS_DOMAIN_INFO
    {2221, "internal error"},                                  // NERR_UserNotFound
    {2226, "invalid domain"},                                  // NERR_NotPrimary
    {2243, "user's password cannot be changed"},               // NERR_PasswordCantChange
    {2244, REQUIREMENTS},                                      // NERR_PasswordHistConflict
    {2245, REQUIREMENTS},                                      // NERR_PasswordTooShort
    {2246, "user's password cannot be changed yet"},           // NERR_PasswordTooRecent
    {2351, "invalid domain"},                                  // NERR_InvalidComputer
    {2703, REQUIREMENTS},
    {2704, REQUIREMENTS},
    {2705, REQUIREMENTS},
};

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
    local.domain[0] = '.';
    local.domain[1] = '\0';
  }
  const int result =
      acct_change_password(&local.session, local.domain[0] != '\0' ? local.domain : nullptr,
                           local.user, local.password, local.new_password);
  if (result == 0) {
    qv_req_set_codes(request, QV_RC_OK, QV_ESM_OK, QV_REASON_PASSWORD_CHANGED);
    return true;
  }
  qv_req_set_codes(request, QV_RC_REFUSED, QV_ESM_CHANGE_REFUSED, QV_REASON_NONE);
  bounded_format(local.message, sizeof local.message,
                 "Password change for \"%s\" in domain \"%s\" failed: (%d) %s", local.user,
                 local.domain, result, reason_text(result));
  return false;
}
