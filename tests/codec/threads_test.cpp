// SPDX-License-Identifier: Apache-2.0
// SHA-1 and MD5 from several threads at once, starting with the very first
// SHA-1 of the process, when the compression variant is still being chosen.
// This file must stay in an executable of its own so that first use is real.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec/md5.h"
#include "codec/random.h"
#include "codec/sha1.h"
#include "codec_test_util.h"

namespace {

using codec_test::hex_of;

TEST(CodecThreads, ConcurrentDigestsFromFirstUseGiveTheStandardResults) {
  // hashlib.sha1 / hashlib.md5 of 1000 bytes of "a".
  const std::string message(1000, 'a');
  const char* sha1_expected = "291e9a6c66994949b57ba5e650361e98fc36b1ba";
  const char* md5_expected = "cabe45dcc9ae5b66ba86600cca6b8ba8";
  const int wrong = codec_test::wrong_in_threads(4, 200, [&] {
    std::uint8_t sha1[SHA1_DIGEST_SIZE];
    std::uint8_t md5[MD5_DIGEST_SIZE];
    int bad = 0;
    if (sha1_digest(message.data(), 1000, sha1) != 0 || hex_of(sha1, sizeof sha1) != sha1_expected)
      ++bad;
    if (md5_digest(message.data(), 1000, md5) != 0 || hex_of(md5, sizeof md5) != md5_expected)
      ++bad;
    return bad;
  });
  EXPECT_EQ(wrong, 0);
}

}  // namespace

namespace {

TEST(CodecThreads, ConcurrentRandomBytesAreNeverHandedOutTwice) {
  // Several threads share the process's store of OS random bytes; 8-byte
  // draws that repeated would show two threads given the same bytes.
  constexpr int kThreads = 6;
  constexpr int kDraws = 3000;
  std::atomic<bool> go{false};
  std::vector<std::vector<std::uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kDraws; ++i) {
        std::uint64_t value = 0;
        random_bytes(&value, sizeof value);
        drawn[static_cast<std::size_t>(t)].push_back(value);
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> distinct;
  for (const auto& values : drawn) distinct.insert(values.begin(), values.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads) * kDraws);
}

}  // namespace
