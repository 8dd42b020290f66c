// SPDX-License-Identifier: Apache-2.0
#include "codec/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "platform/alloc.h"
#include "platform/clock.h"
#include "platform/os_random.h"

namespace {

// A generator that replays a script of values (then counts upwards) and
// records every call in order.
struct FakeGenerator {
  static inline std::vector<int> script;
  static inline std::string calls;  // 'r' per draw, 's' per reseed
  static inline int draws = 0;
  static inline std::vector<unsigned> seeds;

  static void reset(std::vector<int> values = {}) {
    script = std::move(values);
    calls.clear();
    draws = 0;
    seeds.clear();
  }
  static int rand_fn() {
    auto i = static_cast<std::size_t>(draws++);
    calls += 'r';
    return i < script.size() ? script[i] : 0x100 + static_cast<int>(i);
  }
  static void srand_fn(unsigned seed) {
    calls += 's';
    seeds.push_back(seed);
  }
};

// Stands in for the OS generator: counts the calls and the bytes asked for,
// and either fails (the fallback's tests) or fills a known pattern.
struct FakeOsSource {
  static inline int calls = 0;
  static inline std::size_t bytes_asked = 0;
  static inline bool works = false;

  static void reset(bool working) {
    calls = 0;
    bytes_asked = 0;
    works = working;
  }
  static bool fill(void* buffer, std::size_t size) {
    ++calls;
    bytes_asked += size;
    if (!works) return false;
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(0xC0 + i);
    return true;
  }
};

constexpr std::int64_t kTime = 0x0000001234567890;  // low 32 bits 0x34567890
constexpr std::int64_t kCpuClock = 0x7700ABCDEF;     // low 32 bits 0x00ABCDEF
std::int64_t fixed_time() { return kTime; }
std::int64_t fixed_cpu_clock() { return kCpuClock; }

class RandomBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = std::getenv("RANDOM")) saved_random_ = std::string(value);
    codec_test::unset_env("RANDOM");
    FakeGenerator::reset();
    random_test_set_generator(&FakeGenerator::rand_fn, &FakeGenerator::srand_fn);
    // Unless a test says otherwise, the OS source fails and the runtime
    // generator's fallback is what is tested.
    FakeOsSource::reset(false);
    plat_test_set_os_random(&FakeOsSource::fill);
  }
  void TearDown() override {
    plat_test_set_os_random(nullptr);
    random_test_set_generator(nullptr, nullptr);
    random_test_set_cpu_clock(nullptr);
    plat_test_set_clock(nullptr);
    plat_test_fail_alloc(0);
    if (saved_random_) {
      codec_test::set_env("RANDOM", saved_random_->c_str());
    } else {
      codec_test::unset_env("RANDOM");
    }
  }

  // Fixes time and processor clock; with refuse_alloc the heap address is 0
  // too, and the seed depends only on r0 and RANDOM.
  static void fix_sources() {
    plat_test_set_clock(&fixed_time);
    random_test_set_cpu_clock(&fixed_cpu_clock);
  }

  // The seed of one call with r0 = 0x01020304 and every other source fixed.
  static unsigned seed_of_one_call(bool refuse_alloc = true) {
    fix_sources();
    FakeGenerator::reset({0x01020304});
    if (refuse_alloc) plat_test_fail_alloc(1);
    std::uint8_t byte = 0;
    random_bytes(&byte, 1);
    plat_test_fail_alloc(0);
    EXPECT_EQ(FakeGenerator::seeds.size(), 1u);
    return FakeGenerator::seeds.empty() ? 0 : FakeGenerator::seeds.front();
  }

 private:
  std::optional<std::string> saved_random_;
};

TEST_F(RandomBytes, NullBufferOrZeroCountLeaveTheGeneratorAlone) {
  std::uint8_t buffer[4] = {9, 9, 9, 9};
  random_bytes(nullptr, 4);
  random_bytes(buffer, 0);
  EXPECT_EQ(FakeGenerator::calls, "");
  EXPECT_EQ(FakeOsSource::calls, 0);
  for (std::uint8_t b : buffer) EXPECT_EQ(b, 9);
}

