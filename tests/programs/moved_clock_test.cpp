// SPDX-License-Identifier: Apache-2.0
// The real qvhost and module, each run as its own program with the module's
// clock standing after 2038-01-19 (where a signed 32-bit second count ends)
// and after 2106-02-07 (where a token's unsigned 32-bit stamp wraps): a
// passtoken's life, MaxAhead, PreviousUntil and one-time use keep their
// meaning there, on both targets.
#include "program_runner.h"

#include <gtest/gtest.h>
#include "tests/pam_sandbox_limit.h"

#include <string>

namespace {


struct Moment {
  const char* name;
  std::int64_t at;           // 00:00:00Z of that day
  const char* rotated;       // a PreviousUntil some weeks before
  const char* rotating;      // a PreviousUntil the next day
};

constexpr Moment MOMENTS[] = {
    {"2038-02-18", 2150064000, "2038-02-01T00:00:00Z", "2038-02-19T00:00:00Z"},
    {"2106-03-01", 4296844800, "2106-02-01T00:00:00Z", "2106-03-02T00:00:00Z"},
};

const char KEY[] = "[Passtoken]\nEnable = self\nSecret = a key for the moved clock\n";

class MovedClock : public ::testing::Test {
 protected:
  // alice signs on with a password at `at` and gets a passtoken.
  std::string token_at(std::int64_t at, const std::string& ini) {
    const ProgramRun r = run.qvhost(at, {"--config", ini, "signon", "alice", "--password-stdin",
                                  "--passtoken"}, "pw\n");
    const auto lines = lines_of(r.out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines.size(), 3u) << r.out << r.err;
    if (lines.size() != 3 || lines[2].size() != 47) {
      ADD_FAILURE() << "no passtoken: " << r.out << r.err;
      return {};
    }
    return lines[2];
  }
  // The codes of alice's sign-on with token at `at`.
  std::string verify_at(std::int64_t at, const std::string& ini, const std::string& token) {
    return codes_of(run.qvhost(at, {"--config", ini, "signon", "alice", "--with-passtoken", token}),
                    "verification");
  }
  ProgramRunner run;
};

TEST_F(MovedClock, ATokenLivesItsDurationAndNoLonger) {
  NEEDS_PAM_SANDBOX();
  const std::string ini = run.config("life", KEY);
  for (const Moment& m : MOMENTS) {
    SCOPED_TRACE(m.name);
    const std::string token = token_at(m.at, ini);
    EXPECT_EQ(verify_at(m.at + 60, ini, token), "0/0/0");
    EXPECT_EQ(verify_at(m.at + 61, ini, token), "8/104/8");
  }
}

TEST_F(MovedClock, MaxAheadRefusesAStampBeyondIt) {
  NEEDS_PAM_SANDBOX();
  const std::string ini = run.config("ahead", std::string(KEY) + "MaxAhead = 600\n");
  for (const Moment& m : MOMENTS) {
    SCOPED_TRACE(m.name);
    const std::string at_edge = token_at(m.at + 600, ini), beyond = token_at(m.at + 601, ini);
    EXPECT_EQ(verify_at(m.at, ini, at_edge), "0/0/0");
    EXPECT_EQ(verify_at(m.at, ini, beyond), "8/104/28");
  }
}

// The old key, rotated out weeks before, vouches for nothing; one still being
// rotated out does.
TEST_F(MovedClock, ThePreviousKeyEndsAtPreviousUntil) {
  NEEDS_PAM_SANDBOX();
  const std::string old_ini = run.config("old", "[Passtoken]\nEnable = self\nSecret = old key\n");
  for (const Moment& m : MOMENTS) {
    SCOPED_TRACE(m.name);
    const std::string token = token_at(m.at, old_ini);
    for (const auto& [until, codes] :
         {std::pair{m.rotated, "8/104/16"}, std::pair{m.rotating, "0/0/0"}}) {
      const std::string ini =
          run.config("new", std::string("[Passtoken]\nEnable = self\nSecret = new key\n"
                                        "PreviousSecret = old key\nPreviousUntil = ") +
                                until + "\n");
      EXPECT_EQ(verify_at(m.at, ini, token), codes) << "PreviousUntil = " << until;
    }
  }
}

// A replay in the serving process that took the token is refused; after its
// life the token is refused as expired. The clock runs here: a token is never
// made in its instance's record's first second (it waits for the next one).
TEST_F(MovedClock, AOneTimeTokenIsTakenOnce) {
  NEEDS_PAM_SANDBOX();
  run.run_clock();
  const std::string ini = run.config("once", std::string(KEY) + "OneTime = yes\n");
  for (const Moment& m : MOMENTS) {
    SCOPED_TRACE(m.name);
    const std::string token = token_at(m.at, ini);
    const std::string verify =
        "{\"op\":\"verify\",\"user\":\"alice\",\"passtoken\":\"" + token + "\"}\n";
    const ProgramRun served = run.qvhost(m.at + 2, {"--config", ini, "serve"}, verify + verify);
    const auto answers = lines_of(served.out);
    ASSERT_EQ(answers.size(), 2u) << served.out << served.err;
#ifdef _WIN32
    // The Windows host's record ends with the processes that held it: the one
    // made by this process is younger than the token, which it refuses (and
    // never takes as new), both times.
    EXPECT_NE(answers[0].find("\"codes\":\"8/104/36\""), std::string::npos) << answers[0];
    EXPECT_NE(answers[1].find("\"codes\":\"8/104/36\""), std::string::npos) << answers[1];
#else
    EXPECT_NE(answers[0].find("\"codes\":\"0/0/0\""), std::string::npos) << answers[0];
    EXPECT_NE(answers[1].find("\"codes\":\"8/104/24\""), std::string::npos) << answers[1];
#endif
    EXPECT_EQ(verify_at(m.at + 64, ini, token), "8/104/8");
  }
}

}  // namespace
