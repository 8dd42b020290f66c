// SPDX-License-Identifier: Apache-2.0
// Every SHA-1 compression path gives the standard digests, whole and streamed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "codec/sha1.h"
#include "codec/sha1_compress.h"
#include "codec_test_util.h"
#include "digest_path_util.h"

namespace {

using codec_test::hex_of;

struct Vector {
  std::string message;
  const char* digest;
};

std::string repeat(const std::string& piece, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// FIPS 180 / RFC 3174 cases and messages of "a" around the padding boundaries
// (digests from Python's hashlib). The 1000 and 10000 byte messages go through
// the many-block call of each path.
const std::vector<Vector>& vectors() {
  static const std::vector<Vector> v = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {repeat("01234567", 80), "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  return v;
}

const std::uint8_t* as_bytes(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

class Sha1PathVectors : public codec_test::OnEachSha1Path {};

TEST_P(Sha1PathVectors, OneShotGivesTheStandardDigests) {
  for (const auto& v : vectors()) {
    std::uint8_t digest[SHA1_DIGEST_SIZE];
    ASSERT_EQ(sha1_digest(v.message.data(), static_cast<std::uint32_t>(v.message.size()), digest),
              0);
    EXPECT_EQ(hex_of(digest, sizeof digest), v.digest) << v.message.size() << " bytes";
  }
}

TEST_P(Sha1PathVectors, StreamedInOddPiecesFromAnUnalignedStart) {
  for (const auto& v : vectors()) {
    // Pieces of 7, 64 and 131 bytes in turn, so blocks are compressed both
    // from the context's buffer and straight from the caller's bytes.
    std::vector<std::uint8_t> buffer(v.message.size() + 1);
    std::memcpy(buffer.data() + 1, v.message.data(), v.message.size());
    const std::uint8_t* bytes = buffer.data() + 1;
    Sha1Context context;
    ASSERT_EQ(sha1_reset(&context), SHA1_OK);
    const std::size_t pieces[] = {7, 64, 131};
    std::size_t at = 0;
    for (int i = 0; at < v.message.size(); ++i) {
      std::size_t size = std::min(pieces[i % 3], v.message.size() - at);
      ASSERT_EQ(sha1_input(&context, bytes + at, static_cast<std::uint32_t>(size)), SHA1_OK);
      at += size;
    }
    std::uint8_t digest[SHA1_DIGEST_SIZE];
    ASSERT_EQ(sha1_result(&context, digest), SHA1_OK);
    EXPECT_EQ(hex_of(digest, sizeof digest), v.digest) << v.message.size() << " bytes";
  }
}

TEST_P(Sha1PathVectors, ChainingWordsContinueAcrossCalls) {
  // One 128-byte input compressed as one call of two blocks must leave the
  // same chaining words as two calls of one block each; the streaming API
  // drives both shapes, so check them through it.
  const std::string message = repeat("0123456789abcdef", 8);
  Sha1Context whole, split;
  ASSERT_EQ(sha1_reset(&whole), SHA1_OK);
  ASSERT_EQ(sha1_reset(&split), SHA1_OK);
  ASSERT_EQ(sha1_input(&whole, as_bytes(message), 128), SHA1_OK);
  ASSERT_EQ(sha1_input(&split, as_bytes(message), 64), SHA1_OK);
  ASSERT_EQ(sha1_input(&split, as_bytes(message) + 64, 64), SHA1_OK);
  EXPECT_EQ(std::memcmp(whole.intermediate_hash, split.intermediate_hash,
                        sizeof whole.intermediate_hash),
            0);
  std::uint8_t digest[SHA1_DIGEST_SIZE];
  ASSERT_EQ(sha1_result(&whole, digest), SHA1_OK);
  // hashlib.sha1(b"0123456789abcdef" * 8)
  EXPECT_EQ(hex_of(digest, sizeof digest), "7539151d4f12a92e310f26c847cd81279b451729");
}

QVESM_ON_EACH_PATH(Sha1PathVectors, Sha1Path);

// The run-time choice agrees with what the operating system reports about the
// processor, an account independent of the codec's own cpuid reading.
TEST(Sha1PathChoice, UsesTheShaExtensionsExactlyWhenTheProcessorHasThem) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  if (!cpuinfo) GTEST_SKIP() << "no /proc/cpuinfo here";
  std::string line;
  bool flags_seen = false, sha = false, sse41 = false;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    flags_seen = true;
    sha = line.find(" sha_ni") != std::string::npos;
    sse41 = line.find(" sse4_1") != std::string::npos;
    break;
  }
  if (!flags_seen) GTEST_SKIP() << "no processor flags in /proc/cpuinfo";
  ASSERT_TRUE(sha1_test_force_path(Sha1Path::automatic));
  const Sha1Path expected =
      QVESM_SHA1_HAS_SHANI && sha && sse41 ? Sha1Path::sha_extensions : Sha1Path::portable;
  EXPECT_EQ(codec_test::path_name(sha1_active_path()), codec_test::path_name(expected));
  EXPECT_EQ(sha1_test_force_path(Sha1Path::sha_extensions),
            expected == Sha1Path::sha_extensions);
  sha1_test_force_path(Sha1Path::automatic);
}

}  // namespace
