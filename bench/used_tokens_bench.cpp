// SPDX-License-Identifier: Apache-2.0
// The used-token record: what recording a token costs at a steady load, beside
// the version-2 digest a verification computes anyway.
//
// A table of 4096 entries receives one token per tick, each live for `life`
// ticks, so once warmed it holds `life` live entries and every insert walks
// past, and reclaims, expired ones as in use. Loads of 50% and 90% live.
// `refuse` presents a token that is still live (the replay case). The peer
// `v2_digest` is one version-2 digest of a token from a context keyed once,
// the cost a verification pays regardless, so the ratio says what one-time
// use adds to it; `v2_digest_keyed` sets that beside keying on every call.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "passtoken/token/digest_v2.h"
#include "passtoken/tables/used_tokens.h"

namespace {

constexpr std::uint32_t kCapacity = 4096;
constexpr std::size_t kDigests = 1u << 16;  // more than any life, so repeats have expired

std::vector<std::uint8_t> digests() {
  std::vector<std::uint8_t> out(kDigests * PT_USED_DIGEST_BYTES);
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 56);
  }
  return out;
}

struct Steady {
  std::vector<std::uint8_t> block = std::vector<std::uint8_t>(pt_used_block_size(kCapacity));
  std::vector<std::uint8_t> pool = digests();
  std::int64_t now = 1;
  std::size_t next = 0;
  std::int64_t life;

  explicit Steady(std::int64_t live_for) : life(live_for) {
    pt_used_format(block.data(), block.size());
    for (std::int64_t i = 0; i < 4 * life; ++i) insert();
  }
  int insert() {
    ++now;
    const std::uint8_t* digest = pool.data() + next * PT_USED_DIGEST_BYTES;
    next = (next + 1) % kDigests;
    return pt_used_insert(block.data(), block.size(), digest, now + life, now);
  }
};

void record(benchmark::State& state, std::int64_t life) {
  Steady table(life);
  for (auto _ : state) {
    if (table.insert() != PT_USED_OK) state.SkipWithError("insert refused");
  }
}

void refuse(benchmark::State& state, std::int64_t life) {
  Steady table(life);
  // The token recorded last is live for another `life` ticks; time stands.
  const std::size_t last = (table.next + kDigests - 1) % kDigests;
  const std::uint8_t* digest = table.pool.data() + last * PT_USED_DIGEST_BYTES;
  for (auto _ : state) {
    if (pt_used_insert(table.block.data(), table.block.size(), digest, table.now + life,
                       table.now) != PT_USED_ALREADY) {
      state.SkipWithError("replay not refused");
    }
  }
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

// Keying on every call: two more compressions.
void v2_digest_unkeyed(benchmark::State& state) {
  std::uint8_t digest[PT_DIGEST_BYTES];
  for (auto _ : state) {
    if (pt_digest_v2(digest, reinterpret_cast<const std::uint8_t*>(key().data()), key().size(),
                     "alice", "STAFF", kBlock) != PT_TOKEN_OK) {
      state.SkipWithError("pt_digest_v2 failed");
    }
    benchmark::DoNotOptimize(digest);
  }
}

template <typename Fn, typename... Args>
void add(const std::string& name, Fn fn, Args... args) {
  benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) { fn(state, args...); });
}

[[maybe_unused]] const bool registered = [] {
  struct Load {
    std::int64_t life;
    const char* record;
    const char* refuse;
  };
  for (const Load& load : {Load{kCapacity / 2, "record_50pct", "refuse_50pct"},
                           Load{kCapacity * 9 / 10, "record_90pct", "refuse_90pct"}}) {
    add(std::string(load.record) + "/ours", record, load.life);
    add(std::string(load.record) + "/v2_digest", v2_digest);
    add(std::string(load.refuse) + "/ours", refuse, load.life);
    add(std::string(load.refuse) + "/v2_digest", v2_digest);
  }
  add("v2_digest_keyed/ours", v2_digest);
  add("v2_digest_keyed/unkeyed", v2_digest_unkeyed);
  return true;
}();

}  // namespace
