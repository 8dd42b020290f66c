// SPDX-License-Identifier: Apache-2.0
// The verification settings of the facility: the versions accepted, the bound
// on a stamp ahead of the clock, the previous key of a rotation and the
// record of used tokens.
#include "fake_services.h"
#include "fixture.h"
#include "passtoken/state.h"
#include "passtoken/token.h"
#include "passtoken/used_tokens.h"
#include "platform/alloc.h"
#include <qvesm/records.h>

#include <gtest/gtest.h>

#include <string>

namespace {

class TokenSettings : public fake::Facility {
 protected:
  void TearDown() override {
    pt_test_set_used_entries(0);
    fake::Facility::TearDown();
  }
  std::string make(const char* user, const char* group = "ABC") {
    fake::Request request;
    EXPECT_EQ(pt_create_token(request.get(), user, group, 0), 0);
    auto* text = static_cast<char*>(qv_req_data(request.get()));
    if (text == nullptr) return {};
    std::string s(text);
    plat_free(text);
    return s;
  }
  int check(const std::string& text, const char* user = "alice", PtCheckDetail* detail = nullptr) {
    return pt_check_token_detail(text.c_str(), user, group_, &flag_, g_pt.duration, detail);
  }
  char group_[9] = {};
  int flag_ = 0;
};

TEST_F(TokenSettings, EachVersionIsRefusedAsMalformedWhereItIsNotAccepted) {
  g_pt.token_version = 1;
  const std::string v1 = make("alice");
  g_pt.token_version = 2;
  const std::string v2 = make("alice");
  ASSERT_EQ(v1.substr(0, 5), "QV-1:");
  ASSERT_EQ(v2.substr(0, 5), "QV-2:");
  struct Case {
    unsigned accept;
    int v1, v2;
  } cases[] = {
      {PT_ACCEPT_V1 | PT_ACCEPT_V2, 0, 0},
      {PT_ACCEPT_V1, 0, PT_TOKEN_MALFORMED},
      {PT_ACCEPT_V2, PT_TOKEN_MALFORMED, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    g_pt.accept_versions = c.accept;
    EXPECT_EQ(check(v1), c.v1);
    EXPECT_EQ(check(v2), c.v2);
  }
}

TEST_F(TokenSettings, MaxAheadRefusesAStampBeyondItsBoundAndNoneAtIt) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    g_pt.token_version = version;
    const std::int64_t now = fake::g_clock;
    fake::g_clock = now + 600;  // made on a clock 600 s ahead
    const std::string at_bound = make("alice");
    fake::g_clock = now + 601;
    const std::string beyond = make("alice");
    fake::g_clock = now;

    g_pt.max_ahead = PT_NO_MAX_AHEAD;  // unset: as before, a stamp ahead passes
    EXPECT_EQ(check(at_bound), 0);
    EXPECT_EQ(check(beyond), 0);
    g_pt.max_ahead = 600;
    EXPECT_EQ(check(at_bound), 0);
    EXPECT_EQ(check(beyond), PT_TOKEN_AHEAD);
    g_pt.max_ahead = 0;
    EXPECT_EQ(check(at_bound), PT_TOKEN_AHEAD);
    EXPECT_EQ(check(make("alice")), 0);  // stamped now
  }
}

