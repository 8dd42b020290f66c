// SPDX-License-Identifier: Apache-2.0
// The Linux account layer against real PAM: one handle per session, the
// conversation, the lookup through the name service, and the PAM results
// that only a direct call can reach.
#include "platform/accounts.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <security/pam_appl.h>

#include <algorithm>
#include <cstring>
#include <string>

// pam_start and pam_end of this program count the handles the layer holds,
// pam_chauthtok notes its flags; each passes the call on to the PAM the
// sandbox preloads. pam_start can also be made to fail, as it does when the
// system has no memory or cannot read its configuration.
namespace {
int start_fails_with = PAM_SUCCESS;
int live_handles = 0;
int last_end_status = -1;
int last_chauthtok_flags = -1;

template <typename Fn>
Fn next_symbol(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int pam_start(const char* service, const char* user, const struct pam_conv* conversation,
                         pam_handle_t** handle) {
  using Fn = int (*)(const char*, const char*, const struct pam_conv*, pam_handle_t**);
  static const Fn next = next_symbol<Fn>("pam_start");
  if (start_fails_with != PAM_SUCCESS) {
    *handle = nullptr;
    return start_fails_with;
  }
  const int r = next(service, user, conversation, handle);
  if (r == PAM_SUCCESS) ++live_handles;
  return r;
}

extern "C" int pam_end(pam_handle_t* handle, int status) {
  using Fn = int (*)(pam_handle_t*, int);
  static const Fn next = next_symbol<Fn>("pam_end");
  --live_handles;
  last_end_status = status;
  return next(handle, status);
}

extern "C" int pam_chauthtok(pam_handle_t* handle, int flags) {
  using Fn = int (*)(pam_handle_t*, int);
  static const Fn next = next_symbol<Fn>("pam_chauthtok");
  last_chauthtok_flags = flags;
  return next(handle, flags);
}

namespace {

constexpr const char* SERVICE = "qvesm-test";
constexpr int NETWORK = 3;

class PamAccounts : public testing::Test {
 protected:
  void SetUp() override {
    pam_sandbox::reset();
    live_handles = 0;
    last_end_status = -1;
    last_chauthtok_flags = -1;
    start_fails_with = PAM_SUCCESS;
  }
  // Whatever a test did, every handle it started has been ended.
  void TearDown() override { EXPECT_EQ(live_handles, 0); }
};

int logon(AcctSession& s, const char* user, const char* password) {
  return acct_logon(&s, user, nullptr, password, NETWORK, PLAT_LOGON_PROVIDER_DEFAULT);
}

TEST_F(PamAccounts, BothAttemptsOfOneSessionAuthenticateOnce) {
  AcctSession s(SERVICE);
  EXPECT_EQ(logon(s, "alice", "not-it"), 1326);
  EXPECT_EQ(acct_logon(&s, "alice", "qvtest", "not-it", NETWORK, PLAT_LOGON_PROVIDER_WINNT50), 1326);
  EXPECT_EQ(pam_sandbox::auth_count("alice"), 1);
  // Another password is another question, on the same handle.
  EXPECT_EQ(logon(s, "alice", "alice-secret"), 0);
  EXPECT_EQ(pam_sandbox::auth_count("alice"), 2);
  // A closed session starts afresh.
  acct_session_close(&s);
  EXPECT_EQ(live_handles, 0);
  EXPECT_EQ(logon(s, "alice", "not-it"), 1326);
  EXPECT_EQ(pam_sandbox::auth_count("alice"), 3);
}

TEST_F(PamAccounts, SessionOfAnotherUserStartsItsOwnHandle) {
  AcctSession s(SERVICE);
  EXPECT_EQ(logon(s, "alice", "alice-secret"), 0);
  EXPECT_EQ(logon(s, "fixed", "alice-secret"), 1326);
  EXPECT_EQ(logon(s, "fixed", "fixed-secret"), 0);
  EXPECT_EQ(pam_sandbox::auth_count("alice"), 1);
  EXPECT_EQ(pam_sandbox::auth_count("fixed"), 2);
}

TEST_F(PamAccounts, OneHandlePerSessionEndedWithTheLastResult) {
  {
    AcctSession s(SERVICE);
    EXPECT_EQ(logon(s, "alice", "not-it"), 1326);
    EXPECT_EQ(logon(s, "alice", "not-it"), 1326);
    char domain[64];
    EXPECT_EQ(acct_lookup(&s, "alice", domain, sizeof domain), 0);
    EXPECT_EQ(logon(s, "alice", "alice-secret"), 0);
    EXPECT_EQ(live_handles, 1);
    EXPECT_EQ(acct_change_password(&s, nullptr, "alice", "alice-secret", "alice-next"), 0);
    EXPECT_EQ(live_handles, 1);
    EXPECT_EQ(logon(s, "fixed", "fixed-secret"), 0);  // another user: the first handle ends
    EXPECT_EQ(live_handles, 1);
    EXPECT_EQ(last_end_status, PAM_SUCCESS);
    EXPECT_EQ(acct_change_password(&s, nullptr, "fixed", "fixed-secret", "x"), 2245);
  }  // the destructor ends the second
  EXPECT_EQ(live_handles, 0);
  EXPECT_EQ(last_end_status, PAM_AUTHTOK_ERR);

  AcctSession s(SERVICE);
  EXPECT_EQ(logon(s, "expired", "expired-old"), 1907);
  acct_session_close(&s);
  EXPECT_EQ(last_end_status, PAM_NEW_AUTHTOK_REQD);
  EXPECT_EQ(logon(s, "alice", "wrong"), 1326);
  acct_session_close(&s);
  EXPECT_EQ(last_end_status, PAM_AUTH_ERR);
  acct_session_close(&s);  // closing twice ends nothing twice
  EXPECT_EQ(live_handles, 0);
}

bool holds(const AcctSession& s, const std::string& text) {
  const auto* begin = reinterpret_cast<const char*>(s.opaque);
  return std::search(begin, begin + sizeof s.opaque, text.begin(), text.end()) !=
         begin + sizeof s.opaque;
}

TEST_F(PamAccounts, ClosingWipesWhatTheSessionKept) {
  AcctSession s(SERVICE);
  EXPECT_EQ(logon(s, "alice", "alice-secret"), 0);
  EXPECT_EQ(live_handles, 1);
  // The session keeps the user and the password to answer the second attempt.
  EXPECT_TRUE(holds(s, "alice-secret"));
  EXPECT_TRUE(holds(s, "alice"));
  acct_session_close(&s);
  EXPECT_EQ(live_handles, 0);
  // Handle, copies and the answers' pointers: every byte of the state is gone.
  for (std::size_t i = 0; i < sizeof s.opaque; ++i) EXPECT_EQ(s.opaque[i], 0) << "byte " << i;
}

TEST_F(PamAccounts, EmptyPasswordIsRefusedWithoutAskingTheStack) {
  // pam_matrix itself would accept "blank" with an empty password.
  AcctSession s(SERVICE);
  EXPECT_EQ(logon(s, "blank", ""), 1326);
  EXPECT_EQ(pam_sandbox::auth_count("blank"), 0);
}

TEST_F(PamAccounts, LogonResults) {
  struct Case {
    const char* service;
    const char* user;
    const char* password;
    int error;
  } cases[] = {
      {SERVICE, "alice", "alice-secret", 0},
      {SERVICE, "alice", "alice-secreT", 1326},     // PAM_AUTH_ERR
      {SERVICE, "nobody", "whatever", 1317},        // PAM_USER_UNKNOWN
      {SERVICE, "ghost", "whatever", 1317},         // PAM_USER_UNKNOWN from a module
      {SERVICE, "expired", "expired-old", 1907},    // PAM_NEW_AUTHTOK_REQD
      {SERVICE, "expired", "expired-bad", 1326},    // expired, but the password is wrong
      {SERVICE, "refused", "refused-secret", 1327}, // PAM_PERM_DENIED
      // The conversation leaves an echoed prompt unanswered; pam_matrix
      // reports that as PAM_AUTHINFO_UNAVAIL.
      {"echo-prompt", "echo", "echo-secret", 1311},
      {"no-such-service", "alice", "alice-secret", 1326},  // the sandbox's "other" denies
  };
  for (const Case& c : cases) {
    AcctSession s(c.service);
    EXPECT_EQ(logon(s, c.user, c.password), c.error) << c.service << " " << c.user;
  }
}

TEST_F(PamAccounts, ChangeOnTheHandleThatFoundThePasswordExpired) {
  AcctSession s(SERVICE);
  ASSERT_EQ(logon(s, "expired", "expired-old"), 1907);
  EXPECT_EQ(acct_change_password(&s, "qvtest", "expired", "expired-old", "expired-new"), 0);
  EXPECT_EQ(last_chauthtok_flags, PAM_CHANGE_EXPIRED_AUTHTOK);
  EXPECT_EQ(pam_sandbox::stored_password("expired"), "expired-new");
  acct_session_close(&s);
  // The change ended the expiry; the new password signs on.
  EXPECT_EQ(logon(s, "expired", "expired-new"), 0);
  EXPECT_EQ(pam_sandbox::auth_count("expired"), 2);
}

TEST_F(PamAccounts, ValidPasswordIsChangedWithoutTheExpiredFlag) {
  AcctSession s(SERVICE);
  ASSERT_EQ(logon(s, "alice", "alice-secret"), 0);
  EXPECT_EQ(acct_change_password(&s, nullptr, "alice", "alice-secret", "alice-next"), 0);
  EXPECT_EQ(last_chauthtok_flags, 0);
  EXPECT_EQ(pam_sandbox::stored_password("alice"), "alice-next");
}

TEST_F(PamAccounts, ChangeResults) {
  struct Case {
    const char* user;
    const char* old_password;
    int error;
  } cases[] = {
      {"alice", "alice-secret", 0},
      {"alice", "not-it", 1323},         // PAM_AUTH_ERR: wrong old password
      {"fixed", "fixed-secret", 2245},   // PAM_AUTHTOK_ERR
      {"maxtries", "maxtries-secret", 2245},  // PAM_MAXTRIES: new passwords kept failing
      // The system failed, not the new password: the unrecognised-error row
      // of the change table, never "requirements not satisfied".
      {"system-err", "system-err-secret", 1359},    // PAM_SYSTEM_ERR: ERROR_INTERNAL_ERROR
      {"abort-err", "abort-err-secret", 1359},      // PAM_ABORT
      {"conv-err", "conv-err-secret", 1359},        // PAM_CONV_ERR
      {"service-err", "service-err-secret", 1359},  // PAM_SERVICE_ERR: any other result
      {"buf-err", "buf-err-secret", 8},             // PAM_BUF_ERR: ERROR_NOT_ENOUGH_MEMORY
  };
  for (const Case& c : cases) {
    pam_sandbox::reset();
    AcctSession s(SERVICE);
    EXPECT_EQ(acct_change_password(&s, nullptr, c.user, c.old_password, "brand-new"), c.error)
        << c.user << " " << c.old_password;
    EXPECT_EQ(pam_sandbox::stored_password(c.user) == "brand-new", c.error == 0) << c.user;
  }
}

TEST_F(PamAccounts, FailedStartIsASystemError) {
  struct Case {
    int start_result;
    int logon_error;
    int change_error;
  } cases[] = {
      {PAM_SYSTEM_ERR, 1326, 1359},
      {PAM_ABORT, 1326, 1359},
      {PAM_BUF_ERR, 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start_result);
    start_fails_with = c.start_result;
    AcctSession s(SERVICE);
    EXPECT_EQ(logon(s, "alice", "alice-secret"), c.logon_error);
    EXPECT_EQ(acct_change_password(&s, nullptr, "alice", "alice-secret", "brand-new"),
              c.change_error);
    EXPECT_EQ(live_handles, 0);
    EXPECT_EQ(pam_sandbox::stored_password("alice"), "alice-secret");
  }
}

TEST_F(PamAccounts, LookupNamesTheRealmOrTheHost) {
  struct Case {
    const char* user;
    int error;
    std::string domain;
  } cases[] = {
      {"alice", 0, "qvtest"},  // the sandbox's host is qvtest.sandbox.example
      {"carol@corp.example", 0, "corp.example"},
      {"nobody", 1332, "untouched"},  // ERROR_NONE_MAPPED
  };
  ASSERT_EQ(pam_sandbox::short_host_name(), "qvtest");
  for (const Case& c : cases) {
    AcctSession s(SERVICE);
    char domain[64] = "untouched";
    EXPECT_EQ(acct_lookup(&s, c.user, domain, sizeof domain), c.error) << c.user;
    EXPECT_EQ(domain, c.domain) << c.user;
  }
}

TEST_F(PamAccounts, LookupCutsTheDomainToItsBuffer) {
  AcctSession s(SERVICE);
  char domain[5] = "xxxx";
  EXPECT_EQ(acct_lookup(&s, "carol@corp.example", domain, sizeof domain), 0);
  EXPECT_STREQ(domain, "corp");
}

}  // namespace
