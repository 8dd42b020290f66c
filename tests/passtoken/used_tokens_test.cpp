// SPDX-License-Identifier: Apache-2.0
// The used-token record: its byte layout, once-only acceptance, reclaiming of
// expired entries, failing closed when full, agreement with a plain model
// over long random runs with many colliding digests, refusing tokens older
// than the record, and each user's bounded share of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "passtoken/tables/used_tokens.h"

namespace {

using Digest = std::vector<std::uint8_t>;

// A digest whose first word (which picks its home bucket) is `home`, whose
// second and fourth (its overflow buckets) are `first` and `second`, and
// whose third (the tag a slot keeps) is `tag`.
Digest digest(std::uint32_t home, std::uint32_t first, std::uint32_t tag,
              std::uint32_t second = 0xA5000000u) {
  Digest d(PT_USED_DIGEST_BYTES, 0);
  std::memcpy(d.data(), &home, 4);
  std::memcpy(d.data() + 4, &first, 4);
  std::memcpy(d.data() + 8, &tag, 4);
  std::memcpy(d.data() + 12, &second, 4);
  return d;
}
// Buckets spread by `home`, told apart by `home` and `tag` (each below 65536).
Digest digest(std::uint32_t home, std::uint32_t tag) {
  return digest(home, home * 2654435761u + 1, home << 16 ^ tag);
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
  // The buckets a slot of this tag is found in, in bucket order.
  std::vector<std::uint32_t> buckets_holding(std::uint32_t tag) {
    std::vector<std::uint32_t> out;
    const std::uint32_t buckets = header(block_, PT_USED_BUCKET_COUNT);
    for (std::uint32_t b = 0; b < buckets; ++b) {
      const std::uint8_t* bucket = block_.data() + PT_USED_BUCKETS_AT + b * 64;
      for (std::uint32_t s = 0; s < 7; ++s) {
        if (header(block_, PT_USED_BUCKETS_AT + b * 64 + 8 + 4 * s) != 0 &&
            std::memcmp(bucket + 36 + 4 * s, &tag, 4) == 0)
          out.push_back(b);
      }
    }
    return out;
  }
  // A bucket's overflow stamp.
  std::uint32_t overflow_stamp(std::uint32_t bucket) {
    return header(block_, PT_USED_BUCKETS_AT + bucket * 64);
  }
  std::vector<std::uint8_t> block_;
};

TEST_F(UsedTokens, TheBlockHasTheDocumentedLayout) {
  block_.assign(pt_used_block_size(64), 0xCC);
  ASSERT_EQ(pt_used_format(block_.data(), block_.size(), 1700000000, 61), PT_USED_OK);
  ASSERT_EQ(block_.size(), 128u + 256u * 8u + 4096u * 8u * 8u + 24u * 64u)
      << "three buckets for every eight of 64 entries: 24 buckets of 7 slots";
  EXPECT_EQ(std::memcmp(block_.data(), "QVUT", 4), 0);
  EXPECT_EQ(header(block_, 4), 3u) << "layout version";
  EXPECT_EQ(header(block_, 8), 64u) << "capacity";
  EXPECT_EQ(header(block_, 12), 4u) << "share: 1/16 of 64 entries";
  std::int64_t created = 0;
  std::memcpy(&created, block_.data() + 16, 8);
  EXPECT_EQ(created, 1700000000);
  std::uint8_t zero_salt[16] = {};
  EXPECT_NE(std::memcmp(block_.data() + 24, zero_salt, 16), 0) << "the salt is random";
  EXPECT_EQ(header(block_, 40), 9u) << "61 seconds over 7 windows, rounded up";
  EXPECT_EQ(header(block_, 44), 24u) << "buckets";
  EXPECT_EQ(header(block_, 48), 1u) << "61 seconds fit the live ring in windows of a second";
  EXPECT_EQ(header(block_, 52), 7u) << "slots a bucket holds";
  for (std::size_t i = 56; i < block_.size(); ++i) ASSERT_EQ(block_[i], 0) << "byte " << i;

  // First word 70: home bucket 70 % 24 = 22, empty: it takes it.
  const Digest d = digest(70, 5, 77, 9);
  ASSERT_EQ(insert(d, 1700000100, 1700000050, "alice", 1700000040), PT_USED_OK);
  const std::size_t bucket = 128 + 2048 + 4096 * 64 + 22 * 64;
  EXPECT_EQ(header(block_, bucket), 0u) << "no overflow from it";
  EXPECT_EQ(header(block_, bucket + 8), 100u) << "the expiry, in seconds after the creation";
  EXPECT_EQ(header(block_, bucket + 36), 77u) << "the tag: the digest's third word";
  EXPECT_EQ(buckets_holding(77), std::vector<std::uint32_t>{22});
  EXPECT_EQ(header(block_, 64), 1u) << "live";
  EXPECT_EQ(header(block_, 68), 50u) << "settled: the window of now, 50 seconds in";
  // The ring counts the entry in the window of its last live second, 99.
  EXPECT_EQ(header(block_, 128 + 99 * 8), 99u);
  EXPECT_EQ(header(block_, 128 + 99 * 8 + 4), 1u);
  // Two counters now hold one entry each, in the cell of window 1700000100 / 9.
  std::uint32_t cells = 0;
  for (std::size_t at = 128 + 2048; at < 128 + 2048 + 4096 * 64; at += 8) {
    if (header(block_, at + 4) == 0) continue;
    ++cells;
    EXPECT_EQ(header(block_, at), 1700000100u / 9u);
    EXPECT_EQ(header(block_, at + 4), 1u);
    EXPECT_EQ((at - 128 - 2048) / 8 % 8, (1700000100u / 9u) % 8u)
        << "the window's cell of its counter";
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
    ASSERT_EQ(insert(digest(i * 7, i), 1000 + i, 950), PT_USED_OK) << i;
  }
  EXPECT_EQ(insert(digest(5, 999), 1050, 950), PT_USED_FULL);
  EXPECT_EQ(insert(digest(5, 999), 1050, 999), PT_USED_FULL) << "one second before any expiry";
  for (std::uint32_t i = 0; i < kCapacity; ++i) {
    EXPECT_EQ(insert(digest(i * 7, i), 1050, 999), PT_USED_ALREADY) << i;
  }
  EXPECT_EQ(live(999), kCapacity);
  // Once the first entry expires there is room for exactly one more.
  EXPECT_EQ(insert(digest(5, 999), 1050, 1000), PT_USED_OK);
  EXPECT_EQ(insert(digest(6, 998), 1050, 1000), PT_USED_FULL);
  EXPECT_EQ(insert(digest(0, 0), 1050, 1000), PT_USED_FULL)
      << "the expired entry's slot went to the newcomer; none is free for it";
}

// Twenty-one tokens whose three buckets are the same fill them: seven the
// home, then the emptier overflow bucket each, the home's stamp saying till
// when one that went there is live. The record, far from its capacity,
// refuses the next as full and takes a token with another home; when one of
// the overflowed tokens expires its slot is the room for one more; and once
// the home's own entries have expired, its overflowed tokens are still told
// apart, since the stamp sends the check to them.
TEST_F(UsedTokens, AFullHomeOverflowsIntoTheEmptierOfTwoBucketsAndItsStampSendsChecksThere) {
  struct Case {
    const char* what;
    std::uint32_t home, first, second;  // the digest's words
    std::uint32_t buckets[3];           // home and overflow buckets, of 96
  } cases[] = {
      {"three buckets apart", 3, 4 + 96, 50, {3, 4, 50}},
      {"an overflow bucket on the home: the next one", 17, 17 + 96, 60, {17, 18, 60}},
      {"both overflow buckets the same: the second the next one", 30, 40, 40 + 96, {30, 40, 41}},
      {"the last bucket thrice: the two after it, round", 95, 95 + 96 * 2, 95, {95, 0, 1}},
  };
  std::uint32_t tag = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(256);  // 96 buckets
    ASSERT_EQ(header(block_, PT_USED_BUCKET_COUNT), 96u);
    const auto ours = [&c](std::uint32_t t) { return digest(c.home, c.first, t, c.second); };
    std::vector<Digest> held_digests;
    std::vector<std::uint32_t> tags;
    for (std::uint32_t i = 0; i < 21; ++i) {
      tags.push_back(tag);
      held_digests.push_back(ours(tag++));
      // The home's own end at 600; the first to overflow at 500, the rest at 900.
      const std::int64_t expiry = i < 7 ? 600 : i == 7 ? 500 : 900;
      ASSERT_EQ(insert(held_digests.back(), expiry, 10), PT_USED_OK) << i;
      EXPECT_EQ(overflow_stamp(c.buckets[0]), i < 7 ? 0u : i == 7 ? 500u : 900u) << i;
    }
    std::vector<std::uint32_t> where;
    for (std::uint32_t t : tags) where.push_back(buckets_holding(t).at(0));
    EXPECT_EQ(std::vector<std::uint32_t>(where.begin(), where.begin() + 7),
              std::vector<std::uint32_t>(7, c.buckets[0]))
        << "the home while it has room";
    for (int i : {1, 2}) {
      EXPECT_EQ(std::count(where.begin(), where.end(), c.buckets[i]), 7)
          << "the emptier overflow bucket took each: seven in bucket " << c.buckets[i];
    }
    EXPECT_EQ(insert(ours(tag++), 900, 10), PT_USED_FULL);
    EXPECT_EQ(live(10), 21u) << "nothing was taken for the refused one";
    for (const Digest& d : held_digests) EXPECT_EQ(insert(d, 900, 10), PT_USED_ALREADY);
    // Another home, with these overflow buckets: its home takes it.
    const std::uint32_t elsewhere = 70, other_tag = tag++;
    EXPECT_EQ(insert(digest(elsewhere, c.first, other_tag, c.second), 900, 10), PT_USED_OK);
    EXPECT_EQ(buckets_holding(other_tag), std::vector<std::uint32_t>{elsewhere});

    // At 500 the first overflowed token has expired: one newcomer takes its
    // slot, and the next is refused again.
    const std::uint32_t expired_in = where[7];
    const std::uint32_t newcomer = tag++;
    EXPECT_EQ(insert(ours(newcomer), 900, 499), PT_USED_FULL) << "a second before its expiry";
    EXPECT_EQ(insert(ours(newcomer), 900, 500), PT_USED_OK);
    EXPECT_EQ(buckets_holding(newcomer), std::vector<std::uint32_t>{expired_in});
    EXPECT_EQ(insert(ours(tag++), 900, 500), PT_USED_FULL);
    EXPECT_EQ(insert(held_digests[7], 900, 500), PT_USED_FULL)
        << "the expired token is new again, and its buckets are full";

    // At 700 the home's own entries have expired: the home has room, and
    // the overflowed tokens, live till 900, are still used.
    for (std::size_t i = 8; i < held_digests.size(); ++i)
      EXPECT_EQ(insert(held_digests[i], 990, 700), PT_USED_ALREADY) << i;
    EXPECT_EQ(insert(ours(newcomer), 990, 700), PT_USED_ALREADY);
    const std::uint32_t at_home = tag++;
    EXPECT_EQ(insert(ours(at_home), 990, 700), PT_USED_OK);
    EXPECT_EQ(buckets_holding(at_home), std::vector<std::uint32_t>{c.buckets[0]});
    EXPECT_EQ(overflow_stamp(c.buckets[0]), 900u) << "a token that stayed home leaves it";
    EXPECT_EQ(insert(held_digests[8], 990, 900), PT_USED_OK) << "expired at last";
  }
}

