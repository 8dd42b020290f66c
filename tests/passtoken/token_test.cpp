// SPDX-License-Identifier: Apache-2.0
#include "tests/passtoken/test_facility.h"
#include "tests/passtoken/test_key.h"
#include "fake_services.h"
#include "fixture.h"
#include "passtoken/facility/facility.h"
#include "passtoken/token/token.h"
#include "platform/alloc.h"
#include <qvesm/records.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

// Exercises version-1 tokens from text to verdict: tests make a 47-character token through the
// fixture, then verify it as it stands or after a change to its text, user, key, clock or
// facility. The fixture keeps the requests that own the texts and the outputs of the latest check.
// Tests that swap the digest, fail allocations or re-initialise the facility depend on step order,
// because a token they verify later must be made while the facility still works. Expected results
// are plain numbers: checks give 0, 4 malformed, 8 expired, 16 mismatch or 20 not verifiable;
// creation refuses with 6, 11 or 20.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Tests that need one good token go through make() and check(). Those that expect creation to fail
// call pt_create_token() with a request of their own, since make() demands success, and free the
// text themselves if one was made.
class Token : public fake::Facility {
 protected:
  // The texts handed out through make() are released here, before the base class takes its own
  // state down. A request re-read through get() stays correct even if the vector has moved its
  // elements.
  void TearDown() override {
    for (auto& r : requests_) plat_free(qv_req_data(r.get()));
    fake::Facility::TearDown();
  }

  // Returns a copy, so a test can alter the text freely while the request keeps the original for
  // TearDown(). The length 47 is 5 for prefix and version, 8 for the group, a colon, 32 for the
  // code and a last colon; the terminator is not counted.
  std::string make(const char* user, const char* group, int other_user = 0) {
    requests_.emplace_back();
    void* request = requests_.back().get();
    EXPECT_EQ(pt_create_token(test_pt(), request, user, group, other_user), 0);
    EXPECT_EQ(qv_req_data_length(request), 47u);
    const char* text = static_cast<const char*>(qv_req_data(request));
    return text == nullptr ? std::string() : std::string(text);
  }

  // Both outputs are reset first, so a value left by an earlier check cannot satisfy an
  // expectation; -1 is neither of the flag values a good token yields. The duration is written
  // into the facility's settings and stays there until the next call.
  int check(const std::string& text, const char* user, int duration = DEFAULT_PASSTOKEN_DURATION) {
    group_[0] = '\0';
    flag_ = -1;
    test_pt().settings.duration = duration;
    return pt_check_token(test_pt(), text.c_str(), user, group_, &flag_);
  }

  std::vector<fake::Request> requests_;
  // Eight group characters and the terminator.
  char group_[9] = {};
  int flag_ = -1;
};

// The group field has a fixed width: "ABC" is filled with five plus signs, while "STAFFGROUP"
// loses its last two characters.
TEST_F(Token, TextLayout) {
  struct Case {
    const char* group;
    const char* field;
  } cases[] = {{"ABC", "ABC+++++"}, {"", "++++++++"}, {"STAFFGROUP", "STAFFGRO"}, {"EIGHTCHR", "EIGHTCHR"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    const std::string text = make("alice", c.group);
    ASSERT_EQ(text.size(), 47u);
    EXPECT_EQ(text.substr(0, 5), "QV-1:");
    EXPECT_EQ(text.substr(5, 8), c.field);
    EXPECT_EQ(text[13], ':');
    EXPECT_EQ(text[46], ':');
    // 32 base64 characters carry 24 bytes, a multiple of three, so no "=" is needed and the
    // alphabet above leaves it out.
    EXPECT_EQ(text.substr(14, 32).find_first_not_of(kBase64), std::string::npos);
  }
}

TEST_F(Token, NullGroupIsAnEmptyGroup) {
  const std::string text = make("alice", nullptr);
  EXPECT_EQ(text.substr(5, 8), "++++++++");
  EXPECT_EQ(check(text, "alice"), 0);
  EXPECT_STREQ(group_, "");
}

// What comes back is what the text carries, not what the caller passed: a group of ten characters
// returns as eight, and any nonzero other_user, such as 5, returns as 1.
TEST_F(Token, RoundTripRecoversGroupAndFlag) {
  struct Case {
    const char* group;
    int other_user;
    const char* recovered;
  } cases[] = {{"ABC", 0, "ABC"}, {"", 1, ""}, {"STAFFGROUP", 0, "STAFFGRO"}, {"G", 5, "G"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    const std::string text = make("alice", c.group, c.other_user);
    EXPECT_EQ(check(text, "alice"), 0);
    EXPECT_STREQ(group_, c.recovered);
    EXPECT_EQ(flag_, c.other_user != 0 ? 1 : 0);
  }
}

// The limit is inclusive: at 60 seconds a token with duration 60 still passes, at 61 it gives 8. A
// negative age is a stamp ahead of the clock and passes even with duration 0. One text serves all
// cases; just the clock and the duration move.
TEST_F(Token, AgeAgainstTheDuration) {
  struct Case {
    std::int64_t age;
    int duration;
    int result;
  } cases[] = {{0, 60, 0},     {60, 60, 0},    {61, 60, 8},      {300, 300, 0},   {301, 300, 8},
               {-1000, 60, 0}, {-1, 0, 0},     {1, 0, 8},        {100000, 60, 8}};
  const std::int64_t made = fake::g_clock;
  const std::string text = make("alice", "G");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.age) + "s, duration " + std::to_string(c.duration));
    fake::g_clock = made + c.age;
    EXPECT_EQ(check(text, "alice", c.duration), c.result);
  }
}

