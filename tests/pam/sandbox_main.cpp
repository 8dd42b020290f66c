// SPDX-License-Identifier: Apache-2.0
// A test program of the PAM layer needs pam_wrapper and nss_wrapper preloaded
// from its first instruction, which only a fresh process can have: outside its
// sandbox (none, or one made from other accounts) it runs itself again inside
// scripts/pam-sandbox.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace {

bool inside_own_sandbox() {
  const char* accounts = std::getenv("QVESM_PAM_ACCOUNTS");
  if (std::getenv("QVESM_PAM_SANDBOX") == nullptr || accounts == nullptr) return false;
  std::error_code error;
  return std::filesystem::equivalent(accounts, QV_PAM_ACCOUNTS, error);
}

}  // namespace

int main(int argc, char** argv) {
  if (!inside_own_sandbox()) {
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
      std::perror("readlink /proc/self/exe");
      return 1;
    }
    std::vector<char*> args = {const_cast<char*>(QV_PAM_SANDBOX_SCRIPT),
                               const_cast<char*>("--accounts"),
                               const_cast<char*>(QV_PAM_ACCOUNTS), const_cast<char*>("--"),
                               self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(QV_PAM_SANDBOX_SCRIPT, args.data());
    std::perror("exec " QV_PAM_SANDBOX_SCRIPT);
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
