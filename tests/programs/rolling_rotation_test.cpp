// SPDX-License-Identifier: Apache-2.0
// Two instances of the real qvhost, as two servers behind one balancer would
// be, rotate their passtoken key in the three steps of a rolling rotation,
// one host at a time: at every moment a token made on either host signs on
// at both. Once the old key is dropped, a token it made is refused for its
// unknown key id.
#include "program_runner.h"

#include <gtest/gtest.h>
#include "tests/pam_sandbox_limit.h"

#include <string>

namespace {

constexpr std::int64_t AT = 1798761600;  // 2027-01-01T00:00:00Z
constexpr std::int64_t PAST_UNTIL = AT + 3600;  // the PreviousUntil of step 2

const char BASE[] = "[Passtoken]\nEnable = self\nTokenVersion = 2\n";
// What each host holds at each step (the old key has id 1, the new one id 2).
const char BEFORE[] = "Secret = the old key\nKeyId = 1\n";
const char STEP1[] = "Secret = the old key\nKeyId = 1\nNextSecret = the new key\nNextKeyId = 2\n";
const char STEP2[] =
    "Secret = the new key\nKeyId = 2\nPreviousSecret = the old key\nPreviousKeyId = 1\n"
    "PreviousUntil = 2027-01-01T01:00:00Z\n";
const char STEP3[] = "Secret = the new key\nKeyId = 2\n";

// One server: an instance of its own and its configuration.
struct Host {
  ProgramRunner run;
  std::string ini;

  void hold(const char* keys) { ini = run.config("rotation", std::string(BASE) + keys); }
  std::string token(std::int64_t at) {
    const ProgramRun r = run.qvhost(
        at, {"--config", ini, "signon", "alice", "--password-stdin", "--passtoken"}, "pw\n");
    const auto lines = lines_of(r.out);
    if (r.status != 0 || lines.size() != 3 || lines[2].size() != 47) {
      ADD_FAILURE() << "no passtoken (status " << r.status << "): " << r.out << r.err;
      return {};
    }
    return lines[2];
  }
  std::string verify(std::int64_t at, const std::string& token) {
    return codes_of(
        run.qvhost(at, {"--config", ini, "signon", "alice", "--with-passtoken", token}),
        "verification");
  }
};

TEST(RollingRotation, NoSignOnIsRefusedAtAnyStepOnEitherHost) {
  NEEDS_PAM_SANDBOX();
  Host hosts[2];
  struct Step {
    const char* what;
    const char* keys[2];
    std::int64_t at;
  } steps[] = {
      {"before", {BEFORE, BEFORE}, AT},
      {"step 1 on the first host", {STEP1, BEFORE}, AT},
      {"step 1 on both", {STEP1, STEP1}, AT},
      {"step 2 on the first host", {STEP2, STEP1}, AT},
      {"step 2 on both", {STEP2, STEP2}, AT},
      {"step 3 on the first host, at PreviousUntil", {STEP3, STEP2}, PAST_UNTIL},
      {"step 3 on both", {STEP3, STEP3}, PAST_UNTIL},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    hosts[0].hold(s.keys[0]);
    hosts[1].hold(s.keys[1]);
    const std::string made[2] = {hosts[0].token(s.at), hosts[1].token(s.at)};
    for (int maker = 0; maker < 2; ++maker)
      for (int checker = 0; checker < 2; ++checker)
        EXPECT_EQ(hosts[checker].verify(s.at + 1, made[maker]), "0/0/0")
            << "made on host " << maker + 1 << ", checked on host " << checker + 1;
  }
}

// What the steps are for: without the next key, a host still on the old key
// refuses the new tokens; once the old key is gone, its tokens are refused
// for their id, with no digest tried; and a host that kept the old key past
// PreviousUntil refuses them as a bad digest.
TEST(RollingRotation, OutsideTheStepsTheTokensOfTheOtherKeyAreRefused) {
  NEEDS_PAM_SANDBOX();
  Host old_host, new_host;
  old_host.hold(BEFORE);
  new_host.hold(STEP2);
  const std::string old_token = old_host.token(AT), new_token = new_host.token(AT);
  EXPECT_EQ(old_host.verify(AT + 1, new_token), "8/104/44");
  new_host.hold(STEP3);
  EXPECT_EQ(new_host.verify(AT + 1, old_token), "8/104/44");
  new_host.hold(STEP2);
  EXPECT_EQ(new_host.verify(AT + 1, old_token), "0/0/0");
  const std::string late = old_host.token(PAST_UNTIL - 10);
  EXPECT_EQ(new_host.verify(PAST_UNTIL, late), "8/104/16");
}

// A key id the host cannot read keeps that key out, says so, and leaves
// password sign-ons as they were.
TEST(RollingRotation, AnIdThatIsNoNumberKeepsItsKeyOutAndPasswordsWork) {
  NEEDS_PAM_SANDBOX();
  Host host;
  host.hold("Secret = the old key\nKeyId = 256\n");
  const ProgramRun password =
      host.run.qvhost(AT, {"--config", host.ini, "signon", "alice", "--password-stdin"}, "pw\n");
  EXPECT_EQ(password.status, 0) << password.out << password.err;
  EXPECT_EQ(codes_of(password, "verification"), "0/0/0");
  EXPECT_NE(password.err.find("1010 8 KeyId = \"256\" not taken (not a whole number in 0..255): "
                              "the passtoken key is not used; passtoken requests are refused"),
            std::string::npos)
      << password.err;
  // No token is made with a key whose id was not read.
  const ProgramRun asked = host.run.qvhost(
      AT, {"--config", host.ini, "signon", "alice", "--password-stdin", "--passtoken"}, "pw\n");
  EXPECT_NE(asked.status, 0);
  EXPECT_EQ(lines_of(asked.out).size(), 1u) << asked.out;
}

}  // namespace
