// SPDX-License-Identifier: Apache-2.0
// The used-token record at the size a verifier opens (PT_USED_TABLE_ENTRIES
// entries, its 6 MiB block), as full as it gets in use: what one check of a
// new token costs when nothing is live and when 75, 90 and 95 % of the
// capacity is, what refusing a replay and a full record cost, each beside
// the same check in an empty record, and beside the floor of the work.
//
// One token is recorded per tick (a second of the record's clock), each live
// for `life` ticks, so once warmed the record holds `life` live entries and
// as many expired ones as it keeps, as in use. A check is what a verifier
// does: pt_used_prefetch before the lock (here at once), then
// pt_used_insert. The tokens are spread over 4096 users, far from any one's
// share. Digests are pseudo-random, as MAC outputs are.
//
// Peers: `empty`, the same check in a record where nothing is live, the
// figure a full record is held to; `floor`, one 16-byte compare and write in
// one random cache line of a block of the same size, what any record that
// keeps a token where its digest points must at least touch, with the
// fetches of successive calls overlapping; `latency`, the same when each
// call waits for its line before the next begins, as a verifier waits for
// its answer; `v2_digest`,
// the digest a version-2 verification computes anyway.
//
// Only the record's interface is used, so the same source builds against
// an older record (bench/compare-onetime).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "passtoken/facility/facility.h"
#include "passtoken/token/digest_v2.h"
#include "passtoken/tables/used_tokens.h"

namespace {

constexpr std::uint32_t kCapacity = PT_USED_TABLE_ENTRIES;
constexpr std::size_t kDigests = 1u << 19;  // more than two lives: repeats have expired
constexpr std::uint32_t kUsers = 4096;

std::uint64_t next_random(std::uint64_t* x) {
  *x ^= *x << 13;
  *x ^= *x >> 7;
  *x ^= *x << 17;
  return *x;
}

const std::vector<std::uint8_t>& digests() {
  static const std::vector<std::uint8_t> pool = [] {
    std::vector<std::uint8_t> out(kDigests * PT_USED_DIGEST_BYTES);
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    for (auto& b : out) b = static_cast<std::uint8_t>(next_random(&x) >> 56);
    return out;
  }();
  return pool;
}

const std::vector<std::string>& users() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (std::uint32_t i = 0; i < kUsers; ++i) out.push_back("us" + std::to_string(i));
    return out;
  }();
  return names;
}

// A block of zeros aligned to a page, as the instance's mapping is: a bucket
// is then one cache line, where a heap block would split each in two.
struct Block {
  std::size_t bytes;
  std::uint8_t* start;
  explicit Block(std::size_t size)
      : bytes(size),
        start(static_cast<std::uint8_t*>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096))) {
    std::memset(start, 0, bytes);
  }
  ~Block() { std::free(start); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  std::uint8_t* data() const { return start; }
  std::size_t size() const { return bytes; }
};

// A record at a steady load, made once per load and kept across the
// benchmark's calls: warming one takes a second.
struct Steady {
  Block block;
  std::int64_t life;
  std::int64_t now = 1;
  std::size_t next = 0;

  explicit Steady(std::int64_t live_for)
      : block(pt_used_block_size(kCapacity)), life(live_for) {
    pt_used_format(block.data(), block.size(), 0, static_cast<std::int32_t>(life));
    for (std::int64_t i = 0; i < 2 * life + 1000; ++i) check();
  }
  const std::uint8_t* digest(std::size_t n) const {
    return digests().data() + n % kDigests * PT_USED_DIGEST_BYTES;
  }
  int present(const std::uint8_t* d, std::int64_t at) {
    PtUsedToken token{d, at, at + life, users()[next % kUsers].c_str()};
    pt_used_prefetch(block.data(), block.size(), &token);
    return pt_used_insert(block.data(), block.size(), token, at);
  }
  // A new token, one tick on.
  int check() {
    ++now;
    return present(digest(next++), now);
  }
};

Steady& steady(std::int64_t life) {
  static std::map<std::int64_t, std::unique_ptr<Steady>> made;
  auto& slot = made[life];
  if (!slot) slot = std::make_unique<Steady>(life);
  return *slot;
}

std::int64_t life_at(int percent) {
  return percent == 0 ? 1 : std::int64_t{kCapacity} * percent / 100;
}

// A record that refuses some new tokens (an older record near full) is
// timed all the same; the refusals are counted beside the time.
void check(benchmark::State& state, int percent) {
  Steady& record = steady(life_at(percent));
  std::int64_t refused = 0;
  for (auto _ : state) refused += record.check() != PT_USED_OK;
  state.counters["refused"] = static_cast<double>(refused);
}

