// The account services on Windows: LogonUserA, LookupAccountNameA and
// NetUserChangePassword. The session has nothing to keep here; Windows holds
// no per-sign-on state the request could reuse.
#include "platform/accounts.h"

#include "platform/memory.h"

#include <windows.h>
#include <lm.h>

#include <cstring>

namespace {

constexpr int WIDE_SIZE = 64;  // wide characters per converted text

// Converts an ANSI text of the thread's code page to UTF-16, its NUL
// included. False when it does not fit or cannot be converted.
bool widen(const char* text, wchar_t (&wide)[WIDE_SIZE]) {
  const int length = static_cast<int>(std::strlen(text)) + 1;
  return MultiByteToWideChar(CP_THREAD_ACP, 0, text, length, wide, WIDE_SIZE) > 0;
}

int last_error() { return static_cast<int>(GetLastError()); }

}  // namespace

AcctSession::~AcctSession() { acct_session_close(this); }

void acct_session_close(AcctSession* s) {
  if (s == nullptr) return;
  s->handle = nullptr;
  s->logon_done = false;
  s->logon_result = 0;
  s->expired = false;
  s->first_answer = nullptr;
  s->later_answer = nullptr;
  s->answers_given = 0;
  plat_secure_zero(s->user, sizeof s->user);
  plat_secure_zero(s->password, sizeof s->password);
}

int acct_logon(AcctSession* s, const char* user, const char* domain, const char* password,
               int logon_type, int provider) {
  (void)s;
  HANDLE token = nullptr;
  if (!LogonUserA(user, domain, password, static_cast<DWORD>(logon_type),
                  static_cast<DWORD>(provider), &token)) {
    const int e = last_error();
    return e != 0 ? e : ERROR_LOGON_FAILURE;
  }
  CloseHandle(token);
  return 0;
}

int acct_lookup(AcctSession* s, const char* user, char* domain, std::size_t domain_size) {
  (void)s;
  BYTE sid[64];
  DWORD sid_size = sizeof sid;
  char name[64] = {};
  DWORD name_size = sizeof name;
  SID_NAME_USE use;
  if (!LookupAccountNameA(nullptr, user, sid, &sid_size, name, &name_size, &use)) {
    const int e = last_error();
    return e != 0 ? e : ERROR_NONE_MAPPED;
  }
  if (domain_size > 0) {
    std::size_t length = std::strlen(name);
    if (length >= domain_size) length = domain_size - 1;
    std::memcpy(domain, name, length);
    domain[length] = '\0';
  }
  return 0;
}

int acct_change_password(AcctSession* s, const char* domain, const char* user,
                         const char* old_password, const char* new_password) {
  (void)s;
  wchar_t wide_domain[WIDE_SIZE] = {};
  wchar_t wide_user[WIDE_SIZE] = {};
  wchar_t wide_old[WIDE_SIZE] = {};
  wchar_t wide_new[WIDE_SIZE] = {};
  int result = ERROR_INVALID_PARAMETER;
  const bool has_domain = domain != nullptr && domain[0] != '\0';
  if ((!has_domain || widen(domain, wide_domain)) && widen(user, wide_user) &&
      widen(old_password, wide_old) && widen(new_password, wide_new)) {
    result = static_cast<int>(NetUserChangePassword(has_domain ? wide_domain : nullptr,
                                                    wide_user, wide_old, wide_new));
  }
  plat_secure_zero(wide_old, sizeof wide_old);
  plat_secure_zero(wide_new, sizeof wide_new);
  return result;
}