TEST_F(RandomBytes, BytesComeFromTheOsSourceWhenItWorks) {
  FakeOsSource::reset(true);
  codec_test::set_env("RANDOM", "12345");
  for (std::uint32_t count : {1u, 2u, 4u, 6u, 300u}) {
    SCOPED_TRACE(count);
    FakeOsSource::reset(true);
    FakeGenerator::reset();
    std::vector<std::uint8_t> buffer(count + 1, 0x5A);
    random_bytes(buffer.data(), count);
    // One request for exactly the bytes wanted, and the runtime generator is
    // neither drawn nor reseeded.
    EXPECT_EQ(FakeOsSource::calls, 1);
    EXPECT_EQ(FakeOsSource::bytes_asked, count);
    EXPECT_EQ(FakeGenerator::calls, "");
    for (std::uint32_t i = 0; i < count; ++i)
      ASSERT_EQ(buffer[i], static_cast<std::uint8_t>(0xC0 + i)) << "byte " << i;
    EXPECT_EQ(buffer[count], 0x5A);
  }
}

TEST_F(RandomBytes, FallsBackOnlyAfterTheOsSourceFailed) {
  std::uint8_t buffer[6];
  random_bytes(buffer, sizeof buffer);
  EXPECT_EQ(FakeOsSource::calls, 1);
  EXPECT_EQ(FakeOsSource::bytes_asked, sizeof buffer);
  EXPECT_EQ(FakeGenerator::draws, 6 + 4);
}

TEST(OsRandom, TheSystemGeneratorFillsEveryByte) {
  // Sizes around getrandom's 256-byte guarantee and one of many pages.
  for (std::size_t size : {std::size_t{1}, std::size_t{6}, std::size_t{256}, std::size_t{257},
                           std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    // Two fills of one buffer that started as all 0x00 and all 0xFF: a byte
    // the generator never wrote keeps its old value in both, and the chance
    // that a written byte equals both old values is nil.
    std::vector<std::uint8_t> zeros(size, 0x00), ones(size, 0xFF);
    ASSERT_TRUE(plat_os_random(zeros.data(), size));
    ASSERT_TRUE(plat_os_random(ones.data(), size));
    if (size >= 6) {
      EXPECT_NE(zeros, ones);
    }
    std::size_t untouched = 0;
    for (std::size_t i = 0; i < size; ++i) untouched += zeros[i] == 0x00 && ones[i] == 0xFF;
    // A byte is 0x00 in the first and 0xFF in the second by chance once in
    // 65536; more than a handful in a megabyte means unwritten bytes.
    EXPECT_LE(untouched, size / 4096 + 2);
  }
  EXPECT_TRUE(plat_os_random(nullptr, 0));
}

TEST_F(RandomBytes, EmptyCallsDoNotShiftTheRuntimeSequence) {
  random_test_set_generator(nullptr, nullptr);
  std::srand(77);
  int expected = std::rand();
  std::srand(77);
  random_bytes(nullptr, 8);
  std::uint8_t byte = 0;
  random_bytes(&byte, 0);
  EXPECT_EQ(std::rand(), expected);
}

TEST_F(RandomBytes, DrawsCountPlusFourOnceReseededAfterTheFirst) {
  struct Case {
    std::uint32_t count;
    const char* calls;
  };
  const Case cases[] = {
      {1, "rsrrrr"},
      {2, "rsrrrrr"},
      {6, "rsrrrrrrrrr"},
  };
  for (const auto& c : cases) {
    FakeGenerator::reset();
    std::vector<std::uint8_t> buffer(c.count);
    random_bytes(buffer.data(), c.count);
    EXPECT_EQ(FakeGenerator::calls, c.calls) << c.count << " bytes";
    EXPECT_EQ(FakeGenerator::draws, static_cast<int>(c.count) + 4) << c.count << " bytes";
  }
  FakeGenerator::reset();
  std::vector<std::uint8_t> big(1000);
  random_bytes(big.data(), 1000);
  EXPECT_EQ(FakeGenerator::draws, 1004);
}

TEST_F(RandomBytes, EachByteFoldsTheThreeLowBytesOfADraw) {
  // r0 and the three discarded draws come first.
  FakeGenerator::reset({0, 0, 0, 0,
                        0x00ABCDEF,    // AB ^ CD ^ EF
                        0x7F000000,    // bits 24 and up do not count
                        0x00FFFFFF,    // FF ^ FF ^ FF
                        0x00000001,
                        0x00007FFF,    // below 65536: low byte ^ second byte
                        0x00001234,
                        0x00FF00FF});
  std::uint8_t out[8] = {0, 0, 0, 0, 0, 0, 0, 0xEE};
  random_bytes(out, 7);
  const std::uint8_t expected[8] = {0x89, 0x00, 0xFF, 0x01, 0x80, 0x26, 0x00, 0xEE};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], expected[i]) << "byte " << i;
}