TEST_F(TokenSettings, ThePreviousKeyVerifiesUntilItsMomentAndNeverMakesTokens) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    g_pt.token_version = version;
    ASSERT_EQ(pt_set_key("old key", 7), 0);
    const std::string old_token = make("alice");
    ASSERT_EQ(pt_set_key("new key", 7), 0);
    // A previous key that is not the one the token was made with does not help.
    ASSERT_EQ(pt_set_previous_key("unrelated", 9, fake::g_clock + 30), 0);
    EXPECT_EQ(check(old_token), PT_TOKEN_MISMATCH);

    const std::int64_t until = fake::g_clock + 30;
    ASSERT_EQ(pt_set_previous_key("old key", 7, until), 0);
    PtCheckDetail detail;
    EXPECT_EQ(check(old_token, "alice", &detail), 0);
    EXPECT_TRUE(detail.previous_key);
    // Another user's name does not pass under either key.
    EXPECT_EQ(check(old_token, "bob"), PT_TOKEN_MISMATCH);

    // New tokens come from the current key only.
    const std::string new_token = make("alice");
    PtCheckDetail current;
    EXPECT_EQ(check(new_token, "alice", &current), 0);
    EXPECT_FALSE(current.previous_key);
    ASSERT_EQ(pt_set_previous_key("new key", 7, until), 0);
    ASSERT_EQ(pt_set_key("old key", 7), 0);
    EXPECT_EQ(check(new_token, "alice", &current), 0);
    EXPECT_TRUE(current.previous_key);
    ASSERT_EQ(pt_set_key("new key", 7), 0);
    ASSERT_EQ(pt_set_previous_key("old key", 7, until), 0);

    fake::g_clock = until - 1;
    EXPECT_EQ(check(old_token), 0);
    fake::g_clock = until;  // from PreviousUntil on the old key vouches for nothing
    EXPECT_EQ(check(old_token), PT_TOKEN_MISMATCH);
    fake::g_clock = until - 30;
  }
}

TEST_F(TokenSettings, TheRecordRefusesASecondUseAndFailsClosedWhenFull) {
  pt_test_set_used_entries(4);
  ASSERT_EQ(pt_open_used_table(), PT_INIT_OK);
  ASSERT_NE(fake::shared_block("#QV--Used"), nullptr);
  std::string tokens[5];
  for (auto& t : tokens) t = make("alice");
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    PtCheckDetail detail;
    ASSERT_EQ(check(tokens[i], "alice", &detail), 0);
    EXPECT_EQ(detail.expiry, fake::g_clock + g_pt.duration + 1);
    EXPECT_EQ(pt_record_used(detail), 0);
    EXPECT_EQ(pt_record_used(detail), PT_TOKEN_USED);
  }
  // Four live tokens fill the table: the fifth is refused, none is forgotten.
  PtCheckDetail fifth;
  ASSERT_EQ(check(tokens[4], "alice", &fifth), 0);
  EXPECT_EQ(pt_record_used(fifth), PT_TOKEN_USED_FULL);
  PtCheckDetail first;
  ASSERT_EQ(check(tokens[0], "alice", &first), 0);
  EXPECT_EQ(pt_record_used(first), PT_TOKEN_USED);

  // Once the first four have expired their entries make room again.
  fake::g_clock += g_pt.duration + 1;
  EXPECT_EQ(check(tokens[0]), PT_TOKEN_EXPIRED);
  const std::string later = make("alice");
  PtCheckDetail fresh;
  ASSERT_EQ(check(later, "alice", &fresh), 0);
  EXPECT_EQ(pt_record_used(fresh), 0);
}

TEST_F(TokenSettings, ATokenWhoseLifeEndedBeforeItWasRecordedIsExpired) {
  ASSERT_EQ(pt_open_used_table(), PT_INIT_OK);
  PtCheckDetail detail;
  ASSERT_EQ(check(make("alice"), "alice", &detail), 0);
  fake::g_clock = detail.expiry;
  EXPECT_EQ(pt_record_used(detail), PT_TOKEN_EXPIRED);
}

TEST_F(TokenSettings, ASecondProcessAttachesToTheRecordAndKeepsItsEntries) {
  pt_test_set_used_entries(8);
  ASSERT_EQ(pt_open_used_table(), PT_INIT_OK);
  PtCheckDetail detail;
  ASSERT_EQ(check(make("alice"), "alice", &detail), 0);
  ASSERT_EQ(pt_record_used(detail), 0);
  // Opening again, as another process of the instance does, keeps the entry.
  ASSERT_EQ(pt_open_used_table(), PT_INIT_OK);
  EXPECT_EQ(pt_record_used(detail), PT_TOKEN_USED);
}

}  // namespace
