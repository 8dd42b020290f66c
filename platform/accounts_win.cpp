// SPDX-License-Identifier: Apache-2.0
// The account services on Windows: LogonUserA, LookupAccountNameA and
// NetUserChangePassword. The session has nothing to keep here; Windows holds
// no per-sign-on state the request could reuse, so its storage stays unused.
#include "platform/accounts.h"

#include "platform/memory.h"

#include <windows.h>
#include <lm.h>

#include <cstring>

// The portable names stand for the system's own numbers.
static_assert(PLAT_LOGON_INTERACTIVE == LOGON32_LOGON_INTERACTIVE);
// The logon type and provider numbers go to LogonUserA through a plain cast, so a mismatch has to
// stop the build here.
static_assert(PLAT_LOGON_NETWORK == LOGON32_LOGON_NETWORK);
static_assert(PLAT_LOGON_PROVIDER_DEFAULT == LOGON32_PROVIDER_DEFAULT);
static_assert(PLAT_LOGON_PROVIDER_WINNT50 == LOGON32_PROVIDER_WINNT50);
// Zero means success in both the Win32 and the network error families, so callers can test either
// kind of result against one value.
static_assert(PLAT_ERR_NONE == ERROR_SUCCESS && PLAT_ERR_NONE == NERR_Success);
static_assert(PLAT_ERR_ACCESS_DENIED == ERROR_ACCESS_DENIED);
static_assert(PLAT_ERR_NOT_ENOUGH_MEMORY == ERROR_NOT_ENOUGH_MEMORY);
static_assert(PLAT_ERR_INVALID_PASSWORD == ERROR_INVALID_PASSWORD);
static_assert(PLAT_ERR_INVALID_PARAMETER == ERROR_INVALID_PARAMETER);
static_assert(PLAT_ERR_NO_LOGON_SERVERS == ERROR_NO_LOGON_SERVERS);
static_assert(PLAT_ERR_INVALID_ACCOUNT_NAME == ERROR_INVALID_ACCOUNT_NAME);
static_assert(PLAT_ERR_NO_SUCH_USER == ERROR_NO_SUCH_USER);
static_assert(PLAT_ERR_WRONG_PASSWORD == ERROR_WRONG_PASSWORD);
static_assert(PLAT_ERR_ILL_FORMED_PASSWORD == ERROR_ILL_FORMED_PASSWORD);
static_assert(PLAT_ERR_PASSWORD_RESTRICTION == ERROR_PASSWORD_RESTRICTION);
static_assert(PLAT_ERR_LOGON_FAILURE == ERROR_LOGON_FAILURE);
static_assert(PLAT_ERR_ACCOUNT_RESTRICTION == ERROR_ACCOUNT_RESTRICTION);
static_assert(PLAT_ERR_INVALID_LOGON_HOURS == ERROR_INVALID_LOGON_HOURS);
static_assert(PLAT_ERR_INVALID_WORKSTATION == ERROR_INVALID_WORKSTATION);
static_assert(PLAT_ERR_PASSWORD_EXPIRED == ERROR_PASSWORD_EXPIRED);
static_assert(PLAT_ERR_ACCOUNT_DISABLED == ERROR_ACCOUNT_DISABLED);
static_assert(PLAT_ERR_NONE_MAPPED == ERROR_NONE_MAPPED);
static_assert(PLAT_ERR_CANT_ACCESS_DOMAIN_INFO == ERROR_CANT_ACCESS_DOMAIN_INFO);
static_assert(PLAT_ERR_INTERNAL_ERROR == ERROR_INTERNAL_ERROR);
static_assert(PLAT_ERR_ACCOUNT_EXPIRED == ERROR_ACCOUNT_EXPIRED);
static_assert(PLAT_ERR_PASSWORD_MUST_CHANGE == ERROR_PASSWORD_MUST_CHANGE);
static_assert(PLAT_ERR_ACCOUNT_LOCKED_OUT == ERROR_ACCOUNT_LOCKED_OUT);
// NetUserChangePassword reports these network management numbers, and acct_change_password hands
// them on unmapped, so they must equal the portable ones.
static_assert(PLAT_NERR_USER_NOT_FOUND == NERR_UserNotFound);
static_assert(PLAT_NERR_NOT_PRIMARY == NERR_NotPrimary);
static_assert(PLAT_NERR_PASSWORD_CANT_CHANGE == NERR_PasswordCantChange);
static_assert(PLAT_NERR_PASSWORD_HIST_CONFLICT == NERR_PasswordHistConflict);
static_assert(PLAT_NERR_PASSWORD_TOO_SHORT == NERR_PasswordTooShort);
static_assert(PLAT_NERR_PASSWORD_TOO_RECENT == NERR_PasswordTooRecent);
static_assert(PLAT_NERR_INVALID_COMPUTER == NERR_InvalidComputer);
static_assert(PLAT_NERR_PASSWORD_TOO_LONG == NERR_PasswordTooLong);
static_assert(PLAT_NERR_PASSWORD_NOT_COMPLEX_ENOUGH == NERR_PasswordNotComplexEnough);
static_assert(PLAT_NERR_PASSWORD_FILTER_ERROR == NERR_PasswordFilterError);

