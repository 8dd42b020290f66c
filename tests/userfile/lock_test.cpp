// The lock on the file's first byte: shared for readers, exclusive for the
// rewrite, between two streams of one process and between processes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "qvesm/vrbsec.h"
#include "lock_probe.h"
#include "support.h"
#include "userfile/internal.h"

#ifndef _WIN32
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>
#endif

namespace {

class Locks : public testing::Test {
 protected:
  void SetUp() override { uftest::write_bytes(path_, "[alice]\npassword=a\n"); }
  uftest::TempDir dir_;
  std::string path_ = dir_.file("users.dat");
};

TEST_F(Locks, SharedAndExclusiveAsSeenByAnotherStream) {
  const struct {
    bool held_for_update;
    bool probe_exclusive;
    bool conflicts;
  } cases[] = {
      {false, false, false},
      {false, true, true},
      {true, false, true},
      {true, true, true},
  };
  for (const auto& c : cases) {
    std::FILE* held = zQt_OpenLocked(path_.c_str(), c.held_for_update);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(uftest::lock_would_conflict(path_, c.probe_exclusive), c.conflicts)
        << "held for update " << c.held_for_update << ", probe exclusive " << c.probe_exclusive;
    zQt_CloseLocked(held);
    EXPECT_FALSE(uftest::lock_would_conflict(path_, true)) << "released by the close";
  }
}

// A second stream of the same process waits for the first to let go, as a
// second process would. The waiting side records whether the holder had
// already let go when its lock was granted.
TEST_F(Locks, TwoStreamsOfOneProcessExcludeEachOther) {
  const struct {
    const char* label;
    bool held_for_update;
    int (*waiter)(const char* path);
  } cases[] = {
      {"reader waits for an update",
       true,
       [](const char* path) {
         UserRecord* r = nullptr;
         int result = zQt_ReadUserInfo("alice", path, &r);
         std::free(r);
         return result;
       }},
      {"update waits for a reader",
       false,
       [](const char* path) {
         UserRecord r;
         std::memset(&r, 0, sizeof r);
         std::strcpy(r.name, "bob");
         return zQt_WriteUserInfo(&r, path);
       }},
      {"update waits for an update",
       true,
       [](const char* path) { return zQt_DeleteUser("alice", path); }},
  };
  for (const auto& c : cases) {
    SetUp();
    std::FILE* held = zQt_OpenLocked(path_.c_str(), c.held_for_update);
    ASSERT_NE(held, nullptr);
    std::atomic<bool> let_go{false};
    bool let_go_when_granted = false;
    int result = -1;
    std::thread waiter([&] {
      result = c.waiter(path_.c_str());
      let_go_when_granted = let_go.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    let_go.store(true);
    zQt_CloseLocked(held);
    waiter.join();
    EXPECT_EQ(result, 0) << c.label;
    EXPECT_TRUE(let_go_when_granted) << c.label;
  }
}

TEST_F(Locks, SharedLocksCoexist) {
  std::FILE* held = zQt_OpenLocked(path_.c_str(), false);
  ASSERT_NE(held, nullptr);
  char password[ZQ_PASSWORD_SIZE];
  EXPECT_EQ(zQt_GetUserCred("alice", nullptr, path_.c_str(), password, nullptr), 0);
  char** list = nullptr;
  EXPECT_EQ(zQt_ListUsers(path_.c_str(), &list), 0);
  std::free(list);
  zQt_CloseLocked(held);
}

#ifndef _WIN32

void write_byte(int fd, char c) {
  if (write(fd, &c, 1) != 1) _exit(90);
}
char read_byte(int fd) {
  char c = 0;
  if (read(fd, &c, 1) != 1) return 0;
  return c;
}
bool readable_within(int fd, int milliseconds) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, milliseconds) > 0;
}

// The parent holds the exclusive lock; a child's read waits for it. Then the
// child holds it and the parent sees the conflict.
TEST_F(Locks, AChildProcessIsExcluded) {
  int to_child[2];
  int to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  std::FILE* held = zQt_OpenLocked(path_.c_str(), true);
  ASSERT_NE(held, nullptr);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    UserRecord* r = nullptr;
    int result = zQt_ReadUserInfo("alice", path_.c_str(), &r);
    write_byte(to_parent[1], result == 0 ? 'r' : 'x');
    std::free(r);
    std::FILE* mine = zQt_OpenLocked(path_.c_str(), true);
    write_byte(to_parent[1], mine != nullptr ? 'l' : 'x');
    read_byte(to_child[0]);  // hold the lock until told
    zQt_CloseLocked(mine);
    _exit(0);
  }
  EXPECT_FALSE(readable_within(to_parent[0], 300)) << "the child read under our lock";
  zQt_CloseLocked(held);
  EXPECT_EQ(read_byte(to_parent[0]), 'r');
  EXPECT_EQ(read_byte(to_parent[0]), 'l');
  EXPECT_TRUE(uftest::lock_would_conflict(path_, false));
  write_byte(to_child[1], 'g');
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(uftest::lock_would_conflict(path_, true));
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}

