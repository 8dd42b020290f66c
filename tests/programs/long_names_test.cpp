// SPDX-License-Identifier: Apache-2.0
// A user whose name does not fit the ACEE's 8 bytes signs on, but gets no
// ACEE or ticket, and so no passtoken for the account his name would be cut
// to; the module's line says why. Through the real qvhost and module.
#include "program_runner.h"

#include <gtest/gtest.h>
#include "tests/pam_sandbox_limit.h"

#include <string>

namespace {


TEST(LongNames, AUserLongerThanTheAceeGetsNoPasstoken) {
  NEEDS_PAM_SANDBOX();
  ProgramRunner run;
  const std::string ini =
      run.config("long", "[Passtoken]\nEnable = self\nSecret = a key for long names\n");
  // Administrator is the account Wine signs on as; cut, it would be Administ.
  for (const char* user : {"abcdefghi", "Administrator"}) {
    SCOPED_TRACE(user);
    const ProgramRun r = run.qvhost(0, {"--config", ini, "signon", user, "--password-stdin",
                                 "--passtoken"}, "pw\n");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "verification: 0/0/0 (success)\n");
    EXPECT_NE(r.err.find("1021 8 Failed to allocate ACEE (3)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the module built no ACEE and no ticket"), std::string::npos) << r.err;
  }
  // Eight bytes fit, and the passtoken is for exactly that user.
  const ProgramRun fits = run.qvhost(0, {"--config", ini, "signon", "abcdefgh", "--password-stdin",
                                  "--passtoken"}, "pw\n");
  ASSERT_EQ(fits.status, 0) << fits.err;
  const auto lines = lines_of(fits.out);
  ASSERT_EQ(lines.size(), 3u) << fits.out;
  const ProgramRun back = run.qvhost(0, {"--config", ini, "signon", "abcdefgh", "--with-passtoken",
                                  lines[2]});
  EXPECT_EQ(back.out, "verification: 0/0/0 (success)\n") << back.err;
}

}  // namespace
