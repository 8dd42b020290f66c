// SPDX-License-Identifier: Apache-2.0
// Verification through the operating system: the two logon attempts, the
// lookup between them and the codes every refusal maps to.
#include "fake_host.h"

#include "platform/accounts.h"

using acct_double::Op;

namespace {

// Checks what each account call is given during a sign-on, the order of the calls and the codes
// that result. The first logon uses the configured domain and logon type, and success ends the
// matter there. A refusal leads to one lookup of the user's domain and, if that finds one, to a
// network logon in it, whose result alone decides the codes. If the lookup fails there is no
// second logon and the host's codes stay as they were.
TEST_F(RequestTest, FirstAttemptUsesDefaultDomainAndConfiguredLogonType) {
  req_settings().default_domain = "CORP";
  req_settings().logon_type = PLAT_LOGON_INTERACTIVE;
  acct_double::script_logon({0});
  make_request({"alice", "secret", "", ""});
  run();
  EXPECT_TRUE(CodesAre(codes(), 0, 0, 0));
  const auto logons = acct_double::calls_of(Op::logon);
  ASSERT_EQ(logons.size(), 1u);
  EXPECT_TRUE(logons[0].has_domain);
  EXPECT_EQ(logons[0].domain, "CORP");
  EXPECT_EQ(logons[0].logon_type, PLAT_LOGON_INTERACTIVE);
  EXPECT_EQ(logons[0].provider, PLAT_LOGON_PROVIDER_DEFAULT);
  EXPECT_TRUE(acct_double::calls_of(Op::lookup).empty());
}

TEST_F(RequestTest, DefaultDomainIsTheLocalMachineWhenNoneIsConfigured) {
  acct_double::script_logon({0});
  make_request({"alice", "secret", "", ""});
  run();
  ASSERT_EQ(acct_double::calls_of(Op::logon).size(), 1u);
  // With nothing configured the domain is ".", and the logon type falls back to a network logon.
  EXPECT_EQ(acct_double::calls_of(Op::logon)[0].domain, ".");
  EXPECT_EQ(acct_double::calls_of(Op::logon)[0].logon_type, PLAT_LOGON_NETWORK);
}

TEST_F(RequestTest, UserWithAtSignGetsNoDomainOnTheFirstAttempt) {
  // Configured so that the test can tell the difference: the name carries its own domain after the
  // at sign, so CORP must not be passed along, and the name itself goes through unsplit.
  req_settings().default_domain = "CORP";
  acct_double::script_logon({0});
  make_request({"alice@corp.example", "secret", "", ""});
  run();
  EXPECT_TRUE(CodesAre(codes(), 0, 0, 0));
  ASSERT_EQ(acct_double::calls_of(Op::logon).size(), 1u);
  EXPECT_FALSE(acct_double::calls_of(Op::logon)[0].has_domain);
  EXPECT_EQ(acct_double::calls_of(Op::logon)[0].user, "alice@corp.example");
}

TEST_F(RequestTest, SecondAttemptIsANetworkLogonInTheLookedUpDomain) {
  req_settings().default_domain = "CORP";
  // Set to interactive to show that the second attempt does not follow the setting; it is a
  // network logon regardless.
  req_settings().logon_type = PLAT_LOGON_INTERACTIVE;
  acct_double::script_logon({1326, 0});
  acct_double::script_lookup(0, "OTHER");
  make_request({"alice", "secret", "", ""});
  run();
  EXPECT_TRUE(CodesAre(codes(), 0, 0, 0));
  // The full list keeps logon, lookup and logon in the order they were made, which the lists
  // filtered by operation could not show.
  const auto& all = acct_double::calls();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].op, Op::logon);
  EXPECT_EQ(all[1].op, Op::lookup);
  EXPECT_EQ(all[1].user, "alice");
  EXPECT_EQ(all[2].op, Op::logon);
  EXPECT_TRUE(all[2].has_domain);
  EXPECT_EQ(all[2].domain, "OTHER");
  EXPECT_EQ(all[2].password, "secret");
  EXPECT_EQ(all[2].logon_type, PLAT_LOGON_NETWORK);
  EXPECT_EQ(all[2].provider, PLAT_LOGON_PROVIDER_WINNT50);
  EXPECT_TRUE(host().log.empty());
}