TEST_F(Token, AgeIsTakenAsSigned32BitSeconds) {
  // A stamp more than 2^31 seconds behind the clock reads as one from the future.
  const std::string text = make("alice", "G");
  // INT32_MAX + 2 is 2147483649, which as a signed 32-bit value is -2147483647. That age is below
  // any duration, so the token passes like one stamped ahead of the clock.
  fake::g_clock += static_cast<std::int64_t>(INT32_MAX) + 2;
  EXPECT_EQ(check(text, "alice"), 0);
}

TEST_F(Token, EveryAlteredCharacterIsRejected) {
  const std::string text = make("alice", "ABC");
  ASSERT_EQ(check(text, "alice"), 0);
  // Positions 5 to 12 hold the group and 14 to 45 the code. Position 13 is skipped because the
  // separator is not examined, as a test below shows.
  for (std::size_t pos = 5; pos <= 45; ++pos) {
    if (pos == 13) continue;
    // Another alphabet character, and one outside the alphabet; "+" as a group
    // character cuts the group short.
    const char replacements[] = {text[pos] == 'A' ? 'B' : 'A', text[pos] == '+' ? 'Z' : '+', '*'};
    // Each replacement differs from the character it displaces, otherwise the unaltered token
    // would pass and fail the test. An "A" becomes "B", "+" and "*"; a "+" becomes "A", "Z" and
    // "*".
    for (char r : replacements) {
      std::string altered = text;
      altered[pos] = r;
      SCOPED_TRACE("position " + std::to_string(pos) + " -> " + std::string(1, r));
      // An unbounded duration keeps a changed time stamp from ending as "expired":
      // what is checked here is that the digest covers every character.
      const int result = check(altered, "alice", INT_MAX);
      // Which of the two results appears depends on the place: "*" may stand in a group and so
      // ends as a mismatch there, while a character the layout or the base64 decoder refuses is
      // malformed.
      EXPECT_TRUE(result == 16 || result == 4) << result;
    }
  }
}

TEST_F(Token, PositionsThirteenAndFortySixAreNotExamined) {
  std::string text = make("alice", "ABC");
  text[13] = '#';
  text[46] = '#';
  EXPECT_EQ(check(text, "alice"), 0);
}

// Names are compared exactly through the digest: neither a different case nor a trailing blank is
// folded away.
TEST_F(Token, AnotherUserIsAMismatch) {
  const std::string text = make("alice", "ABC");
  EXPECT_EQ(check(text, "bob"), 16);
  EXPECT_EQ(check(text, "Alice"), 16);
  EXPECT_EQ(check(text, "alice "), 16);
  EXPECT_EQ(check(text, ""), 16);
}

TEST_F(Token, AnotherKeyIsAMismatch) {
  const std::string text = make("alice", "ABC");
  ASSERT_EQ(pt_set_key(test_pt(), "another key", 11), 0);
  EXPECT_EQ(check(text, "alice"), 16);
}