TEST_F(RandomBytes, SeedMixesTheFiveSources) {
  // Address 0 (refused allocation), RANDOM unset: r0 ^ t ^ k, each cut to 32 bits.
  EXPECT_EQ(seed_of_one_call(), 0x01020304u ^ 0x34567890u ^ 0x00ABCDEFu);
  // A granted block's address enters the seed as well.
  EXPECT_NE(seed_of_one_call(false), seed_of_one_call(true));
}

TEST_F(RandomBytes, FirstDrawContinuesTheLastSequence) {
  // With the real generator and all other sources fixed, two calls still
  // differ because r0 comes from the sequence the previous call seeded.
  random_test_set_generator(nullptr, nullptr);
  fix_sources();
  std::srand(1);
  std::uint8_t a[16], b[16];
  random_bytes(a, sizeof a);
  random_bytes(b, sizeof b);
  EXPECT_NE(std::vector<std::uint8_t>(a, a + 16), std::vector<std::uint8_t>(b, b + 16));
}

TEST_F(RandomBytes, RandomVariableIsReadAsAtolReadsIt) {
  struct Case {
    const char* value;  // null: unset
    std::uint32_t contribution;
  };
  const Case cases[] = {
      {nullptr, 0},
      {"", 0},  // the Windows runtime removes an empty variable: 0 either way
      {"0", 0},
      {"  -x", 0},
      {"+", 0},
      {"-", 0},
      {"- 5", 0},
      {"abc", 0},
      {"42abc", 42},
      {"-1", 0xFFFFFFFFu},
      {"  17", 17},
      {"\t\n 8", 8},
      {"+5", 5},
      {"-300", static_cast<std::uint32_t>(-300)},
      {"0x10", 0},
      {"2147483647", 0x7FFFFFFFu},
  };
  codec_test::unset_env("RANDOM");
  unsigned baseline = seed_of_one_call();
  for (const auto& c : cases) {
    if (c.value != nullptr) {
      codec_test::set_env("RANDOM", c.value);
    } else {
      codec_test::unset_env("RANDOM");
    }
    EXPECT_EQ(seed_of_one_call() ^ baseline, c.contribution)
        << "RANDOM=" << (c.value ? c.value : "(unset)");
  }
}

TEST_F(RandomBytes, WritesExactlyCountBytes) {
  std::uint8_t buffer[12];
  for (auto& b : buffer) b = 0x5A;
  FakeGenerator::reset({0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8});
  random_bytes(buffer + 1, 6);
  EXPECT_EQ(buffer[0], 0x5A);
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(buffer[i], i);
  for (int i = 7; i < 12; ++i) EXPECT_EQ(buffer[i], 0x5A);
}

}  // namespace

namespace {

// Stands in for the OS generator beneath the store: deterministic bytes with
// no repeated 8-byte run, every byte it gave recorded in order, so a test can
// find where each handed-out piece came from.
struct FakeSystemSource {
  static inline std::vector<std::uint8_t> given;
  static inline std::vector<std::size_t> reads;
  static inline bool works = true;

  static void reset(bool working) {
    given.clear();
    reads.clear();
    works = working;
  }
  static bool fill(void* buffer, std::size_t size) {
    reads.push_back(size);
    if (!works) return false;
    const auto bytes = codec_test::pattern(size, 0x9E3779B9u + static_cast<std::uint32_t>(reads.size()));
    std::memcpy(buffer, bytes.data(), size);
    given.insert(given.end(), bytes.begin(), bytes.end());
    return true;
  }
};

class OsRandomStore : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeSystemSource::reset(true);
    plat_test_set_os_random_source(&FakeSystemSource::fill);
  }
  void TearDown() override { plat_test_set_os_random_source(nullptr); }
};

