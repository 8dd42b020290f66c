// SPDX-License-Identifier: Apache-2.0
// Verification by passtoken through the request entry under the settings that
// tighten or extend it: one-time use, the bound on a stamp ahead, the versions
// accepted and the previous key; each refusal with its reason and log line.
#include "tests/passtoken/test_facility.h"
#include "passtoken_fixture.h"

#include "passtoken/tables/used_tokens.h"

#include <vector>

namespace pt_request {
namespace {

class TokenSettingsRequest : public PasstokenRequestTest {
 protected:
  void TearDown() override {
    pt_test_set_used_entries(0);
    PasstokenRequestTest::TearDown();
  }
  QvCodes sign_on(const char* user, const std::string& token, unsigned flags = REQF_PASSTOKEN) {
    make_request({user, "", "", ""}, 1, flags);
    data_.assign(token.begin(), token.end());
    qv_req_set_data(block.data(), data_.data());
    qv_req_set_data_length(block.data(), QV_PASSTOKEN_LENGTH);
    run();
    return codes();
  }
  // Opens the used-token record and lets the clock pass the second it was
  // made in, which the record refuses tokens of.
  void open_record() {
    ASSERT_EQ(pt_open_used_table(test_pt()), PT_INIT_OK);
    g_clock += 1;
  }
  bool logged(long severity, const std::string& text) {
    for (const auto& line : host().log)
      if (line.severity == severity && line.text == text) return true;
    return false;
  }
  std::vector<char> data_;
};

TEST_F(TokenSettingsRequest, OneTimeRefusesTheSecondUseWithItsOwnReasonAndLine) {
  test_pt().settings.one_time = true;
  open_record();
  const std::string token = token_for("alice", "STAFF");
  EXPECT_TRUE(CodesAre(sign_on("alice", token), 0, 0, 0));
  EXPECT_TRUE(host().log.empty());
  EXPECT_TRUE(CodesAre(sign_on("alice", token), 8, 104, 24));
  EXPECT_TRUE(logged(QV_SEV_ERROR, "Passtoken refused for alice: passtoken already used"));
  EXPECT_EQ(g_status, REQ_STATUS_TOKEN_USED);
  // After its life it is refused as expired, like any other.
  g_clock += 61;
  EXPECT_TRUE(CodesAre(sign_on("alice", token), 8, 104, 8));
}

TEST_F(TokenSettingsRequest, ARefusedTokenIsNotUsedUp) {
  test_pt().settings.one_time = true;
  open_record();
  const std::string mine = token_for("alice", "STAFF");
  // Presented for the wrong user it does not match; it stays good for alice.
  EXPECT_TRUE(CodesAre(sign_on("bob", mine), 8, 104, 16));
  EXPECT_TRUE(CodesAre(sign_on("alice", mine), 0, 0, 0));
  // Another user's token refused for the request's flags is not used up either.
  const std::string made_by_other = token_for("bob", "OPS", 1);
  test_pt().settings.mode = PT_MODE_ANY;
  EXPECT_TRUE(CodesAre(sign_on("bob", made_by_other, REQF_PASSTOKEN), 8, 104, 12));
  EXPECT_TRUE(CodesAre(sign_on("bob", made_by_other, REQF_PASSTOKEN_ANY), 0, 0, 0));
  EXPECT_TRUE(CodesAre(sign_on("bob", made_by_other, REQF_PASSTOKEN_ANY), 8, 104, 24));
}

TEST_F(TokenSettingsRequest, AFullRecordFailsClosedAndSaysSo) {
  test_pt().settings.one_time = true;
  pt_test_set_used_entries(2);
  open_record();
  // Two users, as a record of 2 gives each a share of 1.
  EXPECT_TRUE(CodesAre(sign_on("alice", token_for("alice", "A")), 0, 0, 0));
  EXPECT_TRUE(CodesAre(sign_on("bob", token_for("bob", "B")), 0, 0, 0));
  EXPECT_TRUE(CodesAre(sign_on("carol", token_for("carol", "C")), 8, 104, 32));
  EXPECT_EQ(g_status, REQ_STATUS_TOKEN_RECORD_FULL);
  EXPECT_TRUE(logged(QV_SEV_ERROR, "Passtoken refused for carol: the used-passtoken record is "
                                   "full of live passtokens"));
}

TEST_F(TokenSettingsRequest, ATokenOlderThanTheRecordIsRefusedWithItsOwnReasonAndLine) {
  test_pt().settings.one_time = true;
  const std::string older = token_for("alice", "STAFF");
  ASSERT_EQ(pt_open_used_table(test_pt()), PT_INIT_OK);
  EXPECT_TRUE(CodesAre(sign_on("alice", older), 8, 104, 36));
  EXPECT_EQ(g_status, REQ_STATUS_TOKEN_BEFORE_RECORD);
  EXPECT_TRUE(logged(QV_SEV_ERROR,
                     "Passtoken refused for alice: made before the used-passtoken record"));
  g_clock += 1;
  const std::string younger = token_for("alice", "STAFF");
  EXPECT_TRUE(CodesAre(sign_on("alice", younger), 0, 0, 0));
  EXPECT_TRUE(CodesAre(sign_on("alice", younger), 8, 104, 24));
}

TEST_F(TokenSettingsRequest, AUserPastHisShareIsRefusedWithItsOwnReasonAndOthersAreNot) {
  test_pt().settings.one_time = true;
  pt_test_set_used_entries(32);  // a share of 2
  open_record();
  const char* groups[] = {"A", "B", "C"};
  EXPECT_TRUE(CodesAre(sign_on("alice", token_for("alice", groups[0])), 0, 0, 0));
  EXPECT_TRUE(CodesAre(sign_on("alice", token_for("alice", groups[1])), 0, 0, 0));
  EXPECT_TRUE(CodesAre(sign_on("alice", token_for("alice", groups[2])), 8, 104, 40));
  EXPECT_EQ(g_status, REQ_STATUS_TOKEN_SHARE_FULL);
  EXPECT_TRUE(logged(QV_SEV_ERROR, "Passtoken refused for alice: the user's share of the "
                                   "used-passtoken record is full"));
  // Bob's tokens are untouched by alice's share; his own is as bounded.
  EXPECT_TRUE(CodesAre(sign_on("bob", token_for("bob", groups[0])), 0, 0, 0));
  EXPECT_TRUE(CodesAre(sign_on("bob", token_for("bob", groups[1])), 0, 0, 0));
  EXPECT_TRUE(CodesAre(sign_on("bob", token_for("bob", groups[2])), 8, 104, 40));
}

TEST_F(TokenSettingsRequest, MaxAheadRefusesAtItsEdgeWithReason28) {
  test_pt().settings.max_ahead = 600;
  const std::int64_t now = g_clock;
  g_clock = now + 600;
  const std::string at_edge = token_for("alice", "STAFF");
  g_clock = now + 601;
  const std::string beyond = token_for("alice", "STAFF");
  g_clock = now;
  EXPECT_TRUE(CodesAre(sign_on("alice", at_edge), 0, 0, 0));
  EXPECT_TRUE(CodesAre(sign_on("alice", beyond), 8, 104, 28));
}

TEST_F(TokenSettingsRequest, AVersionOneOnlyVerifierRefusesVersionTwoAsMalformed) {
  test_pt().settings.token_version = 2;
  const std::string v2 = token_for("alice", "STAFF");
  ASSERT_EQ(v2.substr(0, 5), "QV-2:");
  EXPECT_TRUE(CodesAre(sign_on("alice", v2), 0, 0, 0));
  test_pt().settings.accept_versions = PT_ACCEPT_V1;
  EXPECT_TRUE(CodesAre(sign_on("alice", v2), 8, 104, 4));
  EXPECT_TRUE(acct_double::calls().empty());  // never tried as a password
}

TEST_F(TokenSettingsRequest, ThePreviousKeyVerifiesAndTheLogSaysSo) {
  ASSERT_EQ(pt_set_key(test_pt(), "old", 3), 0);
  const std::string old_token = token_for("alice", "STAFF");
  ASSERT_EQ(pt_set_key(test_pt(), "new", 3), 0);
  ASSERT_EQ(pt_set_previous_key(test_pt(), "old", 3, g_clock + 10), 0);
  EXPECT_TRUE(CodesAre(sign_on("alice", old_token), 0, 0, 0));
  EXPECT_TRUE(logged(QV_SEV_INFO, "Passtoken for alice verified with the previous key"));
  // A token of the current key says nothing.
  host().log.clear();
  EXPECT_TRUE(CodesAre(sign_on("alice", token_for("alice", "STAFF")), 0, 0, 0));
  EXPECT_TRUE(host().log.empty());
  g_clock += 10;
  EXPECT_TRUE(CodesAre(sign_on("alice", old_token), 8, 104, 16));
}

}  // namespace
}  // namespace pt_request
