// SPDX-License-Identifier: Apache-2.0
// The Windows account layer under Wine. Wine accepts every logon and knows
// only a few accounts, so what these tests can honestly show is the shape of
// the calls: the layer reports what the Windows functions report (checked
// against calling them directly with the same arguments), copies the domain
// the lookup names into the caller's buffer, and refuses texts that do not
// fit its wide buffers before calling anything.
#include "platform/accounts.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <lm.h>

#include <string>

namespace {

constexpr int NETWORK = 3;

std::string current_user() {
  char name[256] = {};
  DWORD size = sizeof name;
  return GetUserNameA(name, &size) ? name : "";
}

// LookupAccountNameA called directly: 0 and the domain, or the error.
int direct_lookup(const char* user, std::string* domain) {
  BYTE sid[64];
  DWORD sid_size = sizeof sid;
  char name[64] = {};
  DWORD name_size = sizeof name;
  SID_NAME_USE use;
  if (!LookupAccountNameA(nullptr, user, sid, &sid_size, name, &name_size, &use))
    return static_cast<int>(GetLastError());
  *domain = name;
  return 0;
}

TEST(WindowsAccounts, LookupReportsWhatWindowsReports) {
  const std::string me = current_user();
  ASSERT_FALSE(me.empty());
  for (const std::string& user : {me, std::string("SYSTEM"), std::string("no-such-user-qv")}) {
    std::string expected_domain = "untouched";
    const int expected = direct_lookup(user.c_str(), &expected_domain);
    AcctSession s;
    char domain[64] = "untouched";
    EXPECT_EQ(acct_lookup(&s, user.c_str(), domain, sizeof domain), expected) << user;
    EXPECT_EQ(domain, expected_domain) << user;
  }
}

TEST(WindowsAccounts, LookupOfAnUnknownAccountFails) {
  AcctSession s;
  char domain[64] = "untouched";
  EXPECT_EQ(acct_lookup(&s, "no-such-user-qv", domain, sizeof domain), 1332);  // ERROR_NONE_MAPPED
  EXPECT_STREQ(domain, "untouched");
}

TEST(WindowsAccounts, LookupOfTheCurrentUserNamesItsMachine) {
  char machine[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof machine;
  ASSERT_TRUE(GetComputerNameA(machine, &size));
  AcctSession s;
  char domain[64] = {};
  ASSERT_EQ(acct_lookup(&s, current_user().c_str(), domain, sizeof domain), 0);
  EXPECT_STREQ(domain, machine);
  // A small buffer gets the start of the name, still terminated.
  char small[3] = "xx";
  ASSERT_EQ(acct_lookup(&s, current_user().c_str(), small, sizeof small), 0);
  EXPECT_EQ(std::string(small), std::string(machine).substr(0, 2));
}

TEST(WindowsAccounts, LogonReportsWhatWindowsReports) {
  struct Case {
    const char* user;
    const char* domain;
    int type, provider;
  } cases[] = {
      {"someone", ".", NETWORK, PLAT_LOGON_PROVIDER_DEFAULT},
      {"someone@realm.example", nullptr, 2, PLAT_LOGON_PROVIDER_DEFAULT},
      {"someone", "REALM", NETWORK, PLAT_LOGON_PROVIDER_WINNT50},
  };
  for (const Case& c : cases) {
    HANDLE token = nullptr;
    int expected = 0;
    if (LogonUserA(c.user, c.domain, "pw", static_cast<DWORD>(c.type),
                   static_cast<DWORD>(c.provider), &token)) {
      CloseHandle(token);
    } else {
      expected = static_cast<int>(GetLastError());
    }
    AcctSession s;
    EXPECT_EQ(acct_logon(&s, c.user, c.domain, "pw", c.type, c.provider), expected) << c.user;
  }
}

TEST(WindowsAccounts, ChangeReportsWhatWindowsReports) {
  const std::string me = current_user();
  wchar_t wide_me[64] = {};
  ASSERT_GT(MultiByteToWideChar(CP_THREAD_ACP, 0, me.c_str(), -1, wide_me, 64), 0);
  struct Case {
    const char* domain;
    const wchar_t* wide_domain;
  } cases[] = {{nullptr, nullptr}, {".", L"."}, {"NOWHERE", L"NOWHERE"}};
  for (const Case& c : cases) {
    const int expected =
        static_cast<int>(NetUserChangePassword(c.wide_domain, wide_me, L"old-pw", L"new-pw"));
    AcctSession s;
    EXPECT_EQ(acct_change_password(&s, c.domain, me.c_str(), "old-pw", "new-pw"), expected)
        << (c.domain ? c.domain : "(none)");
  }
  // An empty domain is the local database, as no domain is.
  AcctSession s;
  EXPECT_EQ(acct_change_password(&s, "", me.c_str(), "old-pw", "new-pw"),
            static_cast<int>(NetUserChangePassword(nullptr, wide_me, L"old-pw", L"new-pw")));
}

TEST(WindowsAccounts, ChangeRefusesTextsTooLongForItsBuffers) {
  const std::string long_text(64, 'x');  // 64 characters and the NUL: 65 wide characters
  AcctSession s;
  EXPECT_EQ(acct_change_password(&s, nullptr, "someone", long_text.c_str(), "new"), 87);
  EXPECT_EQ(acct_change_password(&s, nullptr, "someone", "old", long_text.c_str()), 87);
  EXPECT_EQ(acct_change_password(&s, long_text.c_str(), "someone", "old", "new"), 87);
  EXPECT_EQ(acct_change_password(&s, nullptr, long_text.c_str(), "old", "new"), 87);
}

}  // namespace
