// The demo sandbox in examples/pam does what its README promises, with the
// module's default PAM service.
#include "host/host.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using qvhost::Codes;

class DemoSandbox : public testing::Test {
 protected:
  void SetUp() override {
    pam_sandbox::reset();
    std::string error;
    // No configuration: the module asks the service "qvesm".
    host_ = qvhost::Host::create({.instance = "pamdemo", .config_path = {}, .log = &log_,
                                  .remove_shared_on_close = true},
                                 &error);
    ASSERT_NE(host_, nullptr) << error;
    module_ = qvhost::Module::load(QV_MODULE_PATH, &error);
    ASSERT_NE(module_, nullptr) << error;
    ASSERT_EQ(module_->init(*host_), 0);
    log_.clear();
  }
  void TearDown() override {
    if (module_) module_->terminate();
  }

  Codes sign_on(const std::string& user, const std::string& password,
                const std::string& new_password = {}) {
    auto request = host_->make_request({.kind = 1, .flags = 0, .user = user,
                                        .password = password, .new_password = new_password,
                                        .group = {}, .data = nullptr, .data_length = 0,
                                        .acee = nullptr});
    EXPECT_EQ(module_->request(*request), 0);
    return request->codes();
  }

  qvhost::CaptureSink log_;
  std::unique_ptr<qvhost::Host> host_;
  std::unique_ptr<qvhost::Module> module_;
};

TEST_F(DemoSandbox, AccountsBehaveAsDescribed) {
  EXPECT_EQ(sign_on("demo", "demo-secret"), (Codes{0, 0, 0}));
  EXPECT_EQ(sign_on("demo", "wrong"), (Codes{8, 8, 0}));
  EXPECT_EQ(sign_on("expired", "old-secret"), (Codes{8, 12, 0}));
  EXPECT_EQ(sign_on("refused", "refused-secret"), (Codes{8, 48, 0}));
  EXPECT_EQ(sign_on("fixed", "fixed-secret"), (Codes{0, 0, 0}));
  EXPECT_EQ(sign_on("bob", "anything"), Codes{});
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(DemoSandbox, ExpiredPasswordIsChanged) {
  EXPECT_EQ(sign_on("expired", "old-secret", "new-secret"), (Codes{0, 0, 4}));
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
