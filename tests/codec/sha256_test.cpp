// SPDX-License-Identifier: Apache-2.0
// SHA-256 on every compression path: the standard digests whole, in pieces
// and from unaligned memory, and the streaming calls' contract.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "codec/sha256.h"
#include "codec/sha256_compress.h"
#include "codec_test_util.h"
#include "digest_path_util.h"

namespace {

using codec_test::hex_of;

// Checks SHA-256 against fixed digests, then the streaming context's rules and the automatic
// choice of compression path. The Sha256Vectors tests run under a fixture that forces one path
// before each test, skips the test where that path is unavailable, and returns to the automatic
// choice afterwards. They take messages from vectors() and hash them in one call or through
// streamed(). The Sha256Context tests force no path and write or read context fields directly
// where the calls alone cannot show the rule. The last test forces paths itself, so it must
// restore the automatic choice too.
struct Vector {
  std::string message;
  const char* digest;
};

// FIPS 180-4 example messages (one block, two blocks, the 896-bit message and
// one million "a"), and messages of "a" on each side of the padding
// boundaries (digests from Python's hashlib).
const std::vector<Vector>& vectors() {
  // Static, so the table with its million-byte message is built once and shared by reference among
  // the tests and paths.
  static const std::vector<Vector> v = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return v;
}

const std::uint8_t* as_bytes(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Hashes the bytes in pieces that end at the given cuts. Cuts are offsets from the start, not
// piece sizes, and must ascend without passing size; otherwise the unsigned subtraction would wrap
// into a huge length. Cuts {7, 71} on 120 bytes feed 7, 64 and then 49 bytes.
std::string streamed(const std::uint8_t* bytes, std::size_t size,
                     const std::vector<std::size_t>& cuts) {
  Sha256Context context;
  EXPECT_EQ(sha256_reset(&context), SHA256_OK);
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    EXPECT_EQ(sha256_input(&context, bytes + at, static_cast<std::uint32_t>(cut - at)), SHA256_OK);
    at = cut;
  }
  // Feeds whatever follows the last cut. With no cuts this is the whole message, and with a cut at
  // the very end it is a zero-byte input that must succeed.
  EXPECT_EQ(sha256_input(&context, bytes + at, static_cast<std::uint32_t>(size - at)), SHA256_OK);
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  EXPECT_EQ(sha256_result(&context, digest), SHA256_OK);
  return hex_of(digest, sizeof digest);
}

class Sha256Vectors : public codec_test::OnEachSha256Path {};

TEST_P(Sha256Vectors, OneShotFromEveryAlignment) {
  for (const auto& v : vectors()) {
    // Four offsets cover each position of the message relative to a 32-bit word.
    for (std::size_t offset = 0; offset < 4; ++offset) {
      // One byte of slack, so even the empty message has a real address.
      std::vector<std::uint8_t> buffer(v.message.size() + offset + 1);
      std::memcpy(buffer.data() + offset, v.message.data(), v.message.size());
      std::uint8_t digest[SHA256_DIGEST_SIZE];
      ASSERT_EQ(sha256_digest(buffer.data() + offset, static_cast<std::uint32_t>(v.message.size()),
                              digest),
                0);
      EXPECT_EQ(hex_of(digest, sizeof digest), v.digest)
          << v.message.size() << " bytes at offset " << offset;
    }
  }
}

TEST_P(Sha256Vectors, SplitInTwoAtEveryOffset) {
  for (const auto& v : vectors()) {
    // Cutting a message of a million bytes at each offset would hash it a million times over.
    if (v.message.size() > 1000) continue;  // the million is covered below
    // Includes 0 and the full size, so an empty first piece and an empty last piece are both
    // tried.
    for (std::size_t cut = 0; cut <= v.message.size(); ++cut) {
      ASSERT_EQ(streamed(as_bytes(v.message), v.message.size(), {cut}), v.digest)
          << v.message.size() << " bytes cut at " << cut;
    }
  }
}

TEST_P(Sha256Vectors, ByteByByteAndInOddPiecesFromAnUnalignedStart) {
  for (const auto& v : vectors()) {
    // The extra byte shifts the message to an odd start, and it gives the empty message a non-null
    // address.
    std::vector<std::uint8_t> buffer(v.message.size() + 1);
    std::memcpy(buffer.data() + 1, v.message.data(), v.message.size());
    const std::uint8_t* bytes = buffer.data() + 1;

    std::vector<std::size_t> every_byte;
    // Starts at 1 because a cut at 0 would only add an empty piece. A 3-byte message gets cuts 1
    // and 2, and streamed() feeds its last byte.
    for (std::size_t at = 1; at < v.message.size(); ++at) every_byte.push_back(at);
    EXPECT_EQ(streamed(bytes, v.message.size(), every_byte), v.digest)
        << v.message.size() << " bytes, one at a time";

    // Pieces of 7, 64 and 131 bytes in turn, so blocks are compressed both
    // from the context's buffer and straight from the caller's bytes.
    std::vector<std::size_t> odd;
    const std::size_t pieces[] = {7, 64, 131};
    // The condition advances the offset before testing it, so the body sees the end of each piece:
    // 7, 71, 202, 209 and so on. A 120-byte message gets cuts 7 and 71, and the remaining 49 bytes
    // go in the closing call.
    for (std::size_t at = 0, i = 0; (at += pieces[i % 3]) < v.message.size(); ++i) {
      odd.push_back(at);
    }
    EXPECT_EQ(streamed(bytes, v.message.size(), odd), v.digest)
        << v.message.size() << " bytes in odd pieces";
  }
}

TEST_P(Sha256Vectors, ChainingWordsContinueAcrossCalls) {
  // Two blocks in one call leave the same chaining words as one block per call.
  const std::string message(128, 'q');
  Sha256Context whole, split;
  ASSERT_EQ(sha256_reset(&whole), SHA256_OK);
  ASSERT_EQ(sha256_reset(&split), SHA256_OK);
  ASSERT_EQ(sha256_input(&whole, as_bytes(message), 128), SHA256_OK);
  ASSERT_EQ(sha256_input(&split, as_bytes(message), 64), SHA256_OK);
  ASSERT_EQ(sha256_input(&split, as_bytes(message) + 64, 64), SHA256_OK);
  // Compared before any result call, so the words come from the message blocks alone, with no
  // padding mixed in.
  EXPECT_EQ(std::memcmp(whole.intermediate_hash, split.intermediate_hash,
                        sizeof whole.intermediate_hash),
            0);
}

// A TEST_P suite has nothing to run until it is instantiated with its parameter values.
QVESM_ON_EACH_PATH(Sha256Vectors, Sha256Path);

TEST(Sha256Context, NullArgumentsAreRefused) {
  Sha256Context context;
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  const std::uint8_t byte = 0;
  EXPECT_EQ(sha256_reset(nullptr), SHA256_NULL);
  ASSERT_EQ(sha256_reset(&context), SHA256_OK);
  EXPECT_EQ(sha256_input(nullptr, &byte, 1), SHA256_NULL);
  EXPECT_EQ(sha256_input(&context, nullptr, 1), SHA256_NULL);
  EXPECT_EQ(sha256_result(nullptr, digest), SHA256_NULL);
  EXPECT_EQ(sha256_result(&context, nullptr), SHA256_NULL);
  // The one-shot call reports a null pointer as 2, and does so for null data even when the length
  // is 0.
  EXPECT_EQ(sha256_digest(nullptr, 0, digest), 2);
  EXPECT_EQ(sha256_digest(&byte, 1, nullptr), 2);
}

TEST(Sha256Context, InputAfterTheResultIsAStateErrorThatSticks) {
  Sha256Context context;
  ASSERT_EQ(sha256_reset(&context), SHA256_OK);
  ASSERT_EQ(sha256_input(&context, reinterpret_cast<const std::uint8_t*>("abc"), 3), SHA256_OK);
  std::uint8_t first[SHA256_DIGEST_SIZE], again[SHA256_DIGEST_SIZE];
  ASSERT_EQ(sha256_result(&context, first), SHA256_OK);
  // Asking again after finishing is allowed and must give the same digest; only further input is
  // an error.
  ASSERT_EQ(sha256_result(&context, again), SHA256_OK);
  EXPECT_EQ(std::memcmp(first, again, sizeof first), 0);

  const std::uint8_t byte = 'd';
  // Even zero bytes count as input once the result has been taken.
  EXPECT_EQ(sha256_input(&context, &byte, 0), SHA256_STATE_ERROR);
  // The array still holds a valid digest from the second result, so it is overwritten first;
  // otherwise a wrongly written digest would look like no change.
  std::memset(again, 0xEE, sizeof again);
  EXPECT_EQ(sha256_result(&context, again), SHA256_STATE_ERROR);
  EXPECT_EQ(again[0], 0xEE) << "nothing is written on an error";
  ASSERT_EQ(sha256_reset(&context), SHA256_OK);
  ASSERT_EQ(sha256_input(&context, reinterpret_cast<const std::uint8_t*>("abc"), 3), SHA256_OK);
  ASSERT_EQ(sha256_result(&context, again), SHA256_OK);
  EXPECT_EQ(std::memcmp(first, again, sizeof first), 0) << "reset clears the error";
}

TEST(Sha256Context, LengthPastTwoToTheSixtyFourBitsIsRefusedAtTheExactByte) {
  // Place the count 3 bytes short of passing 2^64 - 1 bits: two more fit, the
  // third does not.
  Sha256Context context;
  ASSERT_EQ(sha256_reset(&context), SHA256_OK);
  context.length_high = 0xFFFFFFFFu;
  // The low half becomes 0xFFFFFFE8. Two bytes add 16 bits and reach 0xFFFFFFF8, which still fits;
  // the third adds 8 more and would carry out of the full 64-bit count. Both halves are set after
  // the reset, so that it cannot clear them.
  context.length_low = 0xFFFFFFFFu - 23u;
  const std::uint8_t bytes[3] = {1, 2, 3};
  EXPECT_EQ(sha256_input(&context, bytes, 2), SHA256_OK);
  EXPECT_EQ(sha256_input(&context, bytes, 1), SHA256_TOO_LONG);
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  // The error stays in the context, so no digest can be had for a message that was cut short.
  EXPECT_EQ(sha256_result(&context, digest), SHA256_TOO_LONG);
}

TEST(Sha256Context, TheResultWipesTheBufferedTail) {
  // The tail of a message may be key material (HMAC's key blocks pass here).
  Sha256Context context;
  ASSERT_EQ(sha256_reset(&context), SHA256_OK);
  // 40 bytes are less than a block, so they wait in the context's buffer and are not compressed
  // until the result is asked for.
  const std::string secret = "a secret tail of 40 bytes...............";
  ASSERT_EQ(sha256_input(&context, as_bytes(secret), static_cast<std::uint32_t>(secret.size())),
            SHA256_OK);
  // Shows that the bytes really are in the buffer; without this the check for zeros could pass
  // with nothing having been wiped.
  ASSERT_EQ(std::memcmp(context.message_block, secret.data(), secret.size()), 0);
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  ASSERT_EQ(sha256_result(&context, digest), SHA256_OK);
  const std::uint8_t zeros[SHA256_BLOCK_SIZE] = {};
  // Covers the full 64 bytes, so padding left behind would fail as well as message bytes.
  EXPECT_EQ(std::memcmp(context.message_block, zeros, sizeof zeros), 0);
}

#if defined(__linux__)
// The run-time choice agrees with what the operating system reports about the
// processor, an account independent of the codec's own cpuid reading.
TEST(Sha256PathChoice, UsesTheShaExtensionsExactlyWhenTheProcessorHasThem) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  ASSERT_TRUE(cpuinfo) << "no /proc/cpuinfo";
  std::string line;
  bool flags_seen = false, sha = false, sse41 = false, ssse3 = false;
  while (std::getline(cpuinfo, line)) {
    // Searching backwards from position 0 can only match at the start of the line, so this is a
    // prefix test.
    if (line.rfind("flags", 0) != 0) continue;
    flags_seen = true;
    // Each flag is looked up with a space on both sides to match whole names only; the added space
    // lets the last flag on the line match too.
    line += ' ';
    sha = line.find(" sha_ni ") != std::string::npos;
    sse41 = line.find(" sse4_1 ") != std::string::npos;
    ssse3 = line.find(" ssse3 ") != std::string::npos;
    // The first processor's line is enough; later processors are not compared.
    break;
  }
#if defined(__x86_64__) || defined(__i386__)
  // Required only on x86. Elsewhere a missing line leaves the three flags false, and the portable
  // path is expected.
  ASSERT_TRUE(flags_seen) << "no processor flags in /proc/cpuinfo";
#endif
  // Drops any forced path first, so that the active path read below is the codec's own choice.
  ASSERT_TRUE(sha256_test_force_path(Sha256Path::automatic));
  // The extensions are expected only if the build macro and all three processor flags agree; one
  // missing is enough for the portable path.
  const Sha256Path expected = QVESM_SHA256_HAS_SHANI && sha && sse41 && ssse3
                                  ? Sha256Path::sha_extensions
                                  : Sha256Path::portable;
  EXPECT_EQ(codec_test::path_name(sha256_active_path()), codec_test::path_name(expected));
  // Forcing must fail exactly where the automatic choice would not pick the extensions.
  EXPECT_EQ(sha256_test_force_path(Sha256Path::sha_extensions),
            expected == Sha256Path::sha_extensions);
  // A forced path outlasts the call that set it, so it is undone for the tests that follow. The
  // checks above are non-fatal, so this line is reached even if they fail.
  sha256_test_force_path(Sha256Path::automatic);
}
#endif

}  // namespace
