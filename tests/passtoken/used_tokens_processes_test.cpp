// SPDX-License-Identifier: Apache-2.0
// The used-token record shared by several processes through a real shared
// mapping and a process-shared lock, as the instance's processes will share
// it: every token presented by all of them at once is accepted exactly once.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "passtoken/tables/used_tokens.h"

namespace {

constexpr int kProcesses = 6;
constexpr std::uint32_t kTokens = 400;
constexpr std::uint32_t kCapacity = 512;

// What the processes share: the lock, one acceptance counter per token, and
// the table's block.
struct Shared {
  pthread_mutex_t lock;
  std::uint32_t accepted[kTokens];
  std::uint32_t refused[kTokens];
  std::uint32_t other[kProcesses];
  alignas(8) std::uint8_t block[pt_used_block_size(kCapacity)];
};

void token_digest(std::uint32_t token, std::uint8_t out[PT_USED_DIGEST_BYTES]) {
  // Spread like MAC outputs, so runs form as they would in use.
  std::mt19937 random(token * 2654435761u + 1u);
  for (std::size_t i = 0; i < PT_USED_DIGEST_BYTES; ++i) {
    out[i] = static_cast<std::uint8_t>(random());
  }
}

// One process: present every token once, in an order of its own, each under
// the lock, as a verifier would after the token's digest matched.
int present_all(Shared* shared, int index) {
  std::vector<std::uint32_t> order(kTokens);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(index) + 17u));
  for (std::uint32_t token : order) {
    std::uint8_t digest[PT_USED_DIGEST_BYTES];
    token_digest(token, digest);
    // Each token of a user of its own: the record's per-user share is not
    // what this test is about.
    const std::string user = "user" + std::to_string(token);
    if (pthread_mutex_lock(&shared->lock) != 0) return 1;
    const int result = pt_used_insert(shared->block, sizeof shared->block,
                                      PtUsedToken{digest, 900, 2000, user.c_str()}, 1000);
    if (result == PT_USED_OK) {
      ++shared->accepted[token];
    } else if (result == PT_USED_ALREADY) {
      ++shared->refused[token];
    } else {
      ++shared->other[index];
    }
    pthread_mutex_unlock(&shared->lock);
  }
  return 0;
}

TEST(UsedTokensAcrossProcesses, EachTokenIsAcceptedByExactlyOneProcess) {
  void* mapping = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                       -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  auto* shared = static_cast<Shared*>(mapping);
  std::memset(shared, 0, sizeof(Shared));
  pthread_mutexattr_t attributes;
  ASSERT_EQ(pthread_mutexattr_init(&attributes), 0);
  ASSERT_EQ(pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED), 0);
  ASSERT_EQ(pthread_mutex_init(&shared->lock, &attributes), 0);
  pthread_mutexattr_destroy(&attributes);
  // Each process attaches; the first finds zeros and formats, the rest keep it.
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 1;
      if (pthread_mutex_lock(&shared->lock) == 0) {
        status = pt_used_attach(shared->block, sizeof shared->block, 800, 60) == PT_USED_OK ? 0 : 1;
        pthread_mutex_unlock(&shared->lock);
      }
      if (status == 0) status = present_all(shared, i);
      _exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  for (std::uint32_t token = 0; token < kTokens; ++token) {
    EXPECT_EQ(shared->accepted[token], 1u) << "token " << token;
    EXPECT_EQ(shared->refused[token], static_cast<std::uint32_t>(kProcesses - 1)) << "token " << token;
  }
  for (int i = 0; i < kProcesses; ++i) EXPECT_EQ(shared->other[i], 0u) << "process " << i;
  std::uint32_t live = 0;
  ASSERT_EQ(pt_used_live_count(shared->block, sizeof shared->block, 1000, &live), PT_USED_OK);
  EXPECT_EQ(live, kTokens);
  pthread_mutex_destroy(&shared->lock);
  munmap(mapping, sizeof(Shared));
}

}  // namespace
