// SPDX-License-Identifier: Apache-2.0
// The demo sandbox in examples/pam does what its README promises, with the
// module's default PAM service.
#include "loaded_module.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using qvhost::Codes;

// Every test loads its own module and host; the inherited TearDown terminates the module before
// the host is released.
class DemoSandbox : public LoadedModule {
 protected:
  // The accounts are reset before the module starts, so a password changed in one test cannot
  // decide the next.
  void SetUp() override {
    pam_sandbox::reset();
    // No configuration: the module asks the service "qvesm".
    start("pamdemo", {});
  }
};

TEST_F(DemoSandbox, AccountsBehaveAsDescribed) {
  EXPECT_EQ(sign_on("demo", "demo-secret"), (Codes{0, 0, 0}));
  EXPECT_EQ(sign_on("demo", "wrong"), (Codes{8, 8, 0}));
  // The old password is right but expired and no new one is supplied, hence 12 rather than the 8
  // of a wrong password.
  EXPECT_EQ(sign_on("expired", "old-secret"), (Codes{8, 12, 0}));
  EXPECT_EQ(sign_on("refused", "refused-secret"), (Codes{8, 48, 0}));
  EXPECT_EQ(sign_on("fixed", "fixed-secret"), (Codes{0, 0, 0}));
  EXPECT_EQ(sign_on("bob", "anything"), Codes{});
  // start() clears the log after initialisation, so this covers just the sign-ons above, refused
  // ones included.
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(DemoSandbox, ExpiredPasswordIsChanged) {
  EXPECT_EQ(sign_on("expired", "old-secret", "new-secret"), (Codes{0, 0, 4}));
  // These two sign-ons rely on the change above having been stored: the new password works and the
  // old one now counts as wrong.
  EXPECT_EQ(sign_on("expired", "new-secret"), (Codes{0, 0, 0}));
  EXPECT_EQ(sign_on("expired", "old-secret"), (Codes{8, 8, 0}));
}

TEST_F(DemoSandbox, RefusedChangeIsLogged) {
  EXPECT_EQ(sign_on("fixed", "fixed-secret", "new-secret"), (Codes{8, 16, 0}));
  EXPECT_TRUE(log_.contains(1001, 0,
                            "Password change for \"fixed\" in domain \"qvdemo\" failed: (2245) "
                            "password requirements not satisfied"));
}

}  // namespace
