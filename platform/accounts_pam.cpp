// SPDX-License-Identifier: Apache-2.0
// The account services on Linux: PAM for the logon and the password change,
// the name service (getpwnam_r) for the lookup.
//
// One PAM handle per request session. A request makes up to two logon
// attempts for the same user and password (the second in the domain the
// lookup named); PAM knows no domains, so the second attempt would ask the
// stack the same question again. The session answers it from the first
// attempt instead, which keeps a lockout module from counting one bad sign-on
// twice, and keeps the handle that saw an expired password for the change.
#include "platform/accounts.h"

#include "platform/alloc.h"
#include "platform/memory.h"

#include <security/pam_appl.h>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <type_traits>

namespace {

// What this source keeps in a session's opaque storage.
struct PamState {
  pam_handle_t* handle;           // the PAM handle while one is open
  int last_status;                // the last result PAM gave on it, for pam_end
  bool logon_done;                // a logon ran on this handle ...
  int logon_result;               // ... with this result ...
  bool expired;                   // ... and it found the password expired
  char user[ACCT_TEXT_SIZE];      // the user the handle was started for
  char password[ACCT_TEXT_SIZE];  // the password that logon was made with
  // Answers the conversation gives, and how many it gave during one call.
  const char* first_answer;
  const char* later_answer;
  int answers_given;
};
// Zero bytes are its fresh state, which acct_session_storage hands out.
static_assert(std::is_trivially_copyable_v<PamState> &&
              std::is_trivially_default_constructible_v<PamState>);
static_assert(sizeof(PamState) <= ACCT_SESSION_STORAGE);
static_assert(alignof(PamState) <= alignof(void*));

PamState* state_of(AcctSession* s) {
  return std::launder(reinterpret_cast<PamState*>(acct_session_storage(s)));
}

constexpr const char* DEFAULT_SERVICE = "qvesm";

int map_authenticate(int r) {
  switch (r) {
    case PAM_SUCCESS: return 0;
    case PAM_USER_UNKNOWN: return PLAT_ERR_NO_SUCH_USER;
    case PAM_AUTHINFO_UNAVAIL: return PLAT_ERR_NO_LOGON_SERVERS;
    case PAM_MAXTRIES: return PLAT_ERR_ACCOUNT_LOCKED_OUT;
    // PAM_AUTH_ERR, PAM_CRED_INSUFFICIENT, PAM_ABORT and whatever else a
    // module returns: the credentials were not accepted.
    default: return PLAT_ERR_LOGON_FAILURE;
  }
}

int map_account(int r) {
  switch (r) {
    case PAM_SUCCESS: return 0;
    case PAM_NEW_AUTHTOK_REQD: return PLAT_ERR_PASSWORD_MUST_CHANGE;
    case PAM_AUTHTOK_EXPIRED: return PLAT_ERR_PASSWORD_EXPIRED;
    case PAM_ACCT_EXPIRED: return PLAT_ERR_ACCOUNT_EXPIRED;
    case PAM_PERM_DENIED: return PLAT_ERR_ACCOUNT_RESTRICTION;
    case PAM_USER_UNKNOWN: return PLAT_ERR_NO_SUCH_USER;
    default: return PLAT_ERR_LOGON_FAILURE;
  }
}

int map_change(int r) {
  switch (r) {
    case PAM_SUCCESS: return 0;
    case PAM_AUTH_ERR:
    case PAM_AUTHTOK_RECOVERY_ERR: return PLAT_ERR_WRONG_PASSWORD;
    case PAM_PERM_DENIED: return PLAT_ERR_ACCESS_DENIED;
    case PAM_USER_UNKNOWN: return PLAT_NERR_USER_NOT_FOUND;
    case PAM_TRY_AGAIN:
    case PAM_AUTHTOK_LOCK_BUSY: return PLAT_NERR_PASSWORD_TOO_RECENT;
    case PAM_AUTHTOK_DISABLE_AGING: return PLAT_NERR_PASSWORD_CANT_CHANGE;
    // The new password was not accepted, or not in as many tries as the
    // quality module allows.
    case PAM_AUTHTOK_ERR:
    case PAM_MAXTRIES: return PLAT_NERR_PASSWORD_TOO_SHORT;
    case PAM_BUF_ERR: return PLAT_ERR_NOT_ENOUGH_MEMORY;
    // PAM_SYSTEM_ERR, PAM_CONV_ERR, PAM_ABORT, PAM_SERVICE_ERR and whatever
    // else a module returns: the system failed, not the password. Reporting
    // these as a password that breaks the rules would send the operator to
    // the wrong place.
    default: return PLAT_ERR_INTERNAL_ERROR;
  }
}

// A pam_start that failed: out of memory, or a system error.
int start_failure(int r) {
  return r == PAM_BUF_ERR ? PLAT_ERR_NOT_ENOUGH_MEMORY : PLAT_ERR_INTERNAL_ERROR;
}

bool fits(const char* text) { return std::strlen(text) < ACCT_TEXT_SIZE; }

// Copies text into a session slot; texts too long for it leave the slot empty.
void keep(char (&slot)[ACCT_TEXT_SIZE], const char* text) {
  plat_secure_zero(slot, sizeof slot);
  if (fits(text)) std::memcpy(slot, text, std::strlen(text));
}

// The conversation answers password prompts, and nothing else: the first
// echo-off prompt of a call gets first_answer, every later one later_answer.
// Informational and error texts need no answer. Prompts that want an echoed
// answer or binary data are refused, so a stack that asks for more than a
// password fails instead of being fed something it did not ask for.
int converse(int count, const struct pam_message** messages, struct pam_response** responses,
             void* data) {
  auto* p = static_cast<PamState*>(data);
  *responses = nullptr;
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  const auto n = static_cast<std::size_t>(count);
  // PAM releases the replies (and each text) with free().
  auto* replies = static_cast<pam_response*>(plat_alloc(n * sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  std::memset(replies, 0, n * sizeof(pam_response));
  int result = PAM_SUCCESS;
  for (std::size_t i = 0; i < n && result == PAM_SUCCESS; ++i) {
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF: {
        const char* answer = p->answers_given == 0 ? p->first_answer : p->later_answer;
        if (answer == nullptr) {
          result = PAM_CONV_ERR;
          break;
        }
        const std::size_t length = std::strlen(answer);
        auto* text = static_cast<char*>(plat_alloc(length + 1));
        if (text == nullptr) {
          result = PAM_BUF_ERR;
          break;
        }
        std::memcpy(text, answer, length + 1);
        replies[i].resp = text;
        ++p->answers_given;
        break;
      }
      case PAM_TEXT_INFO:
      case PAM_ERROR_MSG:
        break;
      default:
        result = PAM_CONV_ERR;
        break;
    }
  }
  if (result != PAM_SUCCESS) {
    for (std::size_t i = 0; i < n; ++i) {
      if (replies[i].resp != nullptr) {
        plat_secure_zero(replies[i].resp, std::strlen(replies[i].resp));
        plat_free(replies[i].resp);
      }
    }
    plat_free(replies);
    return result;
  }
  *responses = replies;
  return PAM_SUCCESS;
}

// Sets the answers for one PAM call and clears them when the call is over, so
// the session never points at a password outside a call.
class Answers {
 public:
  Answers(PamState* p, const char* first, const char* later) : p_(p) {
    p_->first_answer = first;
    p_->later_answer = later;
    p_->answers_given = 0;
  }
  ~Answers() {
    p_->first_answer = nullptr;
    p_->later_answer = nullptr;
    p_->answers_given = 0;
  }
  Answers(const Answers&) = delete;
  Answers& operator=(const Answers&) = delete;

 private:
  PamState* p_;
};

// Makes sure the session holds a handle started for user; a handle of another
// user is ended first. PAM result of pam_start.
int open_for(AcctSession* s, const char* user) {
  PamState* p = state_of(s);
  if (p->handle != nullptr) {
    if (fits(user) && std::strcmp(p->user, user) == 0) return PAM_SUCCESS;
    acct_session_close(s);
  }
  const struct pam_conv conversation = {converse, p};
  pam_handle_t* h = nullptr;
  const int r = pam_start(s->service != nullptr ? s->service : DEFAULT_SERVICE, user,
                          &conversation, &h);
  if (r != PAM_SUCCESS) {
    if (h != nullptr) pam_end(h, r);
    return r;
  }
  p->handle = h;
  p->last_status = PAM_SUCCESS;
  keep(p->user, user);
  return PAM_SUCCESS;
}

}  // namespace

AcctSession::~AcctSession() { acct_session_close(this); }

void acct_session_close(AcctSession* s) {
  // A session the account services never used holds nothing to end or wipe.
  if (s == nullptr || !s->started) return;
  PamState* p = state_of(s);
  if (p->handle != nullptr) {
    // Modules' cleanup functions learn from this how the last call ended.
    pam_end(p->handle, p->last_status);
  }
  // Back to the fresh state, the copies of the user and password with it.
  plat_secure_zero(p, sizeof *p);
}

int acct_logon(AcctSession* s, const char* user, const char* domain, const char* password,
               int logon_type, int provider) {
  // PAM has one account database: the domain, the logon type and the
  // provider do not change the question.
  (void)domain;
  (void)logon_type;
  (void)provider;
  if (s == nullptr || user == nullptr || password == nullptr || user[0] == '\0')
    return PLAT_ERR_INVALID_PARAMETER;
  PamState* p = state_of(s);

  if (p->logon_done && p->handle != nullptr && fits(user) && fits(password) &&
      std::strcmp(p->user, user) == 0) {
    char candidate[ACCT_TEXT_SIZE] = {};
    std::memcpy(candidate, password, std::strlen(password));
    const bool same = plat_ct_equal(candidate, p->password, sizeof candidate);
    plat_secure_zero(candidate, sizeof candidate);
    if (same) return p->logon_result;
  }

  // An empty password is never a valid credential here, whatever a module's
  // nullok option says; PAM is not asked, so no module counts it either.
  if (password[0] == '\0') return PLAT_ERR_LOGON_FAILURE;

  const int opened = open_for(s, user);
  if (opened != PAM_SUCCESS) return opened == PAM_BUF_ERR ? PLAT_ERR_NOT_ENOUGH_MEMORY
                                                          : PLAT_ERR_LOGON_FAILURE;
  pam_handle_t* h = p->handle;
  int result;
  {
    Answers answers(p, password, password);
    // Modules that honour it refuse accounts without a password too.
    p->last_status = pam_authenticate(h, PAM_DISALLOW_NULL_AUTHTOK);
    result = map_authenticate(p->last_status);
    if (result == 0) {
      p->last_status = pam_acct_mgmt(h, PAM_DISALLOW_NULL_AUTHTOK);
      result = map_account(p->last_status);
      p->expired =
          p->last_status == PAM_NEW_AUTHTOK_REQD || p->last_status == PAM_AUTHTOK_EXPIRED;
    }
  }
  p->logon_done = true;
  p->logon_result = result;
  keep(p->password, password);
  return result;
}

int acct_lookup(AcctSession* s, const char* user, char* domain, std::size_t domain_size) {
  (void)s;
  if (user == nullptr || domain == nullptr || user[0] == '\0') return PLAT_ERR_INVALID_PARAMETER;

  struct passwd entry;
  struct passwd* found = nullptr;
  char small[1024];
  char* buffer = small;
  std::size_t size = sizeof small;
  int r;
  // Entries with long member lists need more room than the first buffer.
  while ((r = getpwnam_r(user, &entry, buffer, size, &found)) == ERANGE && size < 1024 * 1024) {
    if (buffer != small) plat_free(buffer);
    size *= 4;
    buffer = static_cast<char*>(plat_alloc(size));
    if (buffer == nullptr) return PLAT_ERR_NOT_ENOUGH_MEMORY;
  }
  if (buffer != small) plat_free(buffer);
  if (r != 0 || found == nullptr) return r == ENOMEM ? PLAT_ERR_NOT_ENOUGH_MEMORY : PLAT_ERR_NONE_MAPPED;

  // The domain an account belongs to: the realm of a "user@realm" name, else
  // this host, by its short name as Windows names a local machine.
  char host[256] = {};
  const char* name = nullptr;
  if (const char* at = std::strchr(user, '@'); at != nullptr) {
    name = at + 1;
  } else if (gethostname(host, sizeof host - 1) == 0) {
    if (char* dot = std::strchr(host, '.'); dot != nullptr) *dot = '\0';
    name = host;
  }
  if (name == nullptr || name[0] == '\0') name = ".";
  plat_copy_text(domain, domain_size, name);
  return 0;
}

int acct_change_password(AcctSession* s, const char* domain, const char* user,
                         const char* old_password, const char* new_password) {
  (void)domain;
  if (s == nullptr || user == nullptr || old_password == nullptr || new_password == nullptr ||
      user[0] == '\0')
    return PLAT_ERR_INVALID_PARAMETER;
  const int opened = open_for(s, user);
  if (opened != PAM_SUCCESS) return start_failure(opened);
  PamState* p = state_of(s);
  int result;
  {
    // The stack asks for the current password first, then the new one (and
    // usually once more to confirm it).
    Answers answers(p, old_password, new_password);
    p->last_status = pam_chauthtok(p->handle, p->expired ? PAM_CHANGE_EXPIRED_AUTHTOK : 0);
    result = map_change(p->last_status);
  }
  if (result == 0) {
    // What the handle learnt at the logon no longer holds.
    p->expired = false;
    p->logon_done = false;
    plat_secure_zero(p->password, sizeof p->password);
  }
  return result;
}
