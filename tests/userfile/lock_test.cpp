// SPDX-License-Identifier: Apache-2.0
// The lock on the file's first byte: shared for readers, exclusive for the
// rewrite, between two streams of one process and between processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qvesm/vrbsec.h"
#include "lock_probe.h"
#include "support.h"
#include "userfile/internal.h"
#ifdef __linux__
#include "tests/proc_state.h"
#endif

#ifndef _WIN32
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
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
#ifdef __linux__
    // The waiter is seen asleep in its lock call before the holder lets go.
    std::string seen;
    ASSERT_TRUE(proc_state::wait_for(getpid(), [](const std::vector<proc_state::Thread>& ts) {
      for (const proc_state::Thread& t : ts)
        if (t.state == 'S' && t.syscall == SYS_fcntl) return true;
      return false;
    }, &seen)) << c.label << ": " << seen;
#else
    // Windows shows no thread's wait from outside: the waiter has this long
    // to reach its lock call, and a waiter granted early fails the check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
#endif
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

#endif  // !_WIN32

UserRecord record_for(const std::string& name, const std::string& password, int level) {
  UserRecord r;
  std::memset(&r, 0, sizeof r);
  std::strncpy(r.name, name.c_str(), sizeof r.name - 1);
  std::strncpy(r.password, password.c_str(), sizeof r.password - 1);
  std::strcpy(r.authorities[0].domain, "SYS");
  r.authorities[0].level = level;
  return r;
}

// Several workers add, replace and remove their own users while others read.
// Every read sees a whole file (the anchor user is always there and the list
// always parses), and the end state is the one a serial run gives. The workers
// run as processes and as threads; each opens its own streams either way.
class Concurrent : public testing::Test {
 protected:
  static constexpr int kWriters = 4;
  static constexpr int kReaders = 2;
  static constexpr int kRounds = 25;

  void SetUp() override {
    anchor_section_ = "[anchor]\npassword=steady\nauth:SYS=all\n";
    // Padding makes every rewrite long enough to take several writes.
    for (int i = 0; i < 40; ++i) anchor_section_ += "# " + std::string(200, 'p') + "\n";
    uftest::write_bytes(path_, uftest::disk(anchor_section_));
  }

  // 0, or the number of the step that failed.
  int writer(int w) const {
    for (int round = 0; round < kRounds; ++round) {
      const std::string keep = "keep" + std::to_string(w) + "-" + std::to_string(round);
      const std::string temp = "temp" + std::to_string(w);
      UserRecord r = record_for(keep, "first", 2);
      if (zQt_WriteUserInfo(&r, path_.c_str()) != 0) return 1;
      r = record_for(temp, "t", 3);
      if (zQt_WriteUserInfo(&r, path_.c_str()) != 0) return 2;
      r = record_for(keep, "second-" + std::to_string(round), 5);
      if (zQt_WriteUserInfo(&r, path_.c_str()) != 0) return 3;
      if (zQt_DeleteUser(temp.c_str(), path_.c_str()) != 0) return 4;
      if (round % 5 == 4 && zQt_DeleteUser(keep.c_str(), path_.c_str()) != 0) return 5;
    }
    return 0;
  }

  int reader() const {
    for (int i = 0; i < 150; ++i) {
      char password[ZQ_PASSWORD_SIZE] = "";
      int32_t level = 0;
      if (zQt_GetUserCred("anchor", "SYS", path_.c_str(), password, &level) != 0) return 10;
      if (std::strcmp(password, "steady") != 0 || level != 127) return 11;
      char** list = nullptr;
      if (zQt_ListUsers(path_.c_str(), &list) != 0 || list == nullptr) return 12;
      bool anchor_first = std::strcmp(list[0], "anchor") == 0;
      std::free(list);
      if (!anchor_first) return 13;
    }
    return 0;
  }

  void expect_serial_end_state() const {
    std::vector<std::string> expected{"anchor"};
    for (int w = 0; w < kWriters; ++w) {
      for (int round = 0; round < kRounds; ++round) {
        if (round % 5 != 4) {
          expected.push_back("keep" + std::to_string(w) + "-" + std::to_string(round));
        }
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
    const std::string start = uftest::disk(anchor_section_);
    EXPECT_EQ(uftest::read_bytes(path_).substr(0, start.size()), start);
  }

  uftest::TempDir dir_;
  std::string path_ = dir_.file("users.dat");
  std::string anchor_section_;
};

TEST_F(Concurrent, ThreadsNeverSeeAHalfWrittenFile) {
  std::vector<int> results(kWriters + kReaders, -1);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] { results[static_cast<std::size_t>(w)] = writer(w); });
  }
  for (int k = 0; k < kReaders; ++k) {
    threads.emplace_back([&, k] { results[static_cast<std::size_t>(kWriters + k)] = reader(); });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], 0) << "worker " << i;
  expect_serial_end_state();
}

#ifndef _WIN32
TEST_F(Concurrent, ProcessesNeverSeeAHalfWrittenFile) {
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters + kReaders; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(w < kWriters ? writer(w) : reader());
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "child " << pid;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "child " << pid;
  }
  expect_serial_end_state();
}
#endif

}  // namespace
