// A test program of the PAM layer needs pam_wrapper and nss_wrapper preloaded
// from its first instruction, which only a fresh process can have: outside a
// sandbox it runs itself again inside scripts/pam-sandbox.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (std::getenv("QVESM_PAM_SANDBOX") == nullptr) {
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
