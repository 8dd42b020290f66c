// SPDX-License-Identifier: Apache-2.0
#include "passtoken/tables/used_tokens.h"

#include "codec/random.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'V', 'U', 'T'};

// The layout is plain bytes at fixed offsets; these keep it so.
static_assert(PT_USED_SALT + PT_USED_SALT_BYTES == PT_USED_WINDOW);
static_assert(PT_USED_TICK + sizeof(std::uint32_t) <= PT_USED_COUNTS &&
              PT_USED_COUNTS % 64 == 0, "the fixed bytes and the counts share no cache line");
static_assert(PT_USED_SETTLED + sizeof(std::uint32_t) <= PT_USED_HEADER_BYTES);
static_assert(PT_USED_CREATED % 8 == 0, "the creation time stays 8-byte aligned");
static_assert(PT_USED_COUNTERS_AT % 64 == 0 && PT_USED_BUCKETS_AT % 64 == 0 &&
                  PT_USED_BUCKET_BYTES == 64,
              "in a line-aligned block every counter and every bucket is one cache line");
static_assert(PT_USED_BUCKET_OVERFLOW + 8 == PT_USED_BUCKET_UNTILS &&
              PT_USED_BUCKET_TAGS == PT_USED_BUCKET_UNTILS + PT_USED_SLOTS * 4 &&
              PT_USED_BUCKET_TAGS + PT_USED_SLOTS * 4 == PT_USED_BUCKET_BYTES);
static_assert(PT_USED_BUCKET_SLOTS >= PT_USED_TICK + 4 &&
              PT_USED_BUCKET_SLOTS + 4 <= PT_USED_COUNTS);
static_assert(PT_USED_TAG_AT >= 8 && PT_USED_TAG_AT + 4 <= PT_USED_DIGEST_BYTES,
              "the tag is none of the words that pick the buckets");
static_assert((PT_USED_COUNTERS & (PT_USED_COUNTERS - 1)) == 0);
static_assert(PT_USED_WINDOWS >= 2 && PT_USED_RING_CELLS >= 3);
static_assert(pt_used_block_size(1) == 128 + 2048 + 262144 + 64 &&
              pt_used_block_size(262144) == 128 + 2048 + 262144 + 98304 * 64);

