// SPDX-License-Identifier: Apache-2.0
// Every digest from several threads at once, starting with the very first
// SHA-1 and SHA-256 of the process, when each one's compression variant is
// still being chosen. This file must stay in an executable of its own so that
// first use is real.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec/hmac.h"
#include "codec/md5.h"
#include "codec/random.h"
#include "codec/sha1.h"
#include "codec/sha256.h"
#include "codec_test_util.h"

namespace {

using codec_test::hex_of;

const std::string kMessage(1000, 'a');
const std::string kKey(100, 'k');

// One row per digest: its name, what it gives for 1000 bytes of "a" (hashlib;
// the MAC under 100 bytes of "k", hmac.new), and the call into the codec.
struct DigestRow {
  const char* name;
  const char* expected;
  std::string (*run)();
};

template <std::size_t N>
std::string hex_or_failure(int code, const std::uint8_t (&out)[N]) {
  return code == 0 ? hex_of(out, N) : "call failed with " + std::to_string(code);
}

const std::array<DigestRow, 4> kDigests = {{
    {"SHA-1", "291e9a6c66994949b57ba5e650361e98fc36b1ba",
     [] {
       std::uint8_t out[SHA1_DIGEST_SIZE];
       return hex_or_failure(sha1_digest(kMessage.data(), 1000, out), out);
     }},
    {"MD5", "cabe45dcc9ae5b66ba86600cca6b8ba8",
     [] {
       std::uint8_t out[MD5_DIGEST_SIZE];
       return hex_or_failure(md5_digest(kMessage.data(), 1000, out), out);
     }},
    {"SHA-256", "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3",
     [] {
       std::uint8_t out[SHA256_DIGEST_SIZE];
       return hex_or_failure(sha256_digest(kMessage.data(), 1000, out), out);
     }},
    {"HMAC-SHA-256", "ab7d23e4c5319ca43ea897985451433d6d1d4e6dd8cb46f806e1094be98fd11a",
     [] {
       std::uint8_t out[HMAC_SHA256_SIZE];
       return hex_or_failure(hmac_sha256(kKey.data(), 100, kMessage.data(), 1000, out), out);
     }},
}};

TEST(CodecThreads, ConcurrentDigestsFromFirstUseGiveTheStandardResults) {
  // Every thread runs every row each round, so each digest's first use is
  // raced by all threads; a wrong result is counted against its row.
  std::array<std::atomic<int>, kDigests.size()> wrong{};
  std::array<std::string, kDigests.size()> seen;
  std::atomic<bool> noted{false};
  codec_test::wrong_in_threads(4, 200, [&] {
    for (std::size_t i = 0; i < kDigests.size(); ++i) {
      const std::string got = kDigests[i].run();
      if (got != kDigests[i].expected) {
        if (wrong[i]++ == 0 && !noted.exchange(true)) seen[i] = got;
      }
    }
    return 0;
  });
  for (std::size_t i = 0; i < kDigests.size(); ++i) {
    EXPECT_EQ(wrong[i].load(), 0) << kDigests[i].name << " wrong " << wrong[i].load()
                                  << " times of 800; one result seen: " << seen[i];
  }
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
