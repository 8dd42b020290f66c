// Salts drawn by many processes started at the same moment from the same
// parent: forked children share the parent's runtime generator state, heap
// layout and clock, so only a per-process source tells their bytes apart.
#include "codec/random.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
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