TEST_F(OsRandomStore, SmallRequestsShareLargeReadsAndNoByteIsGivenTwice) {
  // Sizes 8 to 24 in turn, enough to go through several reads. Each piece is
  // found in what the source gave (an 8-byte run of its output occurs once),
  // and no two pieces overlap there.
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, size
  std::size_t asked = 0;
  for (int i = 0; i < 1500; ++i) {
    const std::size_t size = 8 + static_cast<std::size_t>(i % 17);
    std::vector<std::uint8_t> piece(size);
    ASSERT_TRUE(plat_os_random(piece.data(), size));
    asked += size;
    const auto& given = FakeSystemSource::given;
    auto at = std::search(given.begin(), given.end(), piece.begin(), piece.end());
    ASSERT_NE(at, given.end()) << "piece " << i << " is not the source's";
    ASSERT_EQ(std::search(at + 1, given.end(), piece.begin(), piece.end()), given.end());
    spans.emplace_back(static_cast<std::size_t>(at - given.begin()), size);
  }
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i)
    ASSERT_LE(spans[i - 1].first + spans[i - 1].second, spans[i].first) << "overlap";

  // Every read is of the same large size; the pieces used nearly all of it.
  ASSERT_GE(FakeSystemSource::reads.size(), 2u);
  const std::size_t read_size = FakeSystemSource::reads.front();
  EXPECT_GE(read_size, 1024u);
  for (std::size_t size : FakeSystemSource::reads) EXPECT_EQ(size, read_size);
  EXPECT_LE(FakeSystemSource::reads.size(), asked / (read_size - 24) + 1);
}

TEST_F(OsRandomStore, LargeRequestsReadTheGeneratorDirectly) {
  std::vector<std::uint8_t> big(plat_os_random_pool_largest + 1);
  ASSERT_TRUE(plat_os_random(big.data(), big.size()));
  ASSERT_EQ(FakeSystemSource::reads, std::vector<std::size_t>{big.size()});
  EXPECT_EQ(FakeSystemSource::given, big);
}

TEST_F(OsRandomStore, AFailedReadIsReportedAndLeavesNothingToHandOut) {
  std::uint8_t first[8];
  ASSERT_TRUE(plat_os_random(first, sizeof first));
  FakeSystemSource::reset(false);
  // The next read fails for a request the store cannot serve from what it
  // holds; the store is then empty, so the following request asks again.
  std::vector<std::uint8_t> piece(plat_os_random_pool_largest);
  int served = 0;
  while (plat_os_random(piece.data(), piece.size())) {
    EXPECT_TRUE(FakeSystemSource::reads.empty()) << "served from what the store held";
    ASSERT_LT(++served, 1000);
  }
  EXPECT_GT(served, 0);
  EXPECT_EQ(FakeSystemSource::reads.size(), 1u);
  std::uint8_t small[2];
  EXPECT_FALSE(plat_os_random(small, sizeof small));
  EXPECT_EQ(FakeSystemSource::reads.size(), 2u);
}

TEST_F(RandomBytes, FallbackUnchangedWhenTheStoreCannotBeFilled) {
  plat_test_set_os_random(nullptr);
  FakeSystemSource::reset(false);
  plat_test_set_os_random_source(&FakeSystemSource::fill);
  std::uint8_t buffer[2];
  random_bytes(buffer, sizeof buffer);
  EXPECT_EQ(FakeSystemSource::reads.size(), 1u);
  EXPECT_EQ(FakeGenerator::calls, "rsrrrrr");

  // Once the generator works again the runtime generator is left alone.
  FakeSystemSource::works = true;
  FakeGenerator::reset();
  random_bytes(buffer, sizeof buffer);
  EXPECT_EQ(FakeGenerator::calls, "");
  EXPECT_EQ(FakeSystemSource::reads.size(), 2u);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 2),
            std::vector<std::uint8_t>(FakeSystemSource::given.end() - 2,
                                      FakeSystemSource::given.end()));
  plat_test_set_os_random_source(nullptr);
}

}  // namespace