// Each text must be turned down as 4, before the digest could call it a mismatch. The cut text
// keeps positions 0 to 44 and so lacks just the last character of the code.
TEST_F(Token, MalformedTexts) {
  const std::string text = make("alice", "ABC");
  const std::string cases[] = {
      "SPT" + text.substr(3),           // another prefix
      "QV-3" + text.substr(4),          // a version no facility makes
      "QV-1;" + text.substr(5),         // no colon after the version
      text.substr(0, 45),               // cut inside the code
      text.substr(0, 14) + "====" + text.substr(18),
      "",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(check(c, "alice"), 4);
  }
  // Called directly because check() takes a std::string, which cannot be built from a null
  // pointer.
  EXPECT_EQ(pt_check_token(test_pt(), nullptr, "alice", group_, &flag_), 4);
}

// The digest pads the group with blanks: a blank in the group positions would
// let "ABC +++++" pass for "ABC". No facility makes such a text.
TEST_F(Token, BlankOrControlCharactersInTheGroupPositionsAreMalformed) {
  const std::string text = make("alice", "ABC");  // QV-1:ABC+++++:
  ASSERT_EQ(text.substr(5, 8), "ABC+++++");
  struct Case {
    std::size_t position;
    char c;
  } cases[] = {{8, ' '}, {12, ' '}, {5, ' '}, {8, '\t'}, {6, '\x7f'}, {8, '\xa0'}, {9, '-'}};
  // The "-" at position 9 is a legal group character, but it follows the "+" at position 8: once
  // the filling has begun, nothing else may come.
  for (const auto& c : cases) {
    std::string altered = text;
    altered[c.position] = c.c;
    SCOPED_TRACE(altered);
    EXPECT_EQ(check(altered, "alice"), 4);
  }
}

