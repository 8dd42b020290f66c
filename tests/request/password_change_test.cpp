// SPDX-License-Identifier: Apache-2.0
// Password change after a sign-on and for an expired password: the domain it
// is made in, its codes, and the message a refusal leaves.
#include "fake_host.h"

#include <cstdio>

using acct_double::Op;

namespace {

// Sends sign-on requests that carry a new password through the request entry against a scripted
// account layer, then checks the codes, the change call the layer received and the log. A test
// scripts the results it needs for logon, lookup and change before it calls run(), because those
// calls are made during the run. The lookup supplies the domain the change is made in, and the old
// password goes along with the new one. Where the codes are checked, a change that succeeds leaves
// 0/0/4, and a refused one leaves 8/16/0 with one log entry.
TEST_F(RequestTest, ValidOldPasswordWithNewOneIsChanged) {
  acct_double::script_logon({0});
  acct_double::script_lookup(0, "HOST");
  acct_double::script_change(0);
  make_request({"alice", "old-secret", "new-secret", ""});
  run();
  EXPECT_TRUE(CodesAre(codes(), 0, 0, 4));
  const auto changes = acct_double::calls_of(Op::change);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].user, "alice");
  EXPECT_TRUE(changes[0].has_domain);
  EXPECT_EQ(changes[0].domain, "HOST");
  EXPECT_EQ(changes[0].password, "old-secret");
  EXPECT_EQ(changes[0].new_password, "new-secret");
  EXPECT_TRUE(host().log.empty());
}

TEST_F(RequestTest, ExpiredPasswordIsChangedInTheDomainAlreadyFound) {
  for (int expired : {1330, 1907}) {
    SCOPED_TRACE(expired);
    acct_double::reset();
    // The refused first logon leads to the lookup. The second logon, made in the domain found, is
    // the one that reports the expired password.
    acct_double::script_logon({1326, expired});
    acct_double::script_lookup(0, "REALM");
    acct_double::script_change(0);
    make_request({"alice", "old-secret", "new-secret", ""});
    run();
    EXPECT_TRUE(CodesAre(codes(), 0, 0, 4));
    // The change reuses the domain found between the two logons. A second lookup here would mean
    // it was searched for again.
    EXPECT_EQ(acct_double::calls_of(Op::lookup).size(), 1u);
    const auto changes = acct_double::calls_of(Op::change);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].domain, "REALM");
    EXPECT_EQ(changes[0].password, "old-secret");
    EXPECT_EQ(changes[0].new_password, "new-secret");
    EXPECT_TRUE(host().log.empty());
  }
}

TEST_F(RequestTest, UnknownDomainChangesAgainstTheLocalMachine) {
  req_settings().default_domain = "CORP";
  acct_double::script_logon({0});
  // The logon has already succeeded, so this lookup serves the change alone. When it fails, the
  // change still goes ahead with ".", not with the configured CORP. After a refused logon, by
  // contrast, a failed lookup ends the request.
  acct_double::script_lookup(1332);
  acct_double::script_change(2245);
  make_request({"alice", "old-secret", "new", ""});
  run();
  EXPECT_TRUE(CodesAre(codes(), 8, 16, 0));
  const auto changes = acct_double::calls_of(Op::change);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].domain, ".");
  ASSERT_EQ(host().log.size(), 1u);
  EXPECT_EQ(host().log[0].text,
            "Password change for \"alice\" in domain \".\" failed: (2245) password requirements "
            "not satisfied");
}

// One row pairs the result of the change call with the words expected after the number in the log
// text.
struct ChangeCase {
  int result;
  const char* text;
};

class ChangeRefusalTest : public RequestTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeRefusalTest, RefusalIsLoggedAsInformation) {
  const ChangeCase& c = GetParam();
  acct_double::script_logon({0});
  acct_double::script_lookup(0, "HOST");
  acct_double::script_change(c.result);
  make_request({"bob", "old-secret", "new-secret", ""});
  run();
  EXPECT_TRUE(CodesAre(codes(), 8, 16, 0));
  ASSERT_EQ(host().log.size(), 1u);
  EXPECT_EQ(host().log[0].number, 1001);
  // A refused change is logged with severity 0, unlike the 1021 entries for a null request or a
  // missing service, which carry 8.
  EXPECT_EQ(host().log[0].severity, 0);
  // Built from the row, so number and words are checked together. For {5, "access denied"} it
  // reads: Password change for "bob" in domain "HOST" failed: (5) access denied. That is 68
  // characters, and the logged length has to match without counting a terminator.
  const std::string expected = "Password change for \"bob\" in domain \"HOST\" failed: (" +
                               std::to_string(c.result) + ") " + c.text;
  EXPECT_EQ(host().log[0].text, expected);
  EXPECT_EQ(host().log[0].length, static_cast<long>(expected.size()));
}