std::uint32_t get32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }
std::int64_t get64(const std::uint8_t* p) {
  std::int64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void put64(std::uint8_t* p, std::int64_t v) { std::memcpy(p, &v, sizeof v); }
std::uint64_t load64le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// SipHash-2-4 of a user name, ASCII case folded, under the record's salt: a
// user cannot choose names that land on another user's counters without
// knowing the salt, which never leaves the block.
std::uint64_t rotl(std::uint64_t x, int b) { return x << b | x >> (64 - b); }
struct Sip {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void word(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

std::uint8_t fold(char c) {
  const auto b = static_cast<std::uint8_t>(c);
  return b >= 'A' && b <= 'Z' ? static_cast<std::uint8_t>(b + ('a' - 'A')) : b;
}

std::uint64_t user_hash(const std::uint8_t salt[PT_USED_SALT_BYTES], const char* user) {
  const std::uint64_t k0 = load64le(salt), k1 = load64le(salt + 8);
  Sip s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
        k1 ^ 0x7465646279746573ull};
  if (user == nullptr) user = "";
  std::uint64_t length = 0;
  std::uint8_t part[8];
  std::size_t in_part = 0;
  for (const char* p = user; *p != '\0'; ++p, ++length) {
    part[in_part++] = fold(*p);
    if (in_part == 8) {
      s.word(load64le(part));
      in_part = 0;
    }
  }
  std::uint64_t last = length << 56;
  for (std::size_t i = 0; i < in_part; ++i) last |= std::uint64_t{part[i]} << (8 * i);
  s.word(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

struct Table {
  std::uint8_t* base;
  std::uint32_t capacity;
  std::uint32_t buckets;

  std::uint32_t header(std::size_t at) const { return get32(base + at); }
  void set_header(std::size_t at, std::uint32_t v) const { put32(base + at, v); }
  std::int64_t created() const { return get64(base + PT_USED_CREATED); }
  std::int64_t window() const { return header(PT_USED_WINDOW); }

  std::uint8_t* bucket(std::uint32_t number) const {
    return base + PT_USED_BUCKETS_AT + std::size_t{number} * PT_USED_BUCKET_BYTES;
  }
  // A digest's home bucket.
  std::uint32_t home(const std::uint8_t* digest) const { return get32(digest) % buckets; }
  // Its two overflow buckets, neither the home nor each other while there
  // are three buckets (with fewer, as many as there are).
  void overflows(const std::uint8_t* digest, std::uint32_t home, std::uint32_t out[2]) const {
    const auto next = [this](std::uint32_t b) { return b + 1 == buckets ? 0u : b + 1; };
    out[0] = get32(digest + 4) % buckets;
    if (buckets > 1 && out[0] == home) out[0] = next(out[0]);
    out[1] = get32(digest + 12) % buckets;
    for (int i = 0; i < 2 && buckets > 2 && (out[1] == home || out[1] == out[0]); ++i)
      out[1] = next(out[1]);
  }

  // The numbers of a user's two counters, never the same one.
  void counter_numbers(const char* user, std::uint32_t out[2]) const {
    const std::uint64_t h = user_hash(base + PT_USED_SALT, user);
    out[0] = static_cast<std::uint32_t>(h) & (PT_USED_COUNTERS - 1);
    out[1] = static_cast<std::uint32_t>(h >> 32) & (PT_USED_COUNTERS - 1);
    if (out[1] == out[0]) out[1] = (out[0] + 1) & (PT_USED_COUNTERS - 1);
  }
  std::uint8_t* counter(std::uint32_t number) const {
    return base + PT_USED_COUNTERS_AT +
           std::size_t{number % PT_USED_COUNTERS} * PT_USED_WINDOWS * PT_USED_CELL_BYTES;
  }
  void counters(const char* user, std::uint8_t* out[2]) const {
    std::uint32_t numbers[2];
    counter_numbers(user, numbers);
    out[0] = counter(numbers[0]);
    out[1] = counter(numbers[1]);
  }

  // The entries a counter holds in windows that have not wholly passed at now.
  std::uint32_t counted(const std::uint8_t* counter, std::int64_t now) const {
    const auto current = static_cast<std::uint32_t>(now / window());
    std::uint32_t sum = 0;
    for (std::uint32_t w = 0; w < PT_USED_WINDOWS; ++w) {
      const std::uint8_t* cell = counter + w * PT_USED_CELL_BYTES;
      if (get32(cell) - current < PT_USED_WINDOWS) sum += get32(cell + 4);
    }
    return sum;
  }

  // Counts one entry of this expiry, in its window or, living longer than
  // the ring reaches, in the last window it does reach.
  void count(std::uint8_t* counter, std::int64_t expiry, std::int64_t now) const {
    const auto current = static_cast<std::uint32_t>(now / window());
    auto number = static_cast<std::uint32_t>(expiry / window());
    if (number - current >= PT_USED_WINDOWS) number = current + PT_USED_WINDOWS - 1;
    std::uint8_t* cell = counter + (number % PT_USED_WINDOWS) * PT_USED_CELL_BYTES;
    // Another number in this cell is a window that has passed: the ring's
    // windows still counting all sit in cells of their own.
    if (get32(cell) != number) {
      put32(cell, number);
      put32(cell + 4, 0);
    }
    put32(cell + 4, get32(cell + 4) + 1);
  }

  // The live ring. Windows are numbered by seconds since the record was
  // made, over the tick; a clock before the record is its window 0.
  std::uint8_t* ring_cell(std::uint32_t number) const {
    return base + PT_USED_RING_AT + std::size_t{number % PT_USED_RING_CELLS} * PT_USED_CELL_BYTES;
  }
  std::uint32_t ring_window(std::int64_t since_created) const {
    return since_created <= 0 ? 0u
                              : static_cast<std::uint32_t>(since_created / header(PT_USED_TICK));
  }

  // Takes the windows that have wholly passed by now out of the live count.
  // Every window still counting lies in [settled, settled + cells), each in
  // a cell of its own, so a cell is looked at once per window that passes,
  // and a record left alone for long looks at each cell once.
  void settle(std::int64_t since_created) const {
    const std::uint32_t current = ring_window(since_created);
    const std::uint32_t settled = header(PT_USED_SETTLED);
    // A clock that went back leaves the ring as it is: its windows end later.
    if (static_cast<std::int32_t>(current - settled) <= 0) return;
    std::uint32_t passed = current - settled;
    if (passed > PT_USED_RING_CELLS) passed = PT_USED_RING_CELLS;
    std::uint32_t live = header(PT_USED_LIVE);
    for (std::uint32_t i = 0; i < passed; ++i) {
      std::uint8_t* cell = ring_cell(settled + i);
      if (get32(cell) != settled + i) continue;
      const std::uint32_t ended = get32(cell + 4);
      live = ended < live ? live - ended : 0;
      put32(cell + 4, 0);
    }
    set_header(PT_USED_LIVE, live);
    set_header(PT_USED_SETTLED, current);
  }

  // Counts one live entry whose expiry, after the record's creation, is
  // `until`: in the window of its last live second, never one already
  // settled (a clock that went back: it counts a little longer), nor one
  // past the ring's reach (it stops counting before it ends; its slot stays
  // live all the same).
  void count_live(std::uint32_t until) const {
    const std::uint32_t settled = header(PT_USED_SETTLED);
    std::uint32_t number = (until - 1) / header(PT_USED_TICK);
    if (static_cast<std::int32_t>(number - settled) < 0) number = settled;
    if (number - settled >= PT_USED_RING_CELLS) number = settled + PT_USED_RING_CELLS - 1;
    std::uint8_t* cell = ring_cell(number);
    if (get32(cell) != number) {
      put32(cell, number);
      put32(cell + 4, 0);
    }
    put32(cell + 4, get32(cell + 4) + 1);
    set_header(PT_USED_LIVE, header(PT_USED_LIVE) + 1);
  }
};

// What one look at a bucket found for a digest's tag.
struct Look {
  std::uint8_t* bucket;
  int free = -1;           // a free or expired slot, or -1
  std::uint32_t live = 0;  // live slots
  bool holds = false;      // a live slot has the tag
};

// Without a branch per slot: whether a slot is live is as random as the
// digests that filled it, and a guess per slot would cost more than the
// look. A free slot's 0 is never after the (clamped) time.
// Seconds since the record was made, clamped to what a slot holds.
std::uint32_t clamp_since(std::int64_t since_created) {
  return since_created < 0                         ? 0u
         : since_created > std::int64_t{0xFFFFFFFF} ? 0xFFFFFFFFu
                                                    : static_cast<std::uint32_t>(since_created);
}

Look look(std::uint8_t* bucket, std::uint32_t tag, std::uint32_t since) {
  std::uint32_t untils[PT_USED_SLOTS], tags[PT_USED_SLOTS];
  std::memcpy(untils, bucket + PT_USED_BUCKET_UNTILS, sizeof untils);
  std::memcpy(tags, bucket + PT_USED_BUCKET_TAGS, sizeof tags);
  std::uint32_t live = 0, held = 0, free = 0;
  for (std::uint32_t s = 0; s < PT_USED_SLOTS; ++s) {
    const std::uint32_t is_live = untils[s] > since ? 1u : 0u;
    live += is_live;
    held |= is_live & (tags[s] == tag ? 1u : 0u);
    free |= (is_live ^ 1u) << s;
  }
  Look found{bucket};
  found.live = live;
  found.holds = held != 0;
  if (free != 0) {
    int first = 0;
    while ((free >> first & 1u) == 0) ++first;
    found.free = first;
  }
  return found;
}

// The header's fixed part, read in one place for open_table and describe.
struct Fixed {
  bool magic;
  std::uint32_t version, capacity, share, window, buckets, tick, slots;
};
Fixed read_fixed(const std::uint8_t* bytes) {
  return {std::memcmp(bytes + PT_USED_MAGIC, kMagic, sizeof kMagic) == 0,
          get32(bytes + PT_USED_VERSION),      get32(bytes + PT_USED_CAPACITY),
          get32(bytes + PT_USED_SHARE),        get32(bytes + PT_USED_WINDOW),
          get32(bytes + PT_USED_BUCKET_COUNT), get32(bytes + PT_USED_TICK),
          get32(bytes + PT_USED_BUCKET_SLOTS)};
}

bool sound(const Fixed& f, std::size_t size) {
  return f.magic && f.version == PT_USED_LAYOUT && f.slots == PT_USED_SLOTS && f.capacity != 0 &&
         f.buckets != 0 &&
         // In 64 bits: a damaged count must not wrap a 32-bit size_t.
         std::uint64_t{PT_USED_BUCKETS_AT} + std::uint64_t{f.buckets} * PT_USED_BUCKET_BYTES <=
             std::uint64_t{size} &&
         std::uint64_t{f.capacity} * PT_USED_BUCKETS_PER <=
             std::uint64_t{f.buckets} * PT_USED_ENTRIES_PER &&
         f.window != 0 && f.share != 0 && f.tick != 0;
}

// The table in an attached block, or false.
bool open_table(const void* block, std::size_t size, Table* table) {
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  if (size < pt_used_block_size(1)) return false;
  const Fixed fixed = read_fixed(bytes);
  if (!sound(fixed, size)) return false;
  table->base = const_cast<std::uint8_t*>(bytes);
  table->capacity = fixed.capacity;
  table->buckets = fixed.buckets;
  return true;
}

}  // namespace

int pt_used_format(void* block, std::size_t size, std::int64_t created, std::int32_t life) {
  if (block == nullptr) return PT_USED_BAD_ARGUMENT;
  if (size < pt_used_block_size(1)) return PT_USED_BAD_BLOCK;
  std::size_t fit = (size - PT_USED_BUCKETS_AT) / PT_USED_BUCKET_BYTES;
  // The capacity is a 32-bit count of entries.
  const std::size_t most = std::size_t{0xFFFFFFFFu} / PT_USED_ENTRIES_PER;
  if (fit > most) fit = most;
  const auto buckets = static_cast<std::uint32_t>(fit);
  const std::uint32_t capacity = buckets * PT_USED_ENTRIES_PER / PT_USED_BUCKETS_PER;
  auto* bytes = static_cast<std::uint8_t*>(block);
  std::memset(bytes, 0, PT_USED_BUCKETS_AT + std::size_t{buckets} * PT_USED_BUCKET_BYTES);
  std::memcpy(bytes + PT_USED_MAGIC, kMagic, sizeof kMagic);
  put32(bytes + PT_USED_VERSION, PT_USED_LAYOUT);
  put32(bytes + PT_USED_CAPACITY, capacity > 0 ? capacity : 1u);
  put64(bytes + PT_USED_CREATED, created);
  random_bytes(bytes + PT_USED_SALT, static_cast<std::uint32_t>(PT_USED_SALT_BYTES));
  // `life` spans all windows but one: an entry of the longest life still
  // counts to its end wherever in its window it was recorded.
  const std::int64_t span = life > 0 ? life : 1;
  const std::int64_t window = (span + PT_USED_WINDOWS - 2) / (PT_USED_WINDOWS - 1);
  put32(bytes + PT_USED_WINDOW, static_cast<std::uint32_t>(window));
  // The live ring reaches from the current window past the longest life,
  // which may begin late in one window and end early in another.
  const std::int64_t tick = (span + PT_USED_RING_CELLS - 3) / (PT_USED_RING_CELLS - 2);
  put32(bytes + PT_USED_TICK, static_cast<std::uint32_t>(tick));
  put32(bytes + PT_USED_BUCKET_COUNT, buckets);
  put32(bytes + PT_USED_BUCKET_SLOTS, PT_USED_SLOTS);
  const std::uint32_t share = capacity / PT_USED_SHARE_PART;
  put32(bytes + PT_USED_SHARE, share > 0 ? share : 1u);
  return PT_USED_OK;
}

int pt_used_attach(void* block, std::size_t size, std::int64_t now, std::int32_t life) {
  if (block == nullptr) return PT_USED_BAD_ARGUMENT;
  Table table;
  if (open_table(block, size, &table)) return PT_USED_OK;
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  for (std::size_t i = 0; i < PT_USED_HEADER_BYTES && i < size; ++i) {
    if (bytes[i] != 0) return PT_USED_BAD_BLOCK;
  }
  return pt_used_format(block, size, now, life);
}

namespace {
// A size for %lu, which every C runtime's printf reads (a block is far below 4 GiB).
unsigned long bytes_of(std::size_t size) {
  return size > 0xFFFFFFFFu ? 0xFFFFFFFFul : static_cast<unsigned long>(size);
}
}  // namespace

void pt_used_describe(const void* block, std::size_t size, char* out, std::size_t out_size) {
  if (out == nullptr || out_size == 0) return;
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  if (bytes == nullptr || size < PT_USED_HEADER_BYTES) {
    std::snprintf(out, out_size, "a block of %lu bytes, too small for a record", bytes_of(size));
    return;
  }
  bool zeros = true;
  for (std::size_t i = 0; i < PT_USED_HEADER_BYTES && zeros; ++i) zeros = bytes[i] == 0;
  const Fixed f = read_fixed(bytes);
  if (zeros) {
    std::snprintf(out, out_size, "a block of %lu bytes whose header is zeros", bytes_of(size));
  } else if (!f.magic) {
    std::snprintf(out, out_size,
                  "no record: its first bytes are %02x %02x %02x %02x, not \"QVUT\"", bytes[0],
                  bytes[1], bytes[2], bytes[3]);
  } else if (f.version != PT_USED_LAYOUT) {
    std::snprintf(out, out_size, "a record of layout version %u, not the version %u this module "
                  "reads", f.version, PT_USED_LAYOUT);
  } else if (f.slots != PT_USED_SLOTS) {
    std::snprintf(out, out_size, "a record of layout version %u in buckets of %u slots, not the "
                  "%u this module reads", f.version, f.slots, PT_USED_SLOTS);
  } else if (!sound(f, size)) {
    std::snprintf(out, out_size,
                  "a damaged record of layout version %u (capacity %u, %u buckets, share %u, "
                  "window %u s, tick %u s) in a block of %lu bytes",
                  f.version, f.capacity, f.buckets, f.share, f.window, f.tick, bytes_of(size));
  } else {
    std::snprintf(out, out_size, "a record of layout version %u for %u entries", f.version,
                  f.capacity);
  }
}

int pt_used_insert(void* block, std::size_t size, const PtUsedToken& token, std::int64_t now) {
  const std::uint8_t* digest = token.digest;
  if (block == nullptr || digest == nullptr || token.expiry <= now) return PT_USED_BAD_ARGUMENT;
  Table table;
  if (!open_table(block, size, &table)) return PT_USED_BAD_BLOCK;
  // A token made in the record's first second may be older than the record
  // by a fraction of it: refused with the ones plainly older.
  const std::int64_t created = table.created();
  if (token.made <= created) return PT_USED_BEFORE;

  // The home is read first, and the overflow buckets only while a token
  // that went there from this home may be live: whatever a replay is told
  // apart by lies in what is read, in a full record as in an empty one.
  const std::uint32_t since = clamp_since(now - created);
  const std::uint32_t tag = get32(digest + PT_USED_TAG_AT);
  const std::uint32_t home_number = table.home(digest);
  std::uint8_t* const home = table.bucket(home_number);
  const Look at_home = look(home, tag, since);
  if (at_home.holds) return PT_USED_ALREADY;
  const std::uint32_t overflow = get32(home + PT_USED_BUCKET_OVERFLOW);
  Look away[2] = {Look{nullptr}, Look{nullptr}};
  int count = 0;
  const auto look_away = [&] {
    std::uint32_t numbers[2];
    table.overflows(digest, home_number, numbers);
    for (std::uint32_t n : numbers) {
      // With fewer than three buckets an overflow bucket may be one read already.
      if (n == home_number || (count == 1 && n == numbers[0])) continue;
      away[count++] = look(table.bucket(n), tag, since);
    }
  };
  if (overflow > since) {
    look_away();
    if (away[0].holds || away[1].holds) return PT_USED_ALREADY;
  }

  table.settle(now - created);
  if (table.header(PT_USED_LIVE) >= table.capacity) return PT_USED_FULL;
  // An expiry is kept in 32 bits after the creation: one past that is
  // refused, never cut short. One before the creation (a clock set back)
  // is kept until the record's first second has passed, which is later.
  const std::int64_t after = token.expiry - created;
  if (after > std::int64_t{0xFFFFFFFF}) return PT_USED_FULL;
  const auto until = static_cast<std::uint32_t>(after > 0 ? after : 1);

  // The home takes it while it has room; else the emptier overflow bucket
  // with room, read now if the home's stamp had not sent the look there.
  // Two overflow buckets to choose from keep them level, so that all three
  // of a token's buckets are full almost never below capacity.
  const Look* into = at_home.free >= 0 ? &at_home : nullptr;
  if (into == nullptr) {
    if (count == 0) look_away();
    for (int i = 0; i < count; ++i) {
      if (away[i].free >= 0 && (into == nullptr || away[i].live < into->live)) into = &away[i];
    }
  }
  if (into == nullptr) return PT_USED_FULL;

  std::uint8_t* counters[2];
  if (token.counters_known) {
    counters[0] = table.counter(token.counters[0]);
    counters[1] = table.counter(token.counters[1]);
  } else {
    table.counters(token.user, counters);
  }
  const std::uint32_t share = table.header(PT_USED_SHARE);
  if (table.counted(counters[0], now) >= share && table.counted(counters[1], now) >= share)
    return PT_USED_SHARE_FULL;

  const auto slot = static_cast<std::size_t>(into->free);
  put32(into->bucket + PT_USED_BUCKET_UNTILS + 4 * slot, until);
  put32(into->bucket + PT_USED_BUCKET_TAGS + 4 * slot, tag);
  if (into != &at_home && until > overflow) put32(home + PT_USED_BUCKET_OVERFLOW, until);
  table.count_live(until);
  table.count(counters[0], token.expiry, now);
  table.count(counters[1], token.expiry, now);
  return PT_USED_OK;
}

int pt_used_created(const void* block, std::size_t size, std::int64_t* created) {
  if (block == nullptr || created == nullptr) return PT_USED_BAD_ARGUMENT;
  Table table;
  if (!open_table(block, size, &table)) return PT_USED_BAD_BLOCK;
  *created = table.created();
  return PT_USED_OK;
}

void pt_used_prefetch(const void* block, std::size_t size, PtUsedToken* token) {
  Table table;
  if (block == nullptr || token == nullptr || token->digest == nullptr ||
      !open_table(block, size, &table))
    return;
#if defined(__GNUC__)
  // A bucket is one line when the block is line-aligned, as a mapping is;
  // asked for before the name is hashed, so that the fetch runs beside it.
  // Only the home: the overflow buckets are seldom read, and each fetch of
  // a line elsewhere in a 6 MiB block costs a page-table walk as well.
  __builtin_prefetch(table.bucket(table.home(token->digest)), 1);
#endif
  table.counter_numbers(token->user, token->counters);
  token->counters_known = true;
#if defined(__GNUC__)
  // The header's counts are written by every insert.
  __builtin_prefetch(table.base + PT_USED_COUNTS, 1);
  // A counter's cells are 64 bytes: one line when the block is line-aligned.
  __builtin_prefetch(table.counter(token->counters[0]), 1);
  __builtin_prefetch(table.counter(token->counters[1]), 1);
#endif
}

int pt_used_live_count(const void* block, std::size_t size, std::int64_t now,
                       std::uint32_t* live) {
  if (block == nullptr || live == nullptr) return PT_USED_BAD_ARGUMENT;
  Table table;
  if (!open_table(block, size, &table)) return PT_USED_BAD_BLOCK;
  const std::uint32_t since = clamp_since(now - table.created());
  std::uint32_t count = 0;
  for (std::uint32_t b = 0; b < table.buckets; ++b) {
    count += look(table.bucket(b), 0, since).live;
  }
  *live = count;
  return PT_USED_OK;
}

int pt_used_user_count(const void* block, std::size_t size, const char* user, std::int64_t now,
                       std::uint32_t* held) {
  if (block == nullptr || held == nullptr) return PT_USED_BAD_ARGUMENT;
  Table table;
  if (!open_table(block, size, &table)) return PT_USED_BAD_BLOCK;
  std::uint8_t* counters[2];
  table.counters(user, counters);
  const std::uint32_t a = table.counted(counters[0], now), b = table.counted(counters[1], now);
  *held = a < b ? a : b;
  return PT_USED_OK;
}