TEST_F(Token, AGroupNoTextCanCarryMakesNoToken) {
  struct Case {
    const char* group;
    int result;
  } cases[] = {
      {"A+B", 6}, {"+", 6}, {"A B", 6}, {" AB", 6}, {"A\tB", 6}, {"AB\x7f", 6},
      {"\xc3\xa9t\xc3\xa9", 6},
      // Only the first 8 characters go into a token.
      {"ABCDEFGH IJ", 0}, {"A-B_c.9*", 0}, {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    fake::Request request;
    int marker = 0;
    // Stale data and a stale length are planted first, so the null and 0 expected after a refusal
    // can come only from the call itself. The marker lives on the stack and must never be freed.
    qv_req_set_data(request.get(), &marker);
    qv_req_set_data_length(request.get(), 47);
    EXPECT_EQ(pt_create_token(test_pt(), request.get(), "alice", c.group, 0), c.result);
    if (c.result == 0) {
      const std::string text(static_cast<const char*>(qv_req_data(request.get())));
      plat_free(qv_req_data(request.get()));
      EXPECT_EQ(check(text, "alice"), 0);
    } else {
      EXPECT_EQ(qv_req_data(request.get()), nullptr);
      EXPECT_EQ(qv_req_data_length(request.get()), 0u);
    }
  }
}

TEST_F(Token, WithoutAKeyNothingIsMadeOrVerified) {
  // Made while the key is still there, so that the 20 from the check below is due to the missing
  // key and not to a bad text.
  const std::string text = make("alice", "ABC");
  reset_without_builtin_key();
  ASSERT_EQ(pt_init(test_pt(), &services_, "QV-"), 0);
  fake::Request request;
  EXPECT_EQ(pt_create_token(test_pt(), request.get(), "alice", "ABC", 0), 20);
  EXPECT_EQ(qv_req_data(request.get()), nullptr);
  EXPECT_EQ(check(text, "alice"), 20);
}

// The facility is set up twice, first under "XY" to make the token and then under "QV-" to check
// it. The built-in test key is in place both times, so the prefix is what makes the text
// malformed.
TEST_F(Token, TextOfAnotherPrefixIsMalformedForThisFacility) {
  reset_with_test_builtin_key();
  fake::reset();
  services_ = fake::services();
  ASSERT_EQ(pt_init(test_pt(), &services_, "XY"), 0);
  const std::string other = make("alice", "ABC");
  EXPECT_EQ(other.substr(0, 5), "XY-1:");
  reset_with_test_builtin_key();
  fake::reset();
  ASSERT_EQ(pt_init(test_pt(), &services_, "QV-"), 0);
  EXPECT_EQ(check(other, "alice"), 4);
}

TEST_F(Token, EachOperationTakesTheLockOnce) {
  fake::state().lock_calls = fake::state().unlock_calls = 0;
  const std::string text = make("alice", "ABC");
  EXPECT_EQ(fake::state().lock_calls, 1);
  check(text, "alice");
  EXPECT_EQ(fake::state().lock_calls, 2);
  EXPECT_EQ(fake::state().unlock_calls, 2);
}

// The mended fault: a token that could not be built is not reported as made.
TEST_F(Token, NoMemoryForTheTextGivesElevenAndNoData) {
  fake::Request request;
  int marker = 0;
  qv_req_set_data(request.get(), &marker);
  qv_req_set_data_length(request.get(), 9);
  // With a short user name the digest input needs no allocation, so the first one to fail is that
  // of the text.
  plat_test_fail_alloc(1);
  EXPECT_EQ(pt_create_token(test_pt(), request.get(), "alice", "ABC", 0), 11);
  EXPECT_EQ(qv_req_data(request.get()), nullptr);
  EXPECT_EQ(qv_req_data_length(request.get()), 0u);
}

TEST_F(Token, EveryAllocationFailureLeavesNoData) {
  // A long user name needs allocated digest input; fail each allocation in
  // turn. The text and the digest input are needed (the SHA-1 context is on
  // the stack); the random generator's heap probe is not, so its refusal
  // still makes a token.
  const std::string user(200, 'u');
  fake::Request probe;
  // A limit that is never reached lets the allocations be counted without failing one; the count
  // then bounds the loop below.
  plat_test_fail_alloc(LONG_MAX);
  ASSERT_EQ(pt_create_token(test_pt(), probe.get(), user.c_str(), "G", 0), 0);
  const long allocations = plat_test_alloc_count();
  plat_free(qv_req_data(probe.get()));
  int refused = 0;
  for (long n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    fake::Request request;
    plat_test_fail_alloc(n);
    const int result = pt_create_token(test_pt(), request.get(), user.c_str(), "G", 0);
    // Failing is switched off before the check, which needs an allocation of its own for the
    // digest input of a 200-byte name.
    plat_test_fail_alloc(0);
    if (result == 0) {
      auto* text = static_cast<char*>(qv_req_data(request.get()));
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(check(text, user.c_str()), 0);
      plat_free(text);
      continue;
    }
    ++refused;
    EXPECT_EQ(result, 11);
    EXPECT_EQ(qv_req_data(request.get()), nullptr);
    EXPECT_EQ(qv_req_data_length(request.get()), 0u);
  }
  // Exactly the text and the digest input may cause a refusal. A higher count means that another
  // allocation has become essential to making a token.
  EXPECT_EQ(refused, 2);
}

int sha1_fails(const void*, std::uint32_t, std::uint8_t*) { return 9; }
int sha1_out_of_memory(const void*, std::uint32_t, std::uint8_t*) { return 11; }

// The mended fault, digest side: a token whose digest cannot be computed is
// not handed out as made, and the result tells memory from the digest itself.
TEST_F(Token, DigestFailuresAreReportedAndLeaveNoData) {
  // Creation keeps 11 for lack of memory and turns the digest's own error 9 into 20. Checking
  // gives 20 for both.
  struct Case {
    int (*sha1)(const void*, std::uint32_t, std::uint8_t*);
    int create_result;
  } cases[] = {{&sha1_fails, 20}, {&sha1_out_of_memory, 11}};
  const std::string good = make("alice", "ABC");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.create_result);
    fake::Request request;
    int marker = 0;
    qv_req_set_data(request.get(), &marker);
    qv_req_set_data_length(request.get(), 47);
    pt_test_set_sha1(c.sha1);
    EXPECT_EQ(pt_create_token(test_pt(), request.get(), "alice", "ABC", 0), c.create_result);
    EXPECT_EQ(qv_req_data(request.get()), nullptr);
    EXPECT_EQ(qv_req_data_length(request.get()), 0u);
    // Verification cannot vouch for a token it cannot digest.
    EXPECT_EQ(check(good, "alice"), 20);
    // The regular digest is put back before the next round and before the last check, which shows
    // that the token itself was good throughout.
    pt_test_set_sha1(nullptr);
  }
  EXPECT_EQ(check(good, "alice"), 0);
}