// The token recorded last, again: still live, time standing.
void replay(benchmark::State& state, int percent) {
  Steady& record = steady(life_at(percent));
  const std::uint8_t* last = record.digest(record.next - 1);
  for (auto _ : state) {
    if (record.present(last, record.now) != PT_USED_ALREADY) {
      state.SkipWithError("replay not refused");
    }
  }
}

// A record holding its capacity of live entries: a new token is refused.
void refuse_full(benchmark::State& state) {
  static const std::unique_ptr<Steady> record = [] {
    auto full = std::make_unique<Steady>(1);
    full->life = 1000000;
    for (std::uint32_t i = 0; i < kCapacity; ++i) full->present(full->digest(full->next++), full->now);
    return full;
  }();
  // Digests the record has not seen: the pool's rest, round again.
  const std::size_t first = record->next, unseen = kDigests - first;
  std::size_t n = 0;
  for (auto _ : state) {
    if (record->present(record->digest(first + n++ % unseen), record->now) != PT_USED_FULL) {
      state.SkipWithError("a full record took a token");
    }
  }
}

// One compare and one write of 16 bytes in the cache line a digest picks.
void floor_line(benchmark::State& state) {
  static Block block(pt_used_block_size(kCapacity));
  const std::size_t lines = block.size() / 64;
  std::size_t n = 0;
  for (auto _ : state) {
    const std::uint8_t* d = digests().data() + n++ % kDigests * PT_USED_DIGEST_BYTES;
    std::uint32_t word;
    std::memcpy(&word, d, 4);
    std::uint8_t* line = block.data() + word % lines * 64;
    __builtin_prefetch(line, 1);
    const bool repeat = std::memcmp(line, d, PT_USED_DIGEST_BYTES) == 0;
    benchmark::DoNotOptimize(repeat);
    std::memcpy(line, d, PT_USED_DIGEST_BYTES);
    benchmark::ClobberMemory();
  }
}

// The same compare and write, but the line of each call is chosen with the
// bytes the call before found in its own: a check must answer before its
// caller goes on, so one check's fetch cannot overlap the next one's as the
// floor's loop lets them. What one random line of the block costs when it is
// waited for: a cache miss and, with pages this many, a walk of the page
// tables too.
void latency_line(benchmark::State& state) {
  static Block block(pt_used_block_size(kCapacity));
  const std::size_t lines = block.size() / 64;
  std::size_t n = 0;
  std::uint32_t found = 0;
  std::int64_t repeats = 0;
  for (auto _ : state) {
    const std::uint8_t* d = digests().data() + n++ % kDigests * PT_USED_DIGEST_BYTES;
    std::uint32_t word;
    std::memcpy(&word, d, 4);
    std::uint8_t* line = block.data() + (word ^ found) % lines * 64;
    if (std::memcmp(line, d, PT_USED_DIGEST_BYTES) == 0) ++repeats;
    std::memcpy(&found, line + PT_USED_DIGEST_BYTES - 4, 4);
    std::memcpy(line, d, PT_USED_DIGEST_BYTES);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(repeats);
}

const std::string& key() {
  static const std::string k = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789ABCDE";
  return k;
}
constexpr std::uint8_t kBlock[PT_V2_BLOCK_HEAD] = {0x67, 0x89, 0xAB, 0xCD, 0x3F, 0xA1, 0, 0};

// As a verifier that keyed its context when the key was loaded.
void v2_digest(benchmark::State& state) {
  HmacSha256Context keyed;
  hmac_sha256_init(&keyed, reinterpret_cast<const std::uint8_t*>(key().data()),
                   static_cast<std::uint32_t>(key().size()));
  std::uint8_t digest[PT_DIGEST_BYTES];
  for (auto _ : state) {
    if (pt_digest_v2_keyed(digest, &keyed, "alice", "STAFF", kBlock) != PT_TOKEN_OK) {
      state.SkipWithError("pt_digest_v2_keyed failed");
    }
    benchmark::DoNotOptimize(digest);
  }
}

template <typename Fn, typename... Args>
void add(const std::string& name, Fn fn, Args... args) {
  benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) { fn(state, args...); });
}

[[maybe_unused]] const bool registered = [] {
  for (int percent : {0, 75, 90, 95}) {
    const std::string name = "check_" + std::to_string(percent) + "pct";
    add(name + "/ours", check, percent);
    add(name + "/empty", check, 0);
    add(name + "/floor", floor_line);
    add(name + "/latency", latency_line);
    add(name + "/v2_digest", v2_digest);
  }
  add("replay_95pct/ours", replay, 95);
  add("replay_95pct/empty", check, 0);
  add("refuse_full/ours", refuse_full);
  add("refuse_full/empty", check, 0);
  add("refuse_full/floor", floor_line);
  return true;
}();

}  // namespace