UserRecord record_for(const std::string& name, const std::string& password, int level) {
  UserRecord r;
  std::memset(&r, 0, sizeof r);
  std::strncpy(r.name, name.c_str(), sizeof r.name - 1);
  std::strncpy(r.password, password.c_str(), sizeof r.password - 1);
  std::strcpy(r.authorities[0].domain, "SYS");
  r.authorities[0].level = level;
  return r;
}

// Several processes add, replace and remove their own users while others
// read. Every read sees a whole file (the anchor user is always there and the
// list always parses), and the end state is the one a serial run gives.
TEST_F(Locks, ConcurrentProcessesNeverShowAHalfWrittenFile) {
  std::string anchor_section = "[anchor]\npassword=steady\nauth:SYS=all\n";
  // Padding makes every rewrite long enough to take several writes.
  for (int i = 0; i < 40; ++i) anchor_section += "# " + std::string(200, 'p') + "\n";
  uftest::write_bytes(path_, anchor_section);

  constexpr int kWriters = 4;
  constexpr int kReaders = 2;
  constexpr int kRounds = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int round = 0; round < kRounds; ++round) {
        const std::string keep = "keep" + std::to_string(w) + "-" + std::to_string(round);
        const std::string temp = "temp" + std::to_string(w);
        UserRecord r = record_for(keep, "first", 2);
        if (zQt_WriteUserInfo(&r, path_.c_str()) != 0) _exit(1);
        r = record_for(temp, "t", 3);
        if (zQt_WriteUserInfo(&r, path_.c_str()) != 0) _exit(2);
        r = record_for(keep, "second-" + std::to_string(round), 5);
        if (zQt_WriteUserInfo(&r, path_.c_str()) != 0) _exit(3);
        if (zQt_DeleteUser(temp.c_str(), path_.c_str()) != 0) _exit(4);
        if (round % 5 == 4 && zQt_DeleteUser(keep.c_str(), path_.c_str()) != 0) _exit(5);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (int k = 0; k < kReaders; ++k) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 150; ++i) {
        char password[ZQ_PASSWORD_SIZE] = "";
        int32_t level = 0;
        if (zQt_GetUserCred("anchor", "SYS", path_.c_str(), password, &level) != 0) _exit(10);
        if (std::strcmp(password, "steady") != 0 || level != 127) _exit(11);
        char** list = nullptr;
        if (zQt_ListUsers(path_.c_str(), &list) != 0 || list == nullptr) _exit(12);
        if (std::strcmp(list[0], "anchor") != 0) _exit(13);
        std::free(list);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "child " << pid;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "child " << pid;
  }

  // What a serial run leaves: the anchor, and each writer's kept users except
  // every fifth, each with its second password.
  std::vector<std::string> expected{"anchor"};
  for (int w = 0; w < kWriters; ++w) {
    for (int round = 0; round < kRounds; ++round) {
      if (round % 5 != 4) expected.push_back("keep" + std::to_string(w) + "-" + std::to_string(round));
    }
  }
  char** list = nullptr;
  ASSERT_EQ(zQt_ListUsers(path_.c_str(), &list), 0);
  ASSERT_NE(list, nullptr);
  std::vector<std::string> names;
  for (char** p = list; *p != nullptr; ++p) names.emplace_back(*p);
  std::free(list);
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  for (const std::string& name : expected) {
    if (name == "anchor") continue;
    UserRecord* r = nullptr;
    ASSERT_EQ(zQt_ReadUserInfo(name.c_str(), path_.c_str(), &r), 0) << name;
    std::string round = name.substr(name.find('-') + 1);
    EXPECT_EQ(std::string(r->password), "second-" + round) << name;
    EXPECT_EQ(r->authorities[0].level, 5) << name;
    std::free(r);
  }
  EXPECT_EQ(uftest::read_bytes(path_).substr(0, anchor_section.size()), anchor_section);
}

#endif

}  // namespace
