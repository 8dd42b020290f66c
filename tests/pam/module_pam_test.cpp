// SPDX-License-Identifier: Apache-2.0
// The built module, loaded by the reference host, signing users on through a
// real PAM stack: every outcome a host sees from a sign-on, and the password
// change with and without an expired password.
#include "loaded_module.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using qvhost::Codes;

constexpr Codes OK{0, 0, 0};
constexpr Codes CHANGED{0, 0, 4};
constexpr Codes WRONG{8, 8, 0};
constexpr Codes NO_USER{8, 28, 0};
constexpr Codes RESTRICTED{8, 48, 0};
constexpr Codes EXPIRED{8, 12, 0};
constexpr Codes CHANGE_REFUSED{8, 16, 0};
constexpr Codes NO_SERVER{8, 92, 0};
constexpr Codes UNDECIDED{};

class PamModule : public LoadedModule {
 protected:
  void SetUp() override {
    pam_sandbox::reset();
    start("qvesm-test");
  }

  // A host whose configuration points the module at service.
  void start(const std::string& service) {
    const std::string ini =
        pam_sandbox::write_file("qvesm.ini", "[Operation]\nPamService = " + service + "\n");
    LoadedModule::start("pamtest", ini);
  }
};

TEST_F(PamModule, SignOnOutcomes) {
  struct Case {
    const char* user;
    const char* password;
    Codes codes;
  } cases[] = {
      {"alice", "alice-secret", OK},
      {"alice", "Alice-secret", WRONG},
      {"carol@corp.example", "carol-secret", OK},
      {"ghost", "anything", NO_USER},             // known to the system, not to PAM
      {"refused", "refused-secret", RESTRICTED},  // not allowed to use the service
      {"expired", "expired-old", EXPIRED},
      {"expired", "expired-bad", WRONG},
      {"blank", "", WRONG},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign_on(c.user, c.password), c.codes) << c.user << " / " << c.password;
  }
  // Ordinary refusals are no news for the log.
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(PamModule, UnknownAccountLeavesTheHostsCodesAndLogsNothing) {
  EXPECT_EQ(sign_on("nobody", "whatever"), UNDECIDED);
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(PamModule, BadSignOnIsCountedOnce) {
  // Both attempts of the request are answered by one authentication, so a
  // lockout module would count one failure, not two.
  EXPECT_EQ(sign_on("alice", "not-it"), WRONG);
  EXPECT_EQ(pam_sandbox::auth_count("alice"), 1);
  EXPECT_EQ(sign_on("expired", "expired-old"), EXPIRED);
  EXPECT_EQ(pam_sandbox::auth_count("expired"), 1);
}

TEST_F(PamModule, ExpiredPasswordIsChanged) {
  EXPECT_EQ(sign_on("expired", "expired-old", "expired-new"), CHANGED);
  EXPECT_EQ(pam_sandbox::stored_password("expired"), "expired-new");
  EXPECT_EQ(pam_sandbox::auth_count("expired"), 1);
  EXPECT_TRUE(log_.entries().empty());
  // The new password works, and the old one no longer does.
  EXPECT_EQ(sign_on("expired", "expired-new"), OK);
  EXPECT_EQ(sign_on("expired", "expired-old"), WRONG);
}

TEST_F(PamModule, ValidPasswordWithANewOneIsChanged) {
  EXPECT_EQ(sign_on("alice", "alice-secret", "alice-next"), CHANGED);
  EXPECT_EQ(sign_on("alice", "alice-next"), OK);
  EXPECT_EQ(sign_on("alice", "alice-secret"), WRONG);
}

TEST_F(PamModule, WrongPasswordWithANewOneChangesNothing) {
  EXPECT_EQ(sign_on("alice", "not-it", "alice-next"), WRONG);
  EXPECT_EQ(pam_sandbox::stored_password("alice"), "alice-secret");
}

TEST_F(PamModule, RefusedChangeIsLoggedWithItsReason) {
  struct Case {
    const char* user;
    const char* password;
    const char* message;
  } cases[] = {
      // The domain is the host's short name, or the realm of a user@realm.
      {"fixed", "fixed-secret",
       "Password change for \"fixed\" in domain \"qvtest\" failed: (2245) password requirements "
       "not satisfied"},
      {"carol@corp.example", "carol-secret",
       "Password change for \"carol@corp.example\" in domain \"corp.example\" failed: (2245) "
       "password requirements not satisfied"},
      // A stack that fails in itself is no fault of the new password.
      {"system-err", "system-err-secret",
       "Password change for \"system-err\" in domain \"qvtest\" failed: (1359) unrecognized "
       "error"},
      {"conv-err", "conv-err-secret",
       "Password change for \"conv-err\" in domain \"qvtest\" failed: (1359) unrecognized "
       "error"},
      {"buf-err", "buf-err-secret",
       "Password change for \"buf-err\" in domain \"qvtest\" failed: (8) unrecognized error"},
  };
  for (const Case& c : cases) {
    log_.clear();
    EXPECT_EQ(sign_on(c.user, c.password, "something-else"), CHANGE_REFUSED) << c.user;
    ASSERT_EQ(log_.entries().size(), 1u) << c.user;
    EXPECT_TRUE(log_.contains(1001, 0, c.message)) << log_.entries()[0].text;
    // The old password still stands.
    EXPECT_EQ(pam_sandbox::stored_password(c.user), c.password);
    EXPECT_EQ(sign_on(c.user, c.password), OK);
  }
}

TEST_F(PamModule, ConfiguredServiceIsTheStackAsked) {
  // "echo" may use only the echo-prompt service, which asks for the password
  // with an echoed prompt; the module answers password prompts only, and
  // pam_matrix reports the missing answer as PAM_AUTHINFO_UNAVAIL.
  EXPECT_EQ(sign_on("echo", "echo-secret"), RESTRICTED);
  start("echo-prompt");
  EXPECT_EQ(sign_on("echo", "echo-secret"), NO_SERVER);
  start("qvesm-test");
  EXPECT_EQ(sign_on("alice", "alice-secret"), OK);
}

}  // namespace
