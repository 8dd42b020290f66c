// SPDX-License-Identifier: Apache-2.0
// The verification settings of the facility: the versions accepted, the bound
// on a stamp ahead of the clock, the previous key of a rotation and the
// record of used tokens.
#include "tests/passtoken/test_facility.h"
#include "fake_services.h"
#include "fixture.h"
#include "passtoken/facility/facility.h"
#include "passtoken/token/token.h"
#include "passtoken/tables/used_tokens.h"
#include "platform/alloc.h"
#include "platform/sleep.h"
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
    EXPECT_EQ(pt_create_token(test_pt(), request.get(), user, group, 0), 0);
    auto* text = static_cast<char*>(qv_req_data(request.get()));
    if (text == nullptr) return {};
    std::string s(text);
    plat_free(text);
    return s;
  }
  int check(const std::string& text, const char* user = "alice", PtCheckDetail* detail = nullptr) {
    return pt_check_token_detail(test_pt(), text.c_str(), user, group_, &flag_, detail);
  }
  char group_[9] = {};
  int flag_ = 0;
};

TEST_F(TokenSettings, EachVersionIsRefusedAsMalformedWhereItIsNotAccepted) {
  test_pt().settings.token_version = 1;
  const std::string v1 = make("alice");
  test_pt().settings.token_version = 2;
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
    test_pt().settings.accept_versions = c.accept;
    EXPECT_EQ(check(v1), c.v1);
    EXPECT_EQ(check(v2), c.v2);
  }
}

TEST_F(TokenSettings, MaxAheadRefusesAStampBeyondItsBoundAndNoneAtIt) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    test_pt().settings.token_version = version;
    const std::int64_t now = fake::g_clock;
    fake::g_clock = now + 600;  // made on a clock 600 s ahead
    const std::string at_bound = make("alice");
    fake::g_clock = now + 601;
    const std::string beyond = make("alice");
    fake::g_clock = now;

    test_pt().settings.max_ahead = PT_NO_MAX_AHEAD;  // unset: as before, a stamp ahead passes
    EXPECT_EQ(check(at_bound), 0);
    EXPECT_EQ(check(beyond), 0);
    test_pt().settings.max_ahead = 600;
    EXPECT_EQ(check(at_bound), 0);
    EXPECT_EQ(check(beyond), PT_TOKEN_AHEAD);
    test_pt().settings.max_ahead = 0;
    EXPECT_EQ(check(at_bound), PT_TOKEN_AHEAD);
    EXPECT_EQ(check(make("alice")), 0);  // stamped now
  }
}

TEST_F(TokenSettings, ThePreviousKeyVerifiesUntilItsMomentAndNeverMakesTokens) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    test_pt().settings.token_version = version;
    ASSERT_EQ(pt_set_key(test_pt(), "old key", 7), 0);
    const std::string old_token = make("alice");
    ASSERT_EQ(pt_set_key(test_pt(), "new key", 7), 0);
    // A previous key that is not the one the token was made with does not help.
    ASSERT_EQ(pt_set_previous_key(test_pt(), "unrelated", 9, fake::g_clock + 30), 0);
    EXPECT_EQ(check(old_token), PT_TOKEN_MISMATCH);

    const std::int64_t until = fake::g_clock + 30;
    ASSERT_EQ(pt_set_previous_key(test_pt(), "old key", 7, until), 0);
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
    ASSERT_EQ(pt_set_previous_key(test_pt(), "new key", 7, until), 0);
    ASSERT_EQ(pt_set_key(test_pt(), "old key", 7), 0);
    EXPECT_EQ(check(new_token, "alice", &current), 0);
    EXPECT_TRUE(current.previous_key);
    ASSERT_EQ(pt_set_key(test_pt(), "new key", 7), 0);
    ASSERT_EQ(pt_set_previous_key(test_pt(), "old key", 7, until), 0);

    fake::g_clock = until - 1;
    EXPECT_EQ(check(old_token), 0);
    fake::g_clock = until;  // from PreviousUntil on the old key vouches for nothing
    EXPECT_EQ(check(old_token), PT_TOKEN_MISMATCH);
    fake::g_clock = until - 30;
  }
}

// Opens the record and lets the clock pass its creation second, in which no
// token is made.
void open_record() {
  ASSERT_EQ(pt_open_used_table(test_pt()), PT_INIT_OK);
  fake::g_clock += 1;
}

