// SPDX-License-Identifier: Apache-2.0
// A writer process killed with SIGKILL at random moments of its rewrites of a
// large file: every file left behind, once opened again, parses and is the
// old or the new content byte for byte. The test command runs a few dozen
// kills; scripts/userfile-kill runs many more (QVESM_KILL_ROUNDS).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "qvesm/vrbsec.h"
#include "support.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

UserRecord record(const char* name, const char* password) {
  UserRecord r;
  std::memset(&r, 0, sizeof r);
  std::strcpy(r.name, name);
  std::strcpy(r.password, password);
  std::strcpy(r.authorities[0].domain, "SYS");
  r.authorities[0].level = 127;
  return r;
}

TEST(Kill, EverySurvivorIsTheOldOrTheNewContent) {
  int rounds = 40;
  if (const char* asked = std::getenv("QVESM_KILL_ROUNDS")) rounds = std::atoi(asked);
  uftest::TempDir dir;
  const std::string path = dir.file("users.dat");

  // 20,000 users; the one rewritten sits early, so that a change of its
  // length moves nearly the whole file, while a change that keeps it is
  // written in place; a second one is added and removed at the end.
  std::string base;
  for (int i = 0; i < 20000; ++i) {
    base += "[user" + std::to_string(i) + "]\npassword=AAECAwQF:WBiUcJMt6ilWTCaX/Mq+AQ==\n"
            "auth:SYS=read-only\n\n";
  }
  uftest::write_bytes(path, base);
  // The states the writer moves between, in order: a, b (a longer password),
  // b2 (one of b's length, in place), b again (in place), c (b and one more
  // user), b again.
  UserRecord a = record("user10", "first");
  UserRecord b = record("user10", "second");
  UserRecord b2 = record("user10", "2econd");
  UserRecord extra = record("zz-extra", "x");
  ASSERT_EQ(zQt_WriteUserInfo(&a, path.c_str()), 0);
  const std::string state_a = uftest::read_bytes(path);
  ASSERT_EQ(zQt_WriteUserInfo(&b, path.c_str()), 0);
  const std::string state_b = uftest::read_bytes(path);
  ASSERT_EQ(zQt_WriteUserInfo(&b2, path.c_str()), 0);
  const std::string state_b2 = uftest::read_bytes(path);
  ASSERT_EQ(state_b2.size(), state_b.size());
  ASSERT_EQ(zQt_WriteUserInfo(&b, path.c_str()), 0);
  ASSERT_EQ(uftest::read_bytes(path), state_b);
  ASSERT_EQ(zQt_WriteUserInfo(&extra, path.c_str()), 0);
  const std::string state_c = uftest::read_bytes(path);
  ASSERT_EQ(zQt_DeleteUser("zz-extra", path.c_str()), 0);
  ASSERT_EQ(uftest::read_bytes(path), state_b);

  std::mt19937 random(12345);
  int journals_left = 0;
  for (int round = 0; round < rounds; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        if (zQt_WriteUserInfo(&a, path.c_str()) != 0) _exit(1);
        if (zQt_WriteUserInfo(&b, path.c_str()) != 0) _exit(1);
        if (zQt_WriteUserInfo(&b2, path.c_str()) != 0) _exit(1);
        if (zQt_WriteUserInfo(&b, path.c_str()) != 0) _exit(1);
        if (zQt_WriteUserInfo(&extra, path.c_str()) != 0) _exit(1);
        if (zQt_DeleteUser("zz-extra", path.c_str()) != 0) _exit(1);
      }
    }
    timespec pause{0, static_cast<long>(std::uniform_int_distribution<int>(0, 40'000'000)(random))};
    nanosleep(&pause, nullptr);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

    journals_left += std::filesystem::exists(path + "-journal") ? 1 : 0;
    char** list = nullptr;
    ASSERT_EQ(zQt_ListUsers(path.c_str(), &list), 0) << "round " << round;
    std::free(list);
    const std::string found = uftest::read_bytes(path);
    const bool known =
        found == state_a || found == state_b || found == state_b2 || found == state_c;
    ASSERT_TRUE(known) << "round " << round << ": " << found.size() << " bytes, not "
                       << state_a.size() << ", " << state_b.size() << " (b or b2) or "
                       << state_c.size();
    EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
    // Every writer starts from b, so that its states are the ones above.
    uftest::write_bytes(path, state_b);
  }
  std::printf("kills: %d, journals left beside the file: %d\n", rounds, journals_left);
}

}  // namespace
#endif