// The last three rows cover results without words of their own: 2702 lies just below the run 2703
// to 2705, 1326 has a meaning for a logon but none here, and -7 is negative.
INSTANTIATE_TEST_SUITE_P(
    EveryRow, ChangeRefusalTest,
    ::testing::Values(ChangeCase{5, "access denied"}, ChangeCase{86, "internal error"},
                      ChangeCase{1323, "wrong old password"},
                      ChangeCase{1324, "password contains invalid characters"},
                      ChangeCase{1325, "password requirements not satisfied"},
                      ChangeCase{1327, "user's password cannot be changed at this time"},
                      ChangeCase{1351, "cannot access domain information"},
                      ChangeCase{2221, "internal error"}, ChangeCase{2226, "invalid domain"},
                      ChangeCase{2243, "user's password cannot be changed"},
                      ChangeCase{2244, "password requirements not satisfied"},
                      ChangeCase{2245, "password requirements not satisfied"},
                      ChangeCase{2246, "user's password cannot be changed yet"},
                      ChangeCase{2351, "invalid domain"},
                      ChangeCase{2703, "password requirements not satisfied"},
                      ChangeCase{2704, "password requirements not satisfied"},
                      ChangeCase{2705, "password requirements not satisfied"},
                      ChangeCase{1326, "unrecognized error"},
                      ChangeCase{2702, "unrecognized error"},
                      ChangeCase{-7, "unrecognized error"}),
    [](const ::testing::TestParamInfo<ChangeCase>& p) {
      // GoogleTest accepts only letters, digits and underscores in these names, so a minus sign
      // cannot appear and a negative result is written as 0. The index keeps names unique: the row
      // for -7 becomes result_0_19.
      return "result_" + std::to_string(p.param.result < 0 ? 0 : p.param.result) + "_" +
             std::to_string(p.index);
    });

TEST_F(RequestTest, RefusedExpiredChangeEndsTheRequestWithItsMessage) {
  acct_double::script_logon({1326, 1907});
  acct_double::script_lookup(0, "REALM");
  acct_double::script_change(1323);
  make_request({"alice", "old-secret", "new-secret", ""});
  run();
  // These are the codes of the refused change, not the 8/12/0 that an expired password gets when
  // no new one is supplied.
  EXPECT_TRUE(CodesAre(codes(), 8, 16, 0));
  ASSERT_EQ(host().log.size(), 1u);
  EXPECT_EQ(host().log[0].number, 1001);
  EXPECT_EQ(host().log[0].text,
            "Password change for \"alice\" in domain \"REALM\" failed: (1323) wrong old password");
}

TEST_F(RequestTest, LongRefusalMessageIsCutAt119Characters) {
  const std::string user(63, 'u');
  const std::string domain(63, 'd');
  acct_double::script_logon({0});
  acct_double::script_lookup(0, domain);
  acct_double::script_change(2245);
  make_request({user, "old-secret", "new-secret", ""});
  run();
  ASSERT_EQ(host().log.size(), 1u);
  char full[400];
  // The uncut text has 212 characters: 96 up to the domain's opening quote, 65 for the quoted
  // domain and 51 for the rest. Cut at 119 it keeps that quote and 22 of the 63 letters, so the
  // result number and its words are lost.
  std::snprintf(full, sizeof full, "Password change for \"%s\" in domain \"%s\" failed: (%d) %s",
                user.c_str(), domain.c_str(), 2245, "password requirements not satisfied");
  EXPECT_EQ(host().log[0].text, std::string(full, 119));
  EXPECT_EQ(host().log[0].length, 119);
}

TEST_F(RequestTest, NoNewPasswordMeansNoChange) {
  acct_double::script_logon({0});
  make_request({"alice", "secret", "", ""});
  run();
  EXPECT_TRUE(CodesAre(codes(), 0, 0, 0));
  EXPECT_TRUE(acct_double::calls_of(Op::change).empty());
  // Without a new password a successful logon needs no domain, so the lookup is skipped along with
  // the change.
  EXPECT_TRUE(acct_double::calls_of(Op::lookup).empty());
}

}  // namespace