TEST_F(TokenSettings, TheRecordRefusesASecondUseAndFailsClosedWhenFull) {
  pt_test_set_used_entries(2);
  open_record();
  ASSERT_NE(fake::shared_block("#QV--Used"), nullptr);
  // Three users, one token each: a record of 2 gives each user a share of 1.
  const char* users[3] = {"alice", "bob", "erin"};
  std::string tokens[3];
  for (int i = 0; i < 3; ++i) tokens[i] = make(users[i]);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    PtCheckDetail detail;
    ASSERT_EQ(check(tokens[i], users[i], &detail), 0);
    EXPECT_EQ(detail.expiry, fake::g_clock + test_pt().settings.duration + 1);
    EXPECT_EQ(pt_record_used(test_pt(), detail), 0);
    EXPECT_EQ(pt_record_used(test_pt(), detail), PT_TOKEN_USED);
  }
  // Two live tokens fill the table: the third is refused, none is forgotten.
  PtCheckDetail third;
  ASSERT_EQ(check(tokens[2], users[2], &third), 0);
  EXPECT_EQ(pt_record_used(test_pt(), third), PT_TOKEN_USED_FULL);
  PtCheckDetail first;
  ASSERT_EQ(check(tokens[0], users[0], &first), 0);
  EXPECT_EQ(pt_record_used(test_pt(), first), PT_TOKEN_USED);

  // Once the first two have expired their entries make room again.
  fake::g_clock += test_pt().settings.duration + 1;
  EXPECT_EQ(check(tokens[0]), PT_TOKEN_EXPIRED);
  const std::string later = make("erin");
  PtCheckDetail fresh;
  ASSERT_EQ(check(later, "erin", &fresh), 0);
  EXPECT_EQ(pt_record_used(test_pt(), fresh), 0);
}

TEST_F(TokenSettings, ATokenMadeBeforeTheRecordIsRefusedWithItsOwnReason) {
  test_pt().settings.one_time = true;
  // Made half a minute before the record, and in the record's first second.
  const std::string older = make("alice");
  fake::g_clock += 30;
  const std::string same_second = make("alice");
  ASSERT_EQ(pt_open_used_table(test_pt()), PT_INIT_OK);
  fake::g_clock += 1;
  const std::string after = make("alice");
  struct Case {
    const std::string* token;
    int expected;
    const char* why;
  } cases[] = {
      {&older, PT_TOKEN_BEFORE_RECORD, "half a minute before the record"},
      {&same_second, PT_TOKEN_BEFORE_RECORD, "in the record's creation second"},
      {&after, PT_TOKEN_OK, "a second after: good once"},
      {&after, PT_TOKEN_USED, "and used up"},
      {&older, PT_TOKEN_EXPIRED, "older than its life by now"},
  };
  for (const Case& c : cases) {
    if (c.expected == PT_TOKEN_EXPIRED) fake::g_clock += test_pt().settings.duration;
    PtCheckDetail detail;
    test_pt().settings.one_time = true;
    EXPECT_EQ(check(*c.token, "alice", &detail), c.expected) << c.why;
  }
}

TEST_F(TokenSettings, ATokenMadeInTheRecordsFirstSecondWaitsForTheNext) {
  // A process of the record makes no token the record would refuse: in the
  // record's creation second it waits until the clock moves on.
  ASSERT_EQ(pt_open_used_table(test_pt()), PT_INIT_OK);
  const std::int64_t created = fake::g_clock;
  static int pauses = 0;
  pauses = 0;
  plat_test_set_sleep([](unsigned) {
    if (++pauses == 3) ++fake::g_clock;
  });
  const std::string token = make("alice");
  plat_test_set_sleep(nullptr);
  EXPECT_EQ(pauses, 3);
  PtCheckDetail detail;
  test_pt().settings.one_time = true;
  EXPECT_EQ(check(token, "alice", &detail), PT_TOKEN_OK);
  EXPECT_EQ(detail.made, created + 1);
}

TEST_F(TokenSettings, OneUserPastHisShareIsRefusedAndAnotherIsNot) {
  // 64 entries: a share of 4 live tokens per user.
  pt_test_set_used_entries(64);
  test_pt().settings.duration = 70;  // windows of 10 seconds
  open_record();
  auto record = [this](const char* user) {
    PtCheckDetail detail;
    test_pt().settings.one_time = true;
    return check(make(user), user, &detail);
  };
  for (int i = 0; i < 4; ++i) ASSERT_EQ(record("mallory"), PT_TOKEN_OK) << i;
  EXPECT_EQ(record("mallory"), PT_TOKEN_SHARE_FULL);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(record("alice"), PT_TOKEN_OK) << i;
  // Once mallory's tokens have expired and their window has passed, they
  // count no more, though nothing swept them.
  fake::g_clock += test_pt().settings.duration + 1 + 10;
  EXPECT_EQ(record("mallory"), PT_TOKEN_OK);
}

TEST_F(TokenSettings, ATokenWhoseLifeEndedBeforeItWasRecordedIsExpired) {
  open_record();
  PtCheckDetail detail;
  ASSERT_EQ(check(make("alice"), "alice", &detail), 0);
  fake::g_clock = detail.expiry;
  EXPECT_EQ(pt_record_used(test_pt(), detail), PT_TOKEN_EXPIRED);
}

TEST_F(TokenSettings, ASecondProcessAttachesToTheRecordAndKeepsItsEntries) {
  pt_test_set_used_entries(8);
  open_record();
  PtCheckDetail detail;
  ASSERT_EQ(check(make("alice"), "alice", &detail), 0);
  ASSERT_EQ(pt_record_used(test_pt(), detail), 0);
  // Opening again, as another process of the instance does, keeps the entry.
  ASSERT_EQ(pt_open_used_table(test_pt()), PT_INIT_OK);
  EXPECT_EQ(pt_record_used(test_pt(), detail), PT_TOKEN_USED);
}

}  // namespace
