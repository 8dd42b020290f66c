// SPDX-License-Identifier: Apache-2.0
#include "accounts_double.h"

#include "platform/accounts.h"
#include "platform/memory.h"

#include <cstring>
#include <new>
#include <type_traits>

namespace acct_double {
namespace {

// What the double keeps in a session: the password of the last logon, as the
// PAM source keeps one, so tests can see that closing the session wipes it.
struct DoubleState {
  // The size includes the terminating NUL.
  char password[ACCT_TEXT_SIZE];
};
// The state is never constructed or destroyed, only reached by a cast into the session's storage.
// A member such as a std::string would need both, and stops the build here.
static_assert(std::is_trivially_copyable_v<DoubleState> &&
              std::is_trivially_default_constructible_v<DoubleState>);
// The state lies inside the session itself; a larger one would write past its storage.
static_assert(sizeof(DoubleState) <= ACCT_SESSION_STORAGE);

DoubleState* state_of(AcctSession* s) {
  return std::launder(reinterpret_cast<DoubleState*>(acct_session_storage(s)));
}

struct Script {
  std::vector<int> logon;
  // Index of the next scripted result; calls past the end do not raise it.
  std::size_t logons_made = 0;
  bool lookup_set = false;
  int lookup = UNSCRIPTED;
  std::string lookup_domain;
  bool change_set = false;
  int change = UNSCRIPTED;
  std::vector<Call> calls;
};

// One script serves the whole process, so a test that does not reset it sees the calls and results
// of the one before.
Script& script() {
  static Script s;
  return s;
}

// Null is recorded as an empty string; for the domain, has_domain keeps the two apart.
std::string text(const char* t) { return t != nullptr ? t : ""; }

}  // namespace

void reset() { script() = Script{}; }
// Counting starts over at the first new result, but calls already recorded stay.
void script_logon(std::vector<int> results) {
  script().logon = std::move(results);
  script().logons_made = 0;
}
void script_lookup(int result, std::string domain) {
  script().lookup_set = true;
  script().lookup = result;
  script().lookup_domain = std::move(domain);
}
void script_change(int result) {
  script().change_set = true;
  script().change = result;
}
// This is the live list, which grows with later calls and is emptied by reset; calls_of returns a
// copy.
const std::vector<Call>& calls() { return script().calls; }
std::vector<Call> calls_of(Op op) {
  std::vector<Call> out;
  for (const Call& c : script().calls)
    if (c.op == op) out.push_back(c);
  return out;
}

}  // namespace acct_double

using acct_double::Call;
using acct_double::Op;

AcctSession::~AcctSession() { acct_session_close(this); }

void acct_session_close(AcctSession* s) {
  // A session not marked as started is left as it is.
  if (s == nullptr || !s->started) return;
  plat_secure_zero(s->opaque, sizeof s->opaque);
}

int acct_logon(AcctSession* s, const char* user, const char* domain, const char* password,
               int logon_type, int provider) {
  auto& sc = acct_double::script();
  Call c{Op::logon, acct_double::text(s->service), acct_double::text(user), domain != nullptr,
         acct_double::text(domain), acct_double::text(password), {}, logon_type, provider};
  // The call is recorded before the answer is chosen, so unscripted calls show up too.
  sc.calls.push_back(c);
  // Like the PAM source, keep a copy of the password in the session, so tests
  // can see that closing the session wipes it.
  acct_double::DoubleState* state = acct_double::state_of(s);
  // A password that does not fit with its NUL is not stored at all, rather than cut. The copy is
  // made whatever result follows.
  if (password != nullptr && std::strlen(password) < sizeof state->password)
    std::memcpy(state->password, password, std::strlen(password) + 1);
  // With results {5, 0} the first call gets 5, the second 0 and the third UNSCRIPTED.
  if (sc.logons_made >= sc.logon.size()) return acct_double::UNSCRIPTED;
  return sc.logon[sc.logons_made++];
}

int acct_lookup(AcctSession* s, const char* user, char* domain, std::size_t domain_size) {
  auto& sc = acct_double::script();
  sc.calls.push_back(Call{Op::lookup, acct_double::text(s->service), acct_double::text(user),
                          false, {}, {}, {}, -1, -1});
  if (!sc.lookup_set) return acct_double::UNSCRIPTED;
  // The domain is written only on success. A zero size is kept out because domain_size - 1 would
  // wrap; STAFF in a buffer of 4 becomes STA.
  if (sc.lookup == 0 && domain_size > 0) {
    std::size_t n = sc.lookup_domain.size();
    if (n >= domain_size) n = domain_size - 1;
    std::memcpy(domain, sc.lookup_domain.data(), n);
    domain[n] = '\0';
  }
  return sc.lookup;
}

int acct_change_password(AcctSession* s, const char* domain, const char* user,
                         const char* old_password, const char* new_password) {
  auto& sc = acct_double::script();
  // The domain comes before the user here, the reverse of acct_logon, and the old password goes
  // into the password field.
  sc.calls.push_back(Call{Op::change, acct_double::text(s->service), acct_double::text(user),
                          domain != nullptr, acct_double::text(domain),
                          acct_double::text(old_password), acct_double::text(new_password), -1,
                          -1});
  return sc.change_set ? sc.change : acct_double::UNSCRIPTED;
}