TEST_F(Token, DigestInputLivesInLocalStorageUpTo128Bytes) {
  // user + 16 + key: with the 41-byte default key, users of 71 and 72 bytes
  // sit on either side of the edge.
  ASSERT_EQ(test_pt().keys[PT_SLOT_CURRENT].length, 41u);
  auto allocations_for = [&](std::size_t user_length) {
    const std::string user(user_length, 'a');
    const std::uint8_t zero[4] = {};
    std::uint8_t digest[16];
    plat_test_fail_alloc(LONG_MAX);
    EXPECT_EQ(pt_token_digest(test_pt(), digest, user.c_str(), "G", zero, zero, zero), 0);
    return plat_test_alloc_count();
  };
  const long at_127 = allocations_for(70);
  const long at_128 = allocations_for(71);
  const long at_129 = allocations_for(72);
  // 127 and 128 bytes both fit the local buffer; at 129 the input takes one allocation more.
  EXPECT_EQ(at_127, at_128);
  EXPECT_EQ(at_129, at_128 + 1);

  const std::string user(72, 'a');
  const std::uint8_t zero[4] = {};
  std::uint8_t digest[16];
  // The first allocation is the input itself.
  plat_test_fail_alloc(1);
  EXPECT_EQ(pt_token_digest(test_pt(), digest, user.c_str(), "G", zero, zero, zero), 3);
}

TEST_F(Token, DigestNotComputableWhenCheckingGivesTwenty) {
  const std::string user(200, 'u');
  const std::string text = make(user.c_str(), "ABC");
  plat_test_fail_alloc(1);  // the digest input of the long name
  // Lack of memory must not look like a wrong token, so the result is 20 and not 16; the same text
  // passes once memory is back.
  EXPECT_EQ(check(text, user.c_str()), 20);
  plat_test_fail_alloc(0);
  EXPECT_EQ(check(text, user.c_str()), 0);
}

TEST_F(Token, DigestIsStableAndDependsOnEveryField) {
  const std::uint8_t t[4] = {1, 2, 3, 4}, r[2] = {5, 6}, f[2] = {0, 1};
  std::uint8_t base[16], other[16];
  ASSERT_EQ(pt_token_digest(test_pt(), base, "alice", "ABC", t, r, f), 0);
  ASSERT_EQ(pt_token_digest(test_pt(), other, "alice", "ABC", t, r, f), 0);
  EXPECT_EQ(std::memcmp(base, other, 16), 0);
  // "ABC" and "ABC     " are one group: the group is padded with spaces.
  ASSERT_EQ(pt_token_digest(test_pt(), other, "alice", "ABC     ", t, r, f), 0);
  EXPECT_EQ(std::memcmp(base, other, 16), 0);
  // Every variant differs from the base in one byte of one argument, so a changed digest can be
  // traced to that argument alone.
  const std::uint8_t t2[4] = {1, 2, 3, 5}, r2[2] = {5, 7}, f2[2] = {0, 0};
  ASSERT_EQ(pt_token_digest(test_pt(), other, "alice", "ABC", t2, r, f), 0);
  EXPECT_NE(std::memcmp(base, other, 16), 0);
  ASSERT_EQ(pt_token_digest(test_pt(), other, "alice", "ABC", t, r2, f), 0);
  EXPECT_NE(std::memcmp(base, other, 16), 0);
  ASSERT_EQ(pt_token_digest(test_pt(), other, "alice", "ABC", t, r, f2), 0);
  EXPECT_NE(std::memcmp(base, other, 16), 0);
  ASSERT_EQ(pt_token_digest(test_pt(), other, "alice", "ABD", t, r, f), 0);
  EXPECT_NE(std::memcmp(base, other, 16), 0);
}

// Names of 70, 71 and 72 bytes give inputs of 127, 128 and 129 bytes with the default key.
// Dropping the first character of the 72-byte name also moves the check from allocated to local
// storage, and it must still be a mismatch; the 1-byte name becomes empty.
TEST_F(Token, UserNamesAroundTheLocalStorageEdge) {
  for (std::size_t length : {1u, 70u, 71u, 72u, 200u}) {
    SCOPED_TRACE(length);
    const std::string user(length, 'w');
    const std::string text = make(user.c_str(), "ABC");
    EXPECT_EQ(check(text, user.c_str()), 0);
    EXPECT_EQ(check(text, user.substr(1).c_str()), 16);
  }
}

}  // namespace