TEST_F(RequestTest, FailedLookupLeavesTheHostsCodesAndLogsNothing) {
  acct_double::script_logon({1326});
  acct_double::script_lookup(1332);
  // A new password is supplied on purpose: after a refused logon and a failed lookup it must not
  // lead to a change.
  make_request({"nobody", "secret", "new-secret", ""});
  run();
  EXPECT_TRUE(CodesAre(codes(), HOST_CODES.rc, HOST_CODES.esm_rc, HOST_CODES.reason));
  EXPECT_TRUE(host().log.empty());
  EXPECT_EQ(acct_double::calls_of(Op::logon).size(), 1u);
  EXPECT_TRUE(acct_double::calls_of(Op::change).empty());
}

// One row pairs the error of the second logon with the three codes it must produce.
struct RefusalCase {
  int error;
  unsigned rc, esm_rc, reason;
};

class RefusalTest : public RequestTest, public ::testing::WithParamInterface<RefusalCase> {};

// The first attempt's error does not count: only the second one is mapped.
TEST_P(RefusalTest, SecondAttemptErrorMapsToCodes) {
  const RefusalCase& c = GetParam();
  // 1311 has a mapping of its own, 8/92/0. If the first error were the one mapped, every row but
  // the one for 1311 would fail.
  acct_double::script_logon({1311, c.error});
  acct_double::script_lookup(0, "HOST");
  make_request({"alice", "secret", "", ""});
  run();
  EXPECT_TRUE(CodesAre(codes(), c.rc, c.esm_rc, c.reason));
  EXPECT_TRUE(host().log.empty());
  EXPECT_TRUE(acct_double::calls_of(Op::change).empty());
  EXPECT_EQ(acct_double::calls_of(Op::lookup).size(), 1u);
}

// The request has no new password, so 1330 and 1907 end at 8/12/0 here instead of leading to a
// change. Logon hours differ from the other restrictions only in the reason, 4. The last three
// rows show errors that get the same 8/8/0 as a wrong password.
INSTANTIATE_TEST_SUITE_P(
    EveryRow, RefusalTest,
    ::testing::Values(RefusalCase{1311, 8, 92, 0},  // no logon servers
                      RefusalCase{1315, 8, 28, 0},  // invalid account name
                      RefusalCase{1317, 8, 28, 0},  // no such user
                      RefusalCase{1331, 8, 28, 0},  // account disabled
                      RefusalCase{1327, 8, 48, 0},  // account restriction
                      RefusalCase{1329, 8, 48, 0},  // invalid workstation
                      RefusalCase{1328, 8, 48, 4},  // logon hours
                      RefusalCase{1330, 8, 12, 0},  // password expired, no new one
                      RefusalCase{1907, 8, 12, 0},  // password must change, no new one
                      RefusalCase{1326, 8, 8, 0},   // wrong password
                      RefusalCase{1909, 8, 8, 0},   // locked out
                      RefusalCase{1793, 8, 8, 0},   // account expired
                      RefusalCase{5, 8, 8, 0}, RefusalCase{-1, 8, 8, 0},
                      RefusalCase{1312, 8, 8, 0}),
    [](const ::testing::TestParamInfo<RefusalCase>& p) {
      // Names may not contain a minus sign, so -1 becomes error_0. There is no index to tell rows
      // apart: a repeated error or a second negative one would give a duplicate name, which
      // GoogleTest rejects.
      return "error_" + std::to_string(p.param.error < 0 ? 0 : p.param.error);
    });

}  // namespace