TEST_F(UsedTokens, AgreesWithAPlainModelOverRandomRuns) {
  // Small tables and few bucket triples, so that triples fill as the record
  // does; the model is a map from digest to expiry with the record's rules
  // stated directly: a live digest is used; else a record of `capacity` live
  // entries, or a triple of buckets whose 21 slots are all live, is full.
  // The triples are disjoint (3g as home, 3g + 1 and 3g + 2 to overflow
  // into), so what fills one is its own tokens.
  for (std::uint32_t capacity : {2u, 8u, 32u, 200u}) {
    make(capacity);
    ASSERT_EQ(header(block_, PT_USED_CAPACITY), capacity);
    const std::uint32_t buckets = header(block_, PT_USED_BUCKET_COUNT);
    const std::uint32_t triples = buckets >= 9 ? 3 : 1;
    const std::uint32_t room = buckets >= 3 ? 21 : 7;
    std::map<Digest, std::int64_t> model;
    std::mt19937 random(capacity * 7919u);
    auto below = [&random](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
    std::int64_t now = 1000;
    for (int step = 0; step < 20000; ++step) {
      now += below(3);
      const std::uint32_t triple = below(triples);
      const Digest d =
          digest(3 * triple, 3 * triple + 1, triple << 16 | below(capacity + 12), 3 * triple + 2);
      const std::int64_t expiry = now + 1 + below(40);

      int expected = PT_USED_OK;
      std::uint32_t live_in_model = 0, live_in_triple = 0;
      for (const auto& [key, until] : model) {
        if (until <= now) continue;
        ++live_in_model;
        if (key[0] == d[0]) ++live_in_triple;
      }
      auto found = model.find(d);
      if (found != model.end() && found->second > now) {
        expected = PT_USED_ALREADY;
      } else if (live_in_model == capacity || live_in_triple == room) {
        expected = PT_USED_FULL;
      } else {
        model[d] = expiry;
        ++live_in_model;
      }
      ASSERT_EQ(insert(d, expiry, now), expected) << "capacity " << capacity << ", step " << step;
      ASSERT_EQ(live(now), live_in_model) << "capacity " << capacity << ", step " << step;
      // A replay is told before the ring is brought up to now.
      if (expected != PT_USED_ALREADY) {
        ASSERT_EQ(header(block_, PT_USED_LIVE), live_in_model)
            << "the ring counts exactly the live entries, capacity " << capacity << ", step "
            << step;
      }
    }
  }
}

// Digests over four buckets, each a home of some and an overflow bucket of
// others: a live token is always refused as used and no other is, and a
// record below its capacity refuses a new token as full only when the
// slots of its three buckets could all be live, that is when at least 21
// live tokens have one of those buckets among their own three.
TEST_F(UsedTokens, SharedBucketsNeverTakeALiveTokenAgainNorFillBeforeTheirSlotsAre) {
  make(32);
  const std::uint32_t buckets = header(block_, PT_USED_BUCKET_COUNT);
  ASSERT_EQ(buckets, 12u);
  struct Pool {
    std::uint32_t at[3];
    Digest d;
  };
  std::mt19937 random(41);
  auto below = [&random](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  std::vector<Pool> pool;
  for (std::uint32_t i = 0; i < 60; ++i) {
    Pool p;
    // Three different buckets of the first four (28 slots, so that buckets
    // fill before the count does), written so that none moves on.
    p.at[0] = below(4);
    do p.at[1] = below(4); while (p.at[1] == p.at[0]);
    do p.at[2] = below(4); while (p.at[2] == p.at[0] || p.at[2] == p.at[1]);
    p.d = digest(p.at[0] + buckets * below(100), p.at[1] + buckets * below(100), i + 1,
                 p.at[2] + buckets * below(100));
    pool.push_back(p);
  }
  std::vector<std::int64_t> until(pool.size(), 0);
  std::int64_t now = 1000;
  int full_of_slots = 0;
  for (int step = 0; step < 20000; ++step) {
    now += below(2);
    const std::size_t i = below(static_cast<std::uint32_t>(pool.size()));
    const std::int64_t expiry = now + 1 + below(60);
    const int result = insert(pool[i].d, expiry, now);
    std::uint32_t live_now = 0, touching = 0;
    for (std::size_t j = 0; j < pool.size(); ++j) {
      if (until[j] <= now) continue;
      ++live_now;
      bool shares = false;
      for (std::uint32_t a : pool[j].at)
        for (std::uint32_t b : pool[i].at) shares = shares || a == b;
      touching += shares ? 1u : 0u;
    }
    if (until[i] > now) {
      ASSERT_EQ(result, PT_USED_ALREADY) << "step " << step;
    } else if (result == PT_USED_FULL) {
      full_of_slots += live_now < 32 ? 1 : 0;
      ASSERT_TRUE(live_now == 32 || touching >= 21)
          << "step " << step << ": " << live_now << " live, " << touching << " touching";
    } else {
      ASSERT_EQ(result, PT_USED_OK) << "step " << step;
      until[i] = expiry;
    }
  }
  EXPECT_GT(full_of_slots, 100) << "buckets filled below the capacity";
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
  } damaged[] = {{"magic", 0, 'X'},           {"an older layout", 4, 2},
                 {"capacity past its slots", 9, 1}, {"buckets past the block", 45, 1},
                 {"no window", 40, 0},        {"no share", 12, 0},
                 {"no tick", 48, 0},          {"buckets of eight slots", 52, 8},
                 {"buckets of no slots", 52, 0}};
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
  EXPECT_EQ(live(0), 16u) << "all sixteen entries are in place";
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(insert(digest(tag++, 2), 1060, 1008, "bob"), PT_USED_OK) << i;
  EXPECT_EQ(insert(digest(tag++, 2), 1060, 1008, "bob"), PT_USED_SHARE_FULL);
}

TEST_F(UsedTokens, ALargeFullRecordRefusesAndTakesOneAsSoonAsAnEntryExpires) {
  // A record of spread digests at its capacity: refused from its live
  // count, a replay still told apart, and the second one entry expires the
  // first newcomer is taken, with no sweep to wait for.
  constexpr std::uint32_t kCapacity = 4096;
  make(kCapacity);
  std::mt19937 random(5);
  std::vector<Digest> held_digests;
  for (std::uint32_t i = 0; i < kCapacity; ++i) {
    const auto home = static_cast<std::uint32_t>(random());
    const auto first = static_cast<std::uint32_t>(random());
    held_digests.push_back(digest(home, first, i, static_cast<std::uint32_t>(random())));
    const std::int64_t expiry = i == kCapacity - 3 ? 500 : 510;
    ASSERT_EQ(insert(held_digests.back(), expiry, 450), PT_USED_OK) << i;
  }
  EXPECT_EQ(header(block_, PT_USED_LIVE), kCapacity);
  EXPECT_EQ(insert(digest(1, 2, 0xFFFF), 510, 499), PT_USED_FULL);
  EXPECT_EQ(insert(held_digests[7], 510, 499), PT_USED_ALREADY) << "a replay in a full record";
  EXPECT_EQ(insert(digest(3, 4, 0xFFFE), 510, 500), PT_USED_OK);
  EXPECT_EQ(insert(digest(5, 6, 0xFFFD), 510, 500), PT_USED_FULL);
  EXPECT_EQ(live(500), kCapacity);
  for (const Digest& d : held_digests) {
    if (d == held_digests[kCapacity - 3]) continue;
    ASSERT_EQ(insert(d, 520, 500), PT_USED_ALREADY);
  }
}

// The live ring reaches as far as the longest life the record was made for;
// a token that lives longer (a process of the instance with a longer
// Duration) stops counting at the ring's end, so the record may then hold
// more than its capacity in its spare slots. Its slot stays live to its
// expiry all the same: it is never let in twice.
TEST_F(UsedTokens, ATokenLivingPastTheRingStopsCountingButStaysUsed) {
  make(8);  // made for 60-second lives: windows of a second, 256 of them
  const Digest d = digest(1, 2, 3);
  ASSERT_EQ(insert(d, 10000, 100), PT_USED_OK);
  EXPECT_EQ(header(block_, PT_USED_LIVE), 1u);
  struct Case {
    std::int64_t now;
    std::uint32_t counted;
  } cases[] = {{354, 1}, {355, 1}, {356, 0}, {9999, 0}};
  std::uint32_t tag = 10;
  for (const Case& c : cases) {
    EXPECT_EQ(insert(d, 20000, c.now), PT_USED_ALREADY) << "at " << c.now;
    // A token of a second's life brings the ring up to now and counts itself.
    ASSERT_EQ(insert(digest(1, 2, tag++), c.now + 1, c.now), PT_USED_OK) << "at " << c.now;
    EXPECT_EQ(header(block_, PT_USED_LIVE), c.counted + 1) << "at " << c.now;
  }
  EXPECT_EQ(insert(d, 20000, 10000), PT_USED_OK) << "expired at last";
}

// A record of the layout before this one, as a process of an older module
// left it in the instance's block: never taken, never formatted over, and
// named for the log line with what it holds.
TEST_F(UsedTokens, ARecordOfAnotherLayoutIsRefusedUntouchedAndNamed) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::size_t, std::uint32_t>> words;  // written over zeros
    const char* described;
  } cases[] = {
      // Version 2: capacity 262144, share 16384, 9-second windows, one live entry.
      {"layout version 2",
       {{0, 0x54555651}, {4, 2}, {8, 262144}, {12, 16384}, {40, 9}, {64, 1}},
       "a record of layout version 2, not the version 3 this module reads"},
      {"layout version 1", {{0, 0x54555651}, {4, 1}, {8, 262144}},
       "a record of layout version 1, not the version 3 this module reads"},
      {"no record", {{0, 0x64636261}}, "no record: its first bytes are 61 62 63 64, not \"QVUT\""},
      // Version 3 as first written: 24 buckets of eight slots, 52-55 reserved.
      {"buckets of another shape",
       {{0, 0x54555651}, {4, 3}, {8, 64}, {12, 4}, {40, 9}, {44, 24}, {48, 1}, {64, 1}},
       "a record of layout version 3 in buckets of 0 slots, not the 7 this module reads"},
      {"a damaged record",
       {{0, 0x54555651}, {4, 3}, {8, 64}, {12, 4}, {40, 9}, {44, 24}, {52, 7}},
       "a damaged record of layout version 3 (capacity 64, 24 buckets, share 4, window 9 s, "
       "tick 0 s) in a block of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> found(pt_used_block_size(64), 0);
    for (const auto& [at, value] : c.words) std::memcpy(found.data() + at, &value, 4);
    found[128 + 2048 + 262144 + 100] = 0x5A;  // an entry of its own layout
    const std::vector<std::uint8_t> before = found;
    EXPECT_EQ(pt_used_attach(found.data(), found.size(), 5, 60), PT_USED_BAD_BLOCK);
    const Digest d = digest(1, 2, 3);
    EXPECT_EQ(pt_used_insert(found.data(), found.size(), PtUsedToken{d.data(), 6, 100, "a"}, 7),
              PT_USED_BAD_BLOCK);
    std::int64_t created = 0;
    EXPECT_EQ(pt_used_created(found.data(), found.size(), &created), PT_USED_BAD_BLOCK);
    EXPECT_EQ(found, before) << "not a byte changed";
    char text[160];
    pt_used_describe(found.data(), found.size(), text, sizeof text);
    EXPECT_EQ(std::string(text).rfind(c.described, 0), 0u) << text;
  }
  char text[160];
  std::vector<std::uint8_t> zeros(pt_used_block_size(1), 0);
  pt_used_describe(zeros.data(), zeros.size(), text, sizeof text);
  EXPECT_STREQ(text, ("a block of " + std::to_string(zeros.size()) + " bytes whose header is zeros").c_str());
  ASSERT_EQ(pt_used_attach(zeros.data(), zeros.size(), 5, 60), PT_USED_OK);
  pt_used_describe(zeros.data(), zeros.size(), text, sizeof text);
  EXPECT_STREQ(text, "a record of layout version 3 for 2 entries");
}

}  // namespace
