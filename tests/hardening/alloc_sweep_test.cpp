// SPDX-License-Identifier: Apache-2.0
// Every operation of the digests and the passtoken facility that allocates,
// swept: each allocation refused in turn gives the operation's documented
// no-memory outcome, hands nothing out and leaks nothing.
#include "tests/passtoken/test_facility.h"
#include "tests/passtoken/test_key.h"
#include "alloc_sweep.h"

#include "codec/md5.h"
#include "codec/sha1.h"
#include "fake_services.h"
#include "fixture.h"
#include "passtoken/facility/facility.h"
#include "passtoken/token/token.h"
#include "platform/alloc.h"
#include <qvesm/records.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string hex(const std::uint8_t* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// One-shot digests: "abc" from RFC 3174 and RFC 1321, and a message of
// several blocks, so the context sees more than one compression.
struct DigestCase {
  const char* name;
  int (*digest)(const void*, std::uint32_t, std::uint8_t*);
  std::size_t size;
  std::string message;
  const char* expected;
};

const DigestCase digest_cases[] = {
    {"sha1 abc", &sha1_digest, 20, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"sha1 two blocks", &sha1_digest, 20,
     "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"md5 abc", &md5_digest, 16, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"md5 80 digits", &md5_digest, 16,
     "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(DigestAllocationSweep, RefusedContextGivesElevenAndWritesNothing) {
  for (const auto& c : digest_cases) {
    SCOPED_TRACE(c.name);
    std::array<std::uint8_t, 24> out{};
    const auto summary = sweep_allocations(
        [&] {
          out.fill(0xA5);
          return c.digest(c.message.data(), static_cast<std::uint32_t>(c.message.size()), out.data());
        },
        [&](const SweepRun& run) {
          if (run.refused) {
            EXPECT_EQ(run.result, 11);
            for (auto b : out) EXPECT_EQ(b, 0xA5) << "digest written although no context";
          } else {
            EXPECT_EQ(run.result, 0);
            EXPECT_EQ(hex(out.data(), c.size), c.expected);
            // Only the digest's own bytes are written.
            for (std::size_t i = c.size; i < out.size(); ++i) EXPECT_EQ(out[i], 0xA5);
          }
        });
    EXPECT_GE(summary.refused_runs, 1);
  }
}

class FacilitySweep : public fake::Facility {};

// A user long enough that user + 16 + the default key's 41 bytes passes 128,
// so the digest input is allocated rather than built in local storage.
const std::string long_user(100, 'u');

TEST_F(FacilitySweep, SetKeyRefusedKeepsTheKeyInForce) {
  const std::string first = "first installed key";
  const std::string second(300, 'k');
  // From the default key, and then from an installed key that must survive.
  for (const std::string* previous : {static_cast<const std::string*>(nullptr), &first}) {
    SCOPED_TRACE(previous == nullptr ? "over the default key" : "over an installed key");
    reset_with_test_builtin_key();
    ASSERT_EQ(pt_init(test_pt(), &services_, "QV-"), 0);
    if (previous != nullptr) {
      ASSERT_EQ(pt_set_key(test_pt(), previous->data(), static_cast<std::uint32_t>(previous->size())), 0);
    }
    const auto summary = sweep_allocations(
        [&] { return pt_set_key(test_pt(), second.data(), static_cast<std::uint32_t>(second.size())); },
        [&](const SweepRun& run) {
          const std::string installed(reinterpret_cast<const char*>(test_pt().keys[PT_SLOT_CURRENT].bytes), test_pt().keys[PT_SLOT_CURRENT].length);
          if (run.refused) {
            EXPECT_EQ(run.result, 2);
            if (previous == nullptr) {
              EXPECT_TRUE(pt_is_default_key(test_pt().keys[PT_SLOT_CURRENT].bytes));
            } else {
              EXPECT_EQ(installed, *previous);
            }
          } else {
            EXPECT_EQ(run.result, 0);
            EXPECT_EQ(installed, second);
          }
        });
    EXPECT_EQ(summary.refused_runs, 1);
  }
}

TEST_F(FacilitySweep, CreateTokenRefusedGivesElevenAndNoText) {
  // Short names digest from local storage; a long one needs allocated input.
  for (const std::string& user : {std::string("alice"), long_user}) {
    SCOPED_TRACE(user.size());
    long no_memory = 0;
    fake::Request request;
    int marker = 0;
    const auto summary = sweep_allocations(
        [&] {
          qv_req_set_data(request.get(), &marker);
          qv_req_set_data_length(request.get(), 9);
          return pt_create_token(test_pt(), request.get(), user.c_str(), "STAFF", 0);
        },
        [&](const SweepRun& run) {
          auto* text = static_cast<char*>(qv_req_data(request.get()));
          if (run.result == 11 && run.refused) {
            ++no_memory;
            EXPECT_EQ(text, nullptr);
            EXPECT_EQ(qv_req_data_length(request.get()), 0u);
            return;
          }
          // The random generator's heap probe is the one allocation the token
          // can do without: its refusal still makes a token, and a sound one.
          EXPECT_EQ(run.result, 0);
          ASSERT_NE(text, nullptr);
          ASSERT_NE(text, static_cast<void*>(&marker));
          EXPECT_EQ(qv_req_data_length(request.get()), 47u);
          char group[9];
          int other = -1;
          EXPECT_EQ(pt_check_token(test_pt(), text, user.c_str(), group, &other), 0);
          EXPECT_STREQ(group, "STAFF");
          EXPECT_EQ(other, 0);
          plat_free(text);
        });
    EXPECT_EQ(summary.final_result, 0);
    // The text, and for the long name its digest input (the SHA-1 context is
    // on the stack).
    EXPECT_EQ(no_memory, user.size() > 64 ? 2 : 1);
  }
}

TEST_F(FacilitySweep, TokenDigestOfLongInputRefusedWritesNothing) {
  const std::uint8_t time_bytes[4] = {0x65, 0x53, 0xF1, 0x00};
  const std::uint8_t random_part[2] = {0x12, 0x34};
  const std::uint8_t flags[2] = {0, 1};
  std::uint8_t baseline[16];
  ASSERT_EQ(pt_token_digest(test_pt(), baseline, long_user.c_str(), "G", time_bytes, random_part, flags), 0);

  std::vector<int> refusals;
  std::uint8_t digest[16];
  const auto summary = sweep_allocations(
      [&] {
        std::memset(digest, 0xA5, sizeof digest);
        return pt_token_digest(test_pt(), digest, long_user.c_str(), "G", time_bytes, random_part, flags);
      },
      [&](const SweepRun& run) {
        if (run.refused) {
          refusals.push_back(run.result);
          EXPECT_NE(run.result, 0);
          for (auto b : digest) EXPECT_EQ(b, 0xA5);
        } else {
          EXPECT_EQ(run.result, 0);
          EXPECT_EQ(hex(digest, 16), hex(baseline, 16));
        }
      });
  // The input is the one allocation (3); the SHA-1 context is on the stack.
  EXPECT_EQ(refusals, (std::vector<int>{3}));
  EXPECT_EQ(summary.allocations, 1);
}

TEST_F(FacilitySweep, CheckTokenRefusedGivesTwenty) {
  for (const std::string& user : {std::string("alice"), long_user}) {
    SCOPED_TRACE(user.size());
    fake::Request request;
    ASSERT_EQ(pt_create_token(test_pt(), request.get(), user.c_str(), "OPS", 1), 0);
    const std::string text(static_cast<const char*>(qv_req_data(request.get())));
    plat_free(qv_req_data(request.get()));
    const auto summary = sweep_allocations(
        [&] {
          char group[9];
          int other = -1;
          return pt_check_token(test_pt(), text.c_str(), user.c_str(), group, &other);
        },
        [&](const SweepRun& run) { EXPECT_EQ(run.result, run.refused ? 20 : 0); });
    // Only the long name's digest input is allocated.
    EXPECT_EQ(summary.refused_runs, user.size() > 64 ? 1 : 0);
  }
}

}  // namespace
