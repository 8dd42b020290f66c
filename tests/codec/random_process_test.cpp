// SPDX-License-Identifier: Apache-2.0
// Salts drawn by many processes started at the same moment from the same
// parent: forked children share the parent's runtime generator state, heap
// layout and clock, so only a per-process source tells their bytes apart.
#include "codec/random.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <set>
#include <vector>

namespace {

constexpr int kProcesses = 365;
constexpr std::size_t kSaltSize = 6;  // a user file's salt
using Salt = std::array<std::uint8_t, kSaltSize>;

bool read_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

TEST(RandomAcrossProcesses, ForkedChildrenAllDrawDistinctSalts) {
  // Give the parent's runtime generator a state every child inherits.
  std::uint8_t warm[4];
  random_bytes(warm, sizeof warm);

  std::vector<Salt> salts;
  for (int i = 0; i < kProcesses; ++i) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      Salt salt{};
      random_bytes(salt.data(), kSaltSize);
      const bool written = write(fds[1], salt.data(), kSaltSize) == static_cast<ssize_t>(kSaltSize);
      _exit(written ? 0 : 1);
    }
    close(fds[1]);
    Salt salt{};
    const bool got = read_all(fds[0], salt.data(), kSaltSize);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << i;
    ASSERT_TRUE(got) << "child " << i;
    salts.push_back(salt);
  }
  const std::set<Salt> distinct(salts.begin(), salts.end());
  EXPECT_EQ(distinct.size(), salts.size());
}

}  // namespace

namespace {

// Draws 16 bytes in a child started by start_child and returns them; the
// parent draws its next 16 bytes into parent_next once the child is done.
template <typename Start>
void child_and_parent_draw(Start start_child, std::array<std::uint8_t, 16>& child_bytes,
                           std::array<std::uint8_t, 16>& parent_next) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = start_child();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    std::array<std::uint8_t, 16> bytes{};
    random_bytes(bytes.data(), 16);
    const bool written = write(fds[1], bytes.data(), bytes.size()) ==
                         static_cast<ssize_t>(bytes.size());
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  const bool got = read_all(fds[0], child_bytes.data(), child_bytes.size());
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(got);
  random_bytes(parent_next.data(), 16);
}

// The parent's store holds bytes drawn ahead when it forks. A child that
// handed out a copy of them would give exactly the bytes the parent gives
// next; both the fork handler and the kernel's wiping of the store's page
// must prevent that.
TEST(RandomAcrossProcesses, AChildNeverHandsOutTheBytesItsParentHoldsAhead) {
  struct Way {
    const char* name;
    pid_t (*start)();
  };
  const Way ways[] = {
      {"fork", [] { return fork(); }},
      // A bare fork system call runs no fork handlers: the kernel's wiping
      // of the store's page alone must keep the child from its parent's bytes.
      {"raw fork", [] { return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    for (int i = 0; i < 20; ++i) {
      std::uint8_t warm[2];
      random_bytes(warm, sizeof warm);  // the store now holds bytes ahead
      std::array<std::uint8_t, 16> child_bytes{}, parent_next{};
      child_and_parent_draw(way.start, child_bytes, parent_next);
      ASSERT_NE(child_bytes, parent_next) << "round " << i;
    }
  }
}

}  // namespace