namespace {

// The terminating NUL counts too, which leaves 63 wide characters for the text itself.
constexpr int WIDE_SIZE = 64;  // wide characters per converted text

// Converts an ANSI text of the thread's code page to UTF-16, its NUL
// included. False when it does not fit or cannot be converted.
bool widen(const char* text, wchar_t (&wide)[WIDE_SIZE]) {
  // Counting the NUL makes MultiByteToWideChar convert and write it as well. A text of 63
  // single-byte characters gives length 64 and just fits; one more gives 65, the call returns 0
  // and widen reports false.
  const int length = static_cast<int>(std::strlen(text)) + 1;
  return MultiByteToWideChar(CP_THREAD_ACP, 0, text, length, wide, WIDE_SIZE) > 0;
}

// Call this directly after the failed system call, since a later one may overwrite the thread's
// error number.
int last_error() { return static_cast<int>(GetLastError()); }

}  // namespace

AcctSession::~AcctSession() { acct_session_close(this); }

// LogonUserA's token is closed inside acct_logon and the converted passwords are wiped inside
// acct_change_password, so nothing outlives a call that this would have to release.
void acct_session_close(AcctSession*) {}

int acct_logon(AcctSession* s, const char* user, const char* domain, const char* password,
               int logon_type, int provider) {
  (void)s;
  HANDLE token = nullptr;
  if (!LogonUserA(user, domain, password, static_cast<DWORD>(logon_type),
                  static_cast<DWORD>(provider), &token)) {
    const int e = last_error();
    // A failure that left error number 0 would read as PLAT_ERR_NONE, an accepted logon, so it
    // becomes a logon failure instead.
    return e != 0 ? e : PLAT_ERR_LOGON_FAILURE;
  }
  // Only the verdict is wanted. The token is a kernel handle that would otherwise stay open after
  // each accepted logon.
  CloseHandle(token);
  return 0;
}

int acct_lookup(AcctSession* s, const char* user, char* domain, std::size_t domain_size) {
  (void)s;
  // LookupAccountNameA fills in the SID along with the domain name; it is dropped on return.
  BYTE sid[64];
  DWORD sid_size = sizeof sid;
  char name[64] = {};
  DWORD name_size = sizeof name;
  SID_NAME_USE use;
  // The null system name starts the search on this machine. The sizes are in-out values: they pass
  // in the room available, and a result that does not fit makes the call fail.
  if (!LookupAccountNameA(nullptr, user, sid, &sid_size, name, &name_size, &use)) {
    const int e = last_error();
    return e != 0 ? e : PLAT_ERR_NONE_MAPPED;
  }
  // Copying only after success keeps the caller's domain as it was when the lookup fails.
  plat_copy_text(domain, domain_size, name);
  return 0;
}

int acct_change_password(AcctSession* s, const char* domain, const char* user,
                         const char* old_password, const char* new_password) {
  (void)s;
  wchar_t wide_domain[WIDE_SIZE] = {};
  wchar_t wide_user[WIDE_SIZE] = {};
  wchar_t wide_old[WIDE_SIZE] = {};
  wchar_t wide_new[WIDE_SIZE] = {};
  // This stays the result when a text cannot be converted, because the system is then never asked.
  int result = PLAT_ERR_INVALID_PARAMETER;
  // An empty domain counts as none and is passed on as null.
  const bool has_domain = domain != nullptr && domain[0] != '\0';
  if ((!has_domain || widen(domain, wide_domain)) && widen(user, wide_user) &&
      widen(old_password, wide_old) && widen(new_password, wide_new)) {
    // Unlike the calls above, this one returns its error number directly, so GetLastError is not
    // consulted.
    result = static_cast<int>(NetUserChangePassword(has_domain ? wide_domain : nullptr,
                                                    wide_user, wide_old, wide_new));
  }
  // Failed conversions reach the wipes too, as an earlier widen may already have filled a buffer.
  plat_secure_zero(wide_old, sizeof wide_old);
  plat_secure_zero(wide_new, sizeof wide_new);
  return result;
}
