// SPDX-License-Identifier: Apache-2.0
// The built DLL, loaded by the reference host under Wine, through the
// Windows account calls. Wine accepts every logon and refuses every password
// change with NERR_UserNotFound, which is what these tests can show: a
// sign-on succeeds, and a change is attempted against the domain the lookup
// names (or "." when there is none) and its refusal is logged.
#include "loaded_module.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>

namespace {

using qvhost::Codes;

std::string current_user() {
  char name[256] = {};
  DWORD size = sizeof name;
  return GetUserNameA(name, &size) ? name : "";
}

std::string machine_name() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  return GetComputerNameA(name, &size) ? name : "";
}

class WindowsModule : public LoadedModule {
 protected:
  void SetUp() override { start("wintest", {}); }
};

TEST_F(WindowsModule, WineAcceptsTheLogon) {
  EXPECT_EQ(sign_on("someone", "anything"), (Codes{0, 0, 0}));
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(WindowsModule, RefusedChangeNamesTheLookedUpDomainOrTheDot) {
  const std::string me = current_user();
  const std::string machine = machine_name();
  ASSERT_FALSE(me.empty());
  struct Case {
    std::string user, domain;
  } cases[] = {{me, machine}, {"no-such-user-qv", "."}};
  for (const Case& c : cases) {
    log_.clear();
    EXPECT_EQ(sign_on(c.user, "old-pw", "new-pw"), (Codes{8, 16, 0})) << c.user;
    const std::string message = "Password change for \"" + c.user + "\" in domain \"" + c.domain +
                                "\" failed: (2221) internal error";
    EXPECT_TRUE(log_.contains(1001, 0, message))
        << (log_.entries().empty() ? "nothing logged" : log_.entries()[0].text);
  }
}

}  // namespace
