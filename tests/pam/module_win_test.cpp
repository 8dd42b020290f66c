// The built DLL, loaded by the reference host under Wine, through the
// Windows account calls. Wine accepts every logon and refuses every password
// change with NERR_UserNotFound, which is what these tests can show: a
// sign-on succeeds, and a change is attempted against the domain the lookup
// names (or "." when there is none) and its refusal is logged.
#include "host/host.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>

namespace {

using qvhost::Codes;

std::string current_user() {
  char name[256] = {};
  DWORD size = sizeof name;
  return GetUserNameA(name, &size) ? name : "";
}

std::string machine_name() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  return GetComputerNameA(name, &size) ? name : "";
}

class WindowsModule : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    host_ = qvhost::Host::create({.instance = "wintest", .config_path = {}, .log = &log_,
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
    module_.reset();
    host_.reset();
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

TEST_F(WindowsModule, WineAcceptsTheLogon) {
  EXPECT_EQ(sign_on("someone", "anything"), (Codes{0, 0, 0}));
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(WindowsModule, RefusedChangeNamesTheLookedUpDomainOrTheDot) {
  const std::string me = current_user();
  const std::string machine = machine_name();
  ASSERT_FALSE(me.empty());
  struct Case {
    std::string user, domain;
  } cases[] = {{me, machine}, {"no-such-user-qv", "."}};
  for (const Case& c : cases) {
    log_.clear();
    EXPECT_EQ(sign_on(c.user, "old-pw", "new-pw"), (Codes{8, 16, 0})) << c.user;
    const std::string message = "Password change for \"" + c.user + "\" in domain \"" + c.domain +
                                "\" failed: (2221) internal error";
    EXPECT_TRUE(log_.contains(1001, 0, message))
        << (log_.entries().empty() ? "nothing logged" : log_.entries()[0].text);
  }
}

}  // namespace
