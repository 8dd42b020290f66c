// SPDX-License-Identifier: Apache-2.0
// The used-token record: its byte layout, once-only acceptance, reclaiming of
// expired entries, failing closed when full, agreement with a plain model
// over long random runs with many colliding digests, refusing tokens older
// than the record, and each user's bounded share of it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "passtoken/tables/used_tokens.h"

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

std::uint32_t header(const std::vector<std::uint8_t>& block, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, block.data() + at, 4);
  return v;
}

class UsedTokens : public ::testing::Test {
 protected:
  // A record made at second 0 for tokens of a 60-second life. Tests of the
  // table itself lift the per-user share (its header word) past anything a
  // user could hold, so that one user may fill the record with entries that
  // expire at any time; the share's own tests keep it.
  void make(std::uint32_t capacity, bool unbounded_share = true) {
    block_.assign(pt_used_block_size(capacity), 0xCC);
    ASSERT_EQ(pt_used_format(block_.data(), block_.size(), 0, 60), PT_USED_OK);
    const std::uint32_t unbounded = 0xFFFFFFFFu;
    if (unbounded_share) std::memcpy(block_.data() + PT_USED_SHARE, &unbounded, 4);
  }
  int insert(const Digest& d, std::int64_t expiry, std::int64_t now, const char* user = "alice",
             std::int64_t made = 1) {
    return pt_used_insert(block_.data(), block_.size(), PtUsedToken{d.data(), made, expiry, user},
                          now);
  }
  std::uint32_t held(const char* user, std::int64_t now) {
    std::uint32_t count = 0xFFFFFFFFu;
    EXPECT_EQ(pt_used_user_count(block_.data(), block_.size(), user, now, &count), PT_USED_OK);
    return count;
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
  block_.assign(pt_used_block_size(64), 0xCC);
  ASSERT_EQ(pt_used_format(block_.data(), block_.size(), 1700000000, 61), PT_USED_OK);
  ASSERT_EQ(block_.size(), 128u + 4096u * 8u * 8u + 64u * 24u);
  EXPECT_EQ(std::memcmp(block_.data(), "QVUT", 4), 0);
  EXPECT_EQ(header(block_, 4), 2u) << "layout version";
  EXPECT_EQ(header(block_, 8), 64u) << "capacity";
  EXPECT_EQ(header(block_, 12), 4u) << "share: 1/16 of 64 entries";
  std::int64_t created = 0;
  std::memcpy(&created, block_.data() + 16, 8);
  EXPECT_EQ(created, 1700000000);
  std::uint8_t zero_salt[16] = {};
  EXPECT_NE(std::memcmp(block_.data() + 24, zero_salt, 16), 0) << "the salt is random";
  EXPECT_EQ(header(block_, 40), 9u) << "61 seconds over 7 windows, rounded up";
  for (std::size_t i = 44; i < block_.size(); ++i) ASSERT_EQ(block_[i], 0) << "byte " << i;

  // A digest whose first word is 70 lives in slot 70 % 64 = 6.
  const Digest d = digest(70, 77);
  ASSERT_EQ(insert(d, 1700000100, 1700000050, "alice", 1700000040), PT_USED_OK);
  const std::uint8_t* entry = block_.data() + 128 + 4096 * 64 + 6 * 24;
  EXPECT_EQ(std::memcmp(entry, d.data(), 16), 0);
  std::int64_t expiry = 0;
  std::memcpy(&expiry, entry + 16, 8);
  EXPECT_EQ(expiry, 1700000100);
  EXPECT_EQ(header(block_, 64), 1u) << "occupied";
  EXPECT_EQ(header(block_, 68), 0u) << "longest walk: the entry is at its home";
  // Two counters now hold one entry each, in the cell of window 1700000100 / 9.
  std::uint32_t cells = 0;
  for (std::size_t at = 128; at < 128 + 4096 * 64; at += 8) {
    if (header(block_, at + 4) == 0) continue;
    ++cells;
    EXPECT_EQ(header(block_, at), 1700000100u / 9u);
    EXPECT_EQ(header(block_, at + 4), 1u);
    EXPECT_EQ((at - 128) / 8 % 8, (1700000100u / 9u) % 8u) << "the window's cell of its counter";
  }
  EXPECT_EQ(cells, 2u);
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
  ASSERT_EQ(pt_used_attach(fresh.data(), fresh.size(), 5, 60), PT_USED_OK);
  const Digest d = digest(1, 2);
  const PtUsedToken token{d.data(), 6, 100, "alice"};
  ASSERT_EQ(pt_used_insert(fresh.data(), fresh.size(), token, 7), PT_USED_OK);
  ASSERT_EQ(pt_used_attach(fresh.data(), fresh.size(), 50, 60), PT_USED_OK);
  EXPECT_EQ(pt_used_insert(fresh.data(), fresh.size(), token, 8), PT_USED_ALREADY)
      << "a second attach keeps the entries";
  std::int64_t created = 0;
  ASSERT_EQ(pt_used_created(fresh.data(), fresh.size(), &created), PT_USED_OK);
  EXPECT_EQ(created, 5) << "and the creation time of the first";

  struct Case {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
  } damaged[] = {{"magic", 0, 'X'}, {"the older layout", 4, 1}, {"capacity too large", 9, 1},
                 {"no window", 40, 0}, {"no share", 12, 0}};
  for (const Case& c : damaged) {
    std::vector<std::uint8_t> copy = fresh;
    copy[c.offset] = c.value;
    EXPECT_EQ(pt_used_attach(copy.data(), copy.size(), 5, 60), PT_USED_BAD_BLOCK) << c.name;
    EXPECT_EQ(pt_used_insert(copy.data(), copy.size(), token, 7), PT_USED_BAD_BLOCK) << c.name;
  }
  std::vector<std::uint8_t> unformatted(pt_used_block_size(2), 0);
  EXPECT_EQ(pt_used_insert(unformatted.data(), unformatted.size(), token, 7), PT_USED_BAD_BLOCK);
  std::vector<std::uint8_t> tiny(pt_used_block_size(1) - 1, 0);
  EXPECT_EQ(pt_used_attach(tiny.data(), tiny.size(), 5, 60), PT_USED_BAD_BLOCK);
  EXPECT_EQ(pt_used_format(tiny.data(), tiny.size(), 5, 60), PT_USED_BAD_BLOCK);
}

TEST_F(UsedTokens, BadArgumentsChangeNothing) {
  make(4);
  const std::vector<std::uint8_t> before = block_;
  const Digest d = digest(1, 1);
  std::uint32_t count = 0;
  EXPECT_EQ(pt_used_insert(nullptr, block_.size(), PtUsedToken{d.data(), 1, 100, "a"}, 1),
            PT_USED_BAD_ARGUMENT);
  EXPECT_EQ(insert(d, 100, 100), PT_USED_BAD_ARGUMENT) << "expiry not after now";
  EXPECT_EQ(insert(d, 99, 100), PT_USED_BAD_ARGUMENT);
  EXPECT_EQ(pt_used_insert(block_.data(), block_.size(), PtUsedToken{nullptr, 1, 100, "a"}, 1),
            PT_USED_BAD_ARGUMENT);
  EXPECT_EQ(pt_used_format(nullptr, 100, 0, 60), PT_USED_BAD_ARGUMENT);
  EXPECT_EQ(pt_used_attach(nullptr, 100, 0, 60), PT_USED_BAD_ARGUMENT);
  std::int64_t created = 0;
  EXPECT_EQ(pt_used_created(nullptr, 100, &created), PT_USED_BAD_ARGUMENT);
  EXPECT_EQ(pt_used_created(block_.data(), block_.size(), nullptr), PT_USED_BAD_ARGUMENT);
  EXPECT_EQ(pt_used_live_count(nullptr, 100, 1, &count), PT_USED_BAD_ARGUMENT);
  EXPECT_EQ(pt_used_live_count(block_.data(), block_.size(), 1, nullptr), PT_USED_BAD_ARGUMENT);
  EXPECT_EQ(block_, before);
}

TEST_F(UsedTokens, ATokenMadeBeforeTheRecordOrInItsFirstSecondIsRefused) {
  block_.assign(pt_used_block_size(16), 0);
  ASSERT_EQ(pt_used_attach(block_.data(), block_.size(), 1000, 60), PT_USED_OK);
  struct Case {
    std::int64_t made;
    int expected;
    const char* why;
  } cases[] = {
      {940, PT_USED_BEFORE, "a minute older than the record"},
      {999, PT_USED_BEFORE, "the second before"},
      {1000, PT_USED_BEFORE, "the record's own second: it may have been made before the record"},
      {1001, PT_USED_OK, "the second after"},
  };
  std::uint32_t tag = 0;
  for (const Case& c : cases) {
    const Digest d = digest(tag, tag);
    ++tag;
    EXPECT_EQ(insert(d, 1050, 1010, "alice", c.made), c.expected) << c.why;
    if (c.expected == PT_USED_OK) {
      EXPECT_EQ(insert(d, 1050, 1011, "alice", c.made), PT_USED_ALREADY) << c.why << ", again";
    }
  }
  EXPECT_EQ(live(1010), 1u) << "a refused older token takes no entry";
  EXPECT_EQ(held("alice", 1010), 1u) << "nor a share";
}

TEST_F(UsedTokens, AUserPastHisShareIsRefusedAndNoOtherUserIs) {
  // 256 entries: a share of 16.
  make(256, false);
  ASSERT_EQ(header(block_, PT_USED_SHARE), 16u);
  std::uint32_t tag = 0;
  for (int i = 0; i < 16; ++i) ASSERT_EQ(insert(digest(tag++, 1), 160, 100, "mallory"), PT_USED_OK);
  EXPECT_EQ(held("mallory", 100), 16u);
  struct Case {
    const char* user;
    int expected;
  } cases[] = {
      {"mallory", PT_USED_SHARE_FULL},
      {"MALLORY", PT_USED_SHARE_FULL},  // account names compare without case
      {"Mallory", PT_USED_SHARE_FULL},
      {"alice", PT_USED_OK},
      {"mallory2", PT_USED_OK},
      {"", PT_USED_OK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(insert(digest(tag++, 2), 160, 101, c.user), c.expected) << "\"" << c.user << "\"";
  }
  // Of many other users, none is touched: each needs both of his counters
  // taken by mallory's to be refused.
  for (int i = 0; i < 200; ++i) {
    const std::string user = "user" + std::to_string(i);
    ASSERT_EQ(insert(digest(tag++, 3), 160, 102, user.c_str()), PT_USED_OK) << user;
  }
  EXPECT_EQ(live(102), 16u + 3u + 200u);
  // A replay is still told as one, not as the share.
  EXPECT_EQ(insert(digest(0, 1), 160, 103, "mallory"), PT_USED_ALREADY);
}

TEST_F(UsedTokens, EntriesOfAWindowThatHasPassedStopCountingWithoutASweep) {
  // A 60-second life over 7 windows: windows of 9 seconds; 256 entries, share 16.
  make(256, false);
  ASSERT_EQ(header(block_, PT_USED_WINDOW), 9u);
  std::uint32_t tag = 0;
  // Eight tokens expire at 1000 (window 111: seconds 999-1007), eight at 1030
  // (window 114: 1026-1034).
  for (int i = 0; i < 8; ++i) ASSERT_EQ(insert(digest(tag++, 1), 1000, 950, "bob"), PT_USED_OK);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(insert(digest(tag++, 1), 1030, 975, "bob"), PT_USED_OK);
  EXPECT_EQ(insert(digest(tag++, 1), 1040, 990, "bob"), PT_USED_SHARE_FULL);
  struct Case {
    std::int64_t now;
    std::uint32_t held;
  } cases[] = {{999, 16}, {1000, 16}, {1007, 16}, {1008, 8}, {1030, 8}, {1034, 8}, {1035, 0}};
  for (const Case& c : cases) EXPECT_EQ(held("bob", c.now), c.held) << "at " << c.now;
  // No entry was reclaimed for that: the counts ended with their windows.
  std::uint32_t occupied = header(block_, PT_USED_OCCUPIED);
  EXPECT_EQ(occupied, 16u);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(insert(digest(tag++, 2), 1060, 1008, "bob"), PT_USED_OK) << i;
  EXPECT_EQ(insert(digest(tag++, 2), 1060, 1008, "bob"), PT_USED_SHARE_FULL);
}

TEST_F(UsedTokens, ALargeFullRecordRefusesAndStillReclaimsItsExpiredEntries) {
  // More entries than one sweep looks at: a full record is refused from a
  // bounded look, and its one expired entry is found within a few attempts,
  // each looking further on.
  constexpr std::uint32_t kCapacity = PT_USED_SWEEP * 8;
  make(kCapacity);
  std::mt19937 random(5);
  std::vector<Digest> held_digests;
  for (std::uint32_t i = 0; i < kCapacity; ++i) {
    held_digests.push_back(digest(static_cast<std::uint32_t>(random()), i));
    // One entry, far from where the sweep starts, ends first.
    const std::int64_t expiry = i == kCapacity - 3 ? 500 : 5000;
    ASSERT_EQ(insert(held_digests.back(), expiry, 10), PT_USED_OK) << i;
  }
  EXPECT_EQ(header(block_, PT_USED_OCCUPIED), kCapacity);
  EXPECT_EQ(insert(digest(1, 0xFFFF), 5000, 499), PT_USED_FULL);
  EXPECT_EQ(insert(held_digests[7], 5000, 499), PT_USED_ALREADY) << "a replay in a full record";
  int attempts = 0;
  int result = PT_USED_FULL;
  while (result == PT_USED_FULL && attempts < 100) {
    result = insert(digest(2, 0xFFFE), 5000, 500);
    ++attempts;
  }
  EXPECT_EQ(result, PT_USED_OK);
  EXPECT_LE(attempts, 9) << "each sweep looks at " << PT_USED_SWEEP << " slots further on";
  EXPECT_EQ(live(500), kCapacity);
  for (const Digest& d : held_digests) {
    if (d == held_digests[kCapacity - 3]) continue;
    ASSERT_EQ(insert(d, 6000, 500), PT_USED_ALREADY);
  }
}

}  // namespace
