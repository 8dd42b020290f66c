// SPDX-License-Identifier: Apache-2.0
// Passtokens through the request entry with the clock past the two moments a
// 32-bit second count runs out: 2038-01-19 (signed) and 2106-02-07 (unsigned,
// the width of a token's stamp). Life, MaxAhead, the previous key's end and
// one-time use keep their meaning there, and across each wrap.
#include "tests/passtoken/test_facility.h"
#include "passtoken_fixture.h"

#include "passtoken/tables/used_tokens.h"

#include <vector>

namespace pt_request {
namespace {

struct Moment {
  const char* name;
  std::int64_t seconds;
};

// Well after each wrap, and the wraps themselves: 2^31 and 2^32 seconds.
constexpr Moment AFTER[] = {{"2038-02-18", 2150064000}, {"2106-03-01", 4296844800}};
constexpr Moment WRAPS[] = {{"2038-01-19T03:14:08Z", 2147483648},
                            {"2106-02-07T06:28:16Z", 4294967296}};

class PasstokenClock : public PasstokenRequestTest {
 protected:
  void TearDown() override {
    pt_test_set_used_entries(0);
    PasstokenRequestTest::TearDown();
  }
  // A token for alice stamped at the given second.
  std::string token_at(std::int64_t seconds) {
    const std::int64_t saved = g_clock;
    g_clock = seconds;
    const std::string token = token_for("alice", "STAFF");
    g_clock = saved;
    return token;
  }
  // alice signs on with token at the given second; the codes that came back.
  QvCodes sign_on_at(std::int64_t seconds, const std::string& token) {
    g_clock = seconds;
    make_request({"alice", "", "", ""}, 1, REQF_PASSTOKEN);
    data_.assign(token.begin(), token.end());
    qv_req_set_data(block.data(), data_.data());
    qv_req_set_data_length(block.data(), QV_PASSTOKEN_LENGTH);
    run();
    return codes();
  }
  std::vector<char> data_;
};

TEST_F(PasstokenClock, LifeEndsOnTimeAfterAndAcrossEachWrap) {
  std::vector<Moment> cases(std::begin(AFTER), std::end(AFTER));
  // Made 30 s before a wrap, checked after it: the stamp's bits have rolled over.
  for (const Moment& w : WRAPS) cases.push_back({w.name, w.seconds - 30});
  for (const Moment& m : cases) {
    SCOPED_TRACE(m.name);
    const std::string token = token_at(m.seconds);
    EXPECT_TRUE(CodesAre(sign_on_at(m.seconds, token), 0, 0, 0));
    EXPECT_TRUE(CodesAre(sign_on_at(m.seconds + 60, token), 0, 0, 0));
    EXPECT_TRUE(CodesAre(sign_on_at(m.seconds + 61, token), 8, 104, 8));
    // A day, a year and 60 years on, still expired. (A stamp names its second
    // only within 68 years either way of now: 32 bits hold no more.)
    for (std::int64_t later : {86400LL, 365LL * 86400, 60LL * 365 * 86400}) {
      EXPECT_TRUE(CodesAre(sign_on_at(m.seconds + later, token), 8, 104, 8)) << later;
    }
  }
}

TEST_F(PasstokenClock, MaxAheadHoldsAfterAndAcrossEachWrap) {
  test_pt().settings.max_ahead = 600;
  std::vector<Moment> cases(std::begin(AFTER), std::end(AFTER));
  // Checked 300 s before a wrap, the stamps lie after it.
  for (const Moment& w : WRAPS) cases.push_back({w.name, w.seconds - 300});
  for (const Moment& m : cases) {
    SCOPED_TRACE(m.name);
    EXPECT_TRUE(CodesAre(sign_on_at(m.seconds, token_at(m.seconds + 600)), 0, 0, 0));
    EXPECT_TRUE(CodesAre(sign_on_at(m.seconds, token_at(m.seconds + 601)), 8, 104, 28));
  }
}

TEST_F(PasstokenClock, ThePreviousKeyEndsAtPreviousUntilAfterEachWrap) {
  for (const Moment& m : AFTER) {
    SCOPED_TRACE(m.name);
    ASSERT_EQ(pt_set_key(test_pt(), "old", 3), 0);
    const std::string old_token = token_at(m.seconds);
    ASSERT_EQ(pt_set_key(test_pt(), "new", 3), 0);
    // Rotated out some weeks ago (2038-02-01 or 2106-02-01 at 00:00Z).
    ASSERT_EQ(pt_set_previous_key(test_pt(), "old", 3, m.seconds - 17 * 86400), 0);
    EXPECT_TRUE(CodesAre(sign_on_at(m.seconds, old_token), 8, 104, 16));
    // Still vouching until ten seconds from now, then not.
    ASSERT_EQ(pt_set_previous_key(test_pt(), "old", 3, m.seconds + 10), 0);
    EXPECT_TRUE(CodesAre(sign_on_at(m.seconds + 9, old_token), 0, 0, 0));
    EXPECT_TRUE(CodesAre(sign_on_at(m.seconds + 10, old_token), 8, 104, 16));
    pt_clear_previous_key(test_pt());
  }
}

TEST_F(PasstokenClock, OneTimeUseHoldsAfterAndAcrossEachWrap) {
  test_pt().settings.one_time = true;
  ASSERT_EQ(pt_open_used_table(test_pt()), PT_INIT_OK);
  std::vector<Moment> cases(std::begin(AFTER), std::end(AFTER));
  for (const Moment& w : WRAPS) cases.push_back({w.name, w.seconds - 30});
  for (const Moment& m : cases) {
    SCOPED_TRACE(m.name);
    const std::string token = token_at(m.seconds);
    EXPECT_TRUE(CodesAre(sign_on_at(m.seconds + 1, token), 0, 0, 0));
    // Replayed within its life, on the far side of the wrap too.
    EXPECT_TRUE(CodesAre(sign_on_at(m.seconds + 31, token), 8, 104, 24));
    EXPECT_TRUE(CodesAre(sign_on_at(m.seconds + 60, token), 8, 104, 24));
    EXPECT_TRUE(CodesAre(sign_on_at(m.seconds + 61, token), 8, 104, 8));
    // A fresh token at the same moment is not taken for the used one.
    EXPECT_TRUE(CodesAre(sign_on_at(m.seconds + 61, token_at(m.seconds + 61)), 0, 0, 0));
  }
}

}  // namespace
}  // namespace pt_request
