// SPDX-License-Identifier: Apache-2.0
// The used-token record: its byte layout, once-only acceptance, reclaiming of
// expired entries, failing closed when full, and agreement with a plain model
// over long random runs with many colliding digests.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "passtoken/used_tokens.h"

namespace {

using Digest = std::vector<std::uint8_t>;

// A digest whose first four bytes (which pick the home slot) are `home` and
// whose rest tells it apart.
Digest digest(std::uint32_t home, std::uint32_t tag) {
  Digest d(PT_USED_DIGEST_BYTES, 0);
  std::memcpy(d.data(), &home, 4);
  std::memcpy(d.data() + 4, &tag, 4);
  d[15] = 0xA5;
  return d;
}

class UsedTokens : public ::testing::Test {
 protected:
  void make(std::uint32_t capacity) {
    block_.assign(pt_used_block_size(capacity), 0xCC);
    ASSERT_EQ(pt_used_format(block_.data(), block_.size()), PT_USED_OK);
  }
  int insert(const Digest& d, std::int64_t expiry, std::int64_t now) {
    return pt_used_insert(block_.data(), block_.size(), d.data(), expiry, now);
  }
  std::uint32_t live(std::int64_t now) {
    std::uint32_t count = 0xFFFFFFFFu;
    EXPECT_EQ(pt_used_live_count(block_.data(), block_.size(), now, &count), PT_USED_OK);
    return count;
  }
  std::vector<std::uint8_t> block_;
  std::uint32_t occupied_ = 0;
};

TEST_F(UsedTokens, TheBlockHasTheDocumentedLayout) {
  make(4);
  ASSERT_EQ(block_.size(), 16u + 4u * 24u);
  EXPECT_EQ(std::memcmp(block_.data(), "QVUT", 4), 0);
  std::uint32_t version = 0, capacity = 0, reserved = 1;
  std::memcpy(&version, block_.data() + 4, 4);
  std::memcpy(&capacity, block_.data() + 8, 4);
  std::memcpy(&reserved, block_.data() + 12, 4);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(capacity, 4u);
  EXPECT_EQ(reserved, 0u);
  for (std::size_t i = 16; i < block_.size(); ++i) ASSERT_EQ(block_[i], 0) << "byte " << i;

  // A digest whose first word is 6 lives in slot 6 % 4 = 2.
  const Digest d = digest(6, 77);
  ASSERT_EQ(insert(d, 1000, 10), PT_USED_OK);
  const std::uint8_t* entry = block_.data() + 16 + 2 * 24;
  EXPECT_EQ(std::memcmp(entry, d.data(), 16), 0);
  std::int64_t expiry = 0;
  std::memcpy(&expiry, entry + 16, 8);
  EXPECT_EQ(expiry, 1000);
}

TEST_F(UsedTokens, ATokenIsAcceptedOnceWhileLiveAndAgainOnlyAfterItsExpiry) {
  make(8);
  const Digest d = digest(3, 1);
  ASSERT_EQ(insert(d, 100, 40), PT_USED_OK);
  struct Case {
    std::int64_t now;
    int expected;
  } cases[] = {{40, PT_USED_ALREADY}, {41, PT_USED_ALREADY}, {99, PT_USED_ALREADY},
               {100, PT_USED_OK}};
  for (const Case& c : cases) {
    EXPECT_EQ(insert(d, 200, c.now), c.expected) << "at " << c.now;
  }
  EXPECT_EQ(insert(d, 300, 150), PT_USED_ALREADY) << "the new entry is live until 200";
  EXPECT_EQ(live(150), 1u) << "the expired entry was reclaimed, not kept beside the new one";
}

TEST_F(UsedTokens, AFullTableFailsClosedAndForgetsNoLiveEntry) {
  constexpr std::uint32_t kCapacity = 16;
  make(kCapacity);
  for (std::uint32_t i = 0; i < kCapacity; ++i) {
    // Expiries 1000, 1001, ...: the first entry ends first.
    ASSERT_EQ(insert(digest(i * 7, i), 1000 + i, 10), PT_USED_OK) << i;
  }
  EXPECT_EQ(insert(digest(5, 999), 5000, 10), PT_USED_FULL);
  EXPECT_EQ(insert(digest(5, 999), 5000, 999), PT_USED_FULL) << "one second before any expiry";
  for (std::uint32_t i = 0; i < kCapacity; ++i) {
    EXPECT_EQ(insert(digest(i * 7, i), 5000, 999), PT_USED_ALREADY) << i;
  }
  EXPECT_EQ(live(999), kCapacity);
  // Once the first entry expires there is room for exactly one more.
  EXPECT_EQ(insert(digest(5, 999), 5000, 1000), PT_USED_OK);
  EXPECT_EQ(insert(digest(6, 998), 5000, 1000), PT_USED_FULL);
  EXPECT_EQ(insert(digest(0, 0), 5000, 1000), PT_USED_FULL)
      << "the expired entry's slot went to the newcomer; none is free for it";
}

TEST_F(UsedTokens, ReclaimingInsideARunOfCollisionsKeepsTheRestFindable) {
  // Five digests with home 20 form a run in slots 20-24; the middle ones
  // expire first and stay in place until a walk passes them.
  make(64);
  const std::int64_t expiries[] = {500, 100, 100, 500, 500};
  for (std::uint32_t i = 0; i < 5; ++i) {
    ASSERT_EQ(insert(digest(20, i), expiries[i], 10), PT_USED_OK);
  }
  EXPECT_EQ(live(200), 3u);
  EXPECT_EQ(pt_used_live_count(block_.data(), block_.size(), 0, &occupied_), PT_USED_OK);
  ASSERT_EQ(occupied_, 5u) << "the expired entries are still in place";
  // A new digest with the same home walks the run at 200: it removes the two
  // expired entries and must still see the three live ones behind them.
  EXPECT_EQ(insert(digest(20, 9), 600, 200), PT_USED_OK);
  EXPECT_EQ(pt_used_live_count(block_.data(), block_.size(), 0, &occupied_), PT_USED_OK);
  EXPECT_EQ(occupied_, 4u) << "both expired entries were reclaimed";
  for (std::uint32_t i : {0u, 3u, 4u, 9u}) {
    EXPECT_EQ(insert(digest(20, i), 700, 200), PT_USED_ALREADY) << i;
  }
  EXPECT_EQ(live(200), 4u);
}

TEST_F(UsedTokens, AgreesWithAPlainModelOverRandomRuns) {
  // Few homes and small tables, so runs collide, wrap and fill; the model is
  // a map from digest to expiry with the table's rules stated directly.
  for (std::uint32_t capacity : {1u, 2u, 7u, 32u, 200u}) {
    make(capacity);
    std::map<Digest, std::int64_t> model;
    std::mt19937 random(capacity * 7919u);
    auto below = [&random](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
    std::int64_t now = 1000;
    for (int step = 0; step < 20000; ++step) {
      now += below(3);
      const Digest d = digest(below(5) * 37, below(capacity + 6));
      const std::int64_t expiry = now + 1 + below(40);

      int expected = PT_USED_OK;
      std::uint32_t live_in_model = 0;
      for (const auto& [key, until] : model) live_in_model += until > now ? 1u : 0u;
      auto found = model.find(d);
      if (found != model.end() && found->second > now) {
        expected = PT_USED_ALREADY;
      } else if (live_in_model == capacity) {
        expected = PT_USED_FULL;
      } else {
        model[d] = expiry;
      }
      ASSERT_EQ(insert(d, expiry, now), expected) << "capacity " << capacity << ", step " << step;
      if (expected == PT_USED_OK) ++live_in_model;
      ASSERT_EQ(live(now), live_in_model) << "capacity " << capacity << ", step " << step;
    }
  }
}

TEST_F(UsedTokens, AttachFormatsFreshZerosKeepsItsOwnAndRefusesOthers) {
  std::vector<std::uint8_t> fresh(pt_used_block_size(10), 0);
  ASSERT_EQ(pt_used_attach(fresh.data(), fresh.size()), PT_USED_OK);
  const Digest d = digest(1, 2);
  ASSERT_EQ(pt_used_insert(fresh.data(), fresh.size(), d.data(), 100, 1), PT_USED_OK);
  ASSERT_EQ(pt_used_attach(fresh.data(), fresh.size()), PT_USED_OK);
  EXPECT_EQ(pt_used_insert(fresh.data(), fresh.size(), d.data(), 100, 2), PT_USED_ALREADY)
      << "a second attach keeps the entries";

  struct Case {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
  } damaged[] = {{"magic", 0, 'X'}, {"version", 4, 2}, {"capacity too large", 9, 1}};
  for (const Case& c : damaged) {
    std::vector<std::uint8_t> copy = fresh;
    copy[c.offset] = c.value;
    EXPECT_EQ(pt_used_attach(copy.data(), copy.size()), PT_USED_BAD_BLOCK) << c.name;
    EXPECT_EQ(pt_used_insert(copy.data(), copy.size(), d.data(), 100, 1), PT_USED_BAD_BLOCK)
        << c.name;
  }
  std::vector<std::uint8_t> unformatted(pt_used_block_size(2), 0);
  EXPECT_EQ(pt_used_insert(unformatted.data(), unformatted.size(), d.data(), 100, 1),
            PT_USED_BAD_BLOCK);
  std::vector<std::uint8_t> tiny(pt_used_block_size(1) - 1, 0);
  EXPECT_EQ(pt_used_attach(tiny.data(), tiny.size()), PT_USED_BAD_BLOCK);
  EXPECT_EQ(pt_used_format(tiny.data(), tiny.size()), PT_USED_BAD_BLOCK);
}

TEST_F(UsedTokens, BadArgumentsChangeNothing) {
  make(4);
  const std::vector<std::uint8_t> before = block_;
  const Digest d = digest(1, 1);
  std::uint32_t count = 0;
  EXPECT_EQ(pt_used_insert(nullptr, block_.size(), d.data(), 100, 1), PT_USED_BAD_ARGUMENT);
  EXPECT_EQ(insert(d, 100, 100), PT_USED_BAD_ARGUMENT) << "expiry not after now";
  EXPECT_EQ(insert(d, 99, 100), PT_USED_BAD_ARGUMENT);
  EXPECT_EQ(pt_used_insert(block_.data(), block_.size(), nullptr, 100, 1), PT_USED_BAD_ARGUMENT);
  EXPECT_EQ(pt_used_format(nullptr, 100), PT_USED_BAD_ARGUMENT);
  EXPECT_EQ(pt_used_attach(nullptr, 100), PT_USED_BAD_ARGUMENT);
  EXPECT_EQ(pt_used_live_count(nullptr, 100, 1, &count), PT_USED_BAD_ARGUMENT);
  EXPECT_EQ(pt_used_live_count(block_.data(), block_.size(), 1, nullptr), PT_USED_BAD_ARGUMENT);
  EXPECT_EQ(block_, before);
}

}  // namespace
