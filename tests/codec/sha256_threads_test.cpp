// SPDX-License-Identifier: Apache-2.0
// SHA-256 and HMAC-SHA-256 from several threads at once, starting with the
// very first SHA-256 of the process, when the compression variant is still
// being chosen. This file must stay in an executable of its own so that first
// use is real.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "codec/hmac.h"
#include "codec/sha256.h"
#include "codec_test_util.h"

namespace {

using codec_test::hex_of;

TEST(Sha256Threads, ConcurrentDigestsFromFirstUseGiveTheStandardResults) {
  // hashlib.sha256(b"a" * 1000) and hmac.new(b"k" * 100, b"a" * 1000, hashlib.sha256).
  const std::string message(1000, 'a');
  const std::string key(100, 'k');
  const char* digest_expected = "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3";
  const char* mac_expected = "ab7d23e4c5319ca43ea897985451433d6d1d4e6dd8cb46f806e1094be98fd11a";
  const int wrong = codec_test::wrong_in_threads(4, 200, [&] {
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    std::uint8_t mac[HMAC_SHA256_SIZE];
    int bad = 0;
    if (sha256_digest(message.data(), 1000, digest) != 0 ||
        hex_of(digest, sizeof digest) != digest_expected)
      ++bad;
    if (hmac_sha256(key.data(), 100, message.data(), 1000, mac) != 0 ||
        hex_of(mac, sizeof mac) != mac_expected)
      ++bad;
    return bad;
  });
  EXPECT_EQ(wrong, 0);
}

}  // namespace
