// SPDX-License-Identifier: Apache-2.0
#include "passtoken/tables/used_tokens.h"

#include "codec/random.h"

#include <cstring>

namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'V', 'U', 'T'};
constexpr std::uint32_t kVersion = 2;

// The layout is plain bytes at fixed offsets; these keep it so.
static_assert(PT_USED_ENTRY_DIGEST + PT_USED_DIGEST_BYTES == PT_USED_ENTRY_EXPIRY);
static_assert(PT_USED_ENTRY_EXPIRY + sizeof(std::int64_t) == PT_USED_ENTRY_BYTES);
static_assert(PT_USED_SALT + PT_USED_SALT_BYTES == PT_USED_WINDOW);
static_assert(PT_USED_CURSOR + sizeof(std::uint32_t) <= PT_USED_HEADER_BYTES);
static_assert(PT_USED_CREATED % 8 == 0 && PT_USED_HEADER_BYTES % 8 == 0 &&
                  PT_USED_ENTRIES_AT % 8 == 0 && PT_USED_ENTRY_BYTES % 8 == 0,
              "64-bit words stay 8-byte aligned in an aligned block");
static_assert((PT_USED_COUNTERS & (PT_USED_COUNTERS - 1)) == 0);
static_assert(PT_USED_WINDOWS >= 2);
static_assert(PT_USED_WINDOW + sizeof(std::uint32_t) <= PT_USED_COUNTS &&
              PT_USED_COUNTS % 64 == 0, "the fixed bytes and the counts share no cache line");
static_assert(pt_used_block_size(1) == 128 + 262144 + 24 &&
              pt_used_block_size(4096) == 128 + 262144 + 98304);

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

  std::uint8_t* entry(std::uint32_t slot) const {
    return base + PT_USED_ENTRIES_AT + std::size_t{slot} * PT_USED_ENTRY_BYTES;
  }
  std::int64_t expiry(std::uint32_t slot) const {
    return get64(entry(slot) + PT_USED_ENTRY_EXPIRY);
  }
  void set_expiry(std::uint32_t slot, std::int64_t v) const {
    put64(entry(slot) + PT_USED_ENTRY_EXPIRY, v);
  }
  bool holds(std::uint32_t slot, const std::uint8_t* digest) const {
    return std::memcmp(entry(slot) + PT_USED_ENTRY_DIGEST, digest, PT_USED_DIGEST_BYTES) == 0;
  }
  std::uint32_t home(const std::uint8_t* digest) const { return get32(digest) % capacity; }
  std::uint32_t next(std::uint32_t slot) const { return slot + 1 == capacity ? 0 : slot + 1; }
  std::uint32_t distance(std::uint32_t from, std::uint32_t to) const {
    return to >= from ? to - from : capacity - from + to;
  }

  std::uint32_t header(std::size_t at) const { return get32(base + at); }
  void set_header(std::size_t at, std::uint32_t v) const { put32(base + at, v); }
  std::int64_t window() const { return header(PT_USED_WINDOW); }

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

  // Frees `slot` and moves later entries of its run back, so that every entry
  // stays reachable from its home without crossing a free slot. The gap is
  // always free, so the walk ends at the latest when it comes round to it.
  void remove(std::uint32_t slot) const {
    std::uint32_t gap = slot;
    std::memset(entry(gap), 0, PT_USED_ENTRY_BYTES);
    for (std::uint32_t j = next(gap); expiry(j) != 0; j = next(j)) {
      const std::uint32_t k = home(entry(j) + PT_USED_ENTRY_DIGEST);
      // An entry whose home lies cyclically in (gap, j] never passed the gap
      // and stays; any other may, and must, move back into it.
      const bool home_after_gap = gap <= j ? (gap < k && k <= j) : (gap < k || k <= j);
      if (home_after_gap) continue;
      std::memcpy(entry(gap), entry(j), PT_USED_ENTRY_BYTES);
      std::memset(entry(j), 0, PT_USED_ENTRY_BYTES);
      gap = j;
    }
    const std::uint32_t occupied = header(PT_USED_OCCUPIED) - 1;
    set_header(PT_USED_OCCUPIED, occupied);
    // Moving entries back only shortens their walks; an empty record has none.
    if (occupied == 0) set_header(PT_USED_LONGEST, 0);
  }

  // With every slot occupied, reclaims one expired entry found within a
  // bounded sweep from the cursor, so that a full record costs a bounded
  // look, and its expired entries still come back into use.
  void sweep(std::int64_t now) const {
    std::uint32_t slot = header(PT_USED_CURSOR) % capacity;
    const std::uint32_t rounds = capacity < PT_USED_SWEEP ? capacity : PT_USED_SWEEP;
    for (std::uint32_t i = 0; i < rounds; ++i, slot = next(slot)) {
      const std::int64_t held = expiry(slot);
      if (held != 0 && held <= now) {
        remove(slot);
        break;
      }
    }
    set_header(PT_USED_CURSOR, slot);
  }
};

// The table in an attached block, or false.
bool open_table(const void* block, std::size_t size, Table* table) {
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  if (size < pt_used_block_size(1)) return false;
  if (std::memcmp(bytes + PT_USED_MAGIC, kMagic, sizeof kMagic) != 0) return false;
  if (get32(bytes + PT_USED_VERSION) != kVersion) return false;
  const std::uint32_t capacity = get32(bytes + PT_USED_CAPACITY);
  if (capacity == 0 || pt_used_block_size(capacity) > size) return false;
  if (get32(bytes + PT_USED_WINDOW) == 0 || get32(bytes + PT_USED_SHARE) == 0) return false;
  table->base = const_cast<std::uint8_t*>(bytes);
  table->capacity = capacity;
  return true;
}

}  // namespace

int pt_used_format(void* block, std::size_t size, std::int64_t created, std::int32_t life) {
  if (block == nullptr) return PT_USED_BAD_ARGUMENT;
  if (size < pt_used_block_size(1)) return PT_USED_BAD_BLOCK;
  std::size_t fit = (size - PT_USED_ENTRIES_AT) / PT_USED_ENTRY_BYTES;
  if (fit > 0xFFFFFFFFu) fit = 0xFFFFFFFFu;
  const auto capacity = static_cast<std::uint32_t>(fit);
  auto* bytes = static_cast<std::uint8_t*>(block);
  std::memset(bytes, 0, pt_used_block_size(capacity));
  std::memcpy(bytes + PT_USED_MAGIC, kMagic, sizeof kMagic);
  put32(bytes + PT_USED_VERSION, kVersion);
  put32(bytes + PT_USED_CAPACITY, capacity);
  put64(bytes + PT_USED_CREATED, created);
  random_bytes(bytes + PT_USED_SALT, static_cast<std::uint32_t>(PT_USED_SALT_BYTES));
  // `life` spans all windows but one: an entry of the longest life still
  // counts to its end wherever in its window it was recorded.
  const std::int64_t span = life > 0 ? life : 1;
  const std::int64_t window = (span + PT_USED_WINDOWS - 2) / (PT_USED_WINDOWS - 1);
  put32(bytes + PT_USED_WINDOW, static_cast<std::uint32_t>(window));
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

int pt_used_insert(void* block, std::size_t size, const PtUsedToken& token, std::int64_t now) {
  const std::uint8_t* digest = token.digest;
  if (block == nullptr || digest == nullptr || token.expiry <= now) return PT_USED_BAD_ARGUMENT;
  Table table;
  if (!open_table(block, size, &table)) return PT_USED_BAD_BLOCK;
  // A token made in the record's first second may be older than the record
  // by a fraction of it: refused with the ones plainly older.
  if (token.made <= get64(table.base + PT_USED_CREATED)) return PT_USED_BEFORE;

  if (table.header(PT_USED_OCCUPIED) >= table.capacity) table.sweep(now);
  if (table.header(PT_USED_OCCUPIED) >= table.capacity) {
    // No free slot: a token recorded before is still told apart, looking no
    // further than any entry lies from its home.
    std::uint32_t slot = table.home(digest);
    const std::uint32_t longest = table.header(PT_USED_LONGEST);
    for (std::uint32_t i = 0; i <= longest && i < table.capacity; ++i, slot = table.next(slot)) {
      if (table.expiry(slot) > now && table.holds(slot, digest)) return PT_USED_ALREADY;
    }
    return PT_USED_FULL;
  }

  // Walk the digest's run until a free slot; a live entry with this digest on
  // the way means the token was used. An expired entry on the way is removed
  // and the walk starts again from the home slot: the removal may move
  // entries back, around the end of the table even. Each restart follows one
  // removal, so the walk restarts at most once per entry; a free slot is
  // always there to end it.
  const std::uint32_t home = table.home(digest);
  std::uint32_t slot = home;
  for (;;) {
    const std::int64_t held = table.expiry(slot);
    if (held == 0) break;
    if (held <= now) {
      table.remove(slot);
      slot = home;
      continue;
    }
    if (table.holds(slot, digest)) return PT_USED_ALREADY;
    slot = table.next(slot);
  }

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

  std::memcpy(table.entry(slot) + PT_USED_ENTRY_DIGEST, digest, PT_USED_DIGEST_BYTES);
  table.set_expiry(slot, token.expiry);
  table.set_header(PT_USED_OCCUPIED, table.header(PT_USED_OCCUPIED) + 1);
  const std::uint32_t walked = table.distance(home, slot);
  if (walked > table.header(PT_USED_LONGEST)) table.set_header(PT_USED_LONGEST, walked);
  table.count(counters[0], token.expiry, now);
  table.count(counters[1], token.expiry, now);
  return PT_USED_OK;
}

int pt_used_created(const void* block, std::size_t size, std::int64_t* created) {
  if (block == nullptr || created == nullptr) return PT_USED_BAD_ARGUMENT;
  Table table;
  if (!open_table(block, size, &table)) return PT_USED_BAD_BLOCK;
  *created = get64(table.base + PT_USED_CREATED);
  return PT_USED_OK;
}

void pt_used_prefetch(const void* block, std::size_t size, PtUsedToken* token) {
  Table table;
  if (block == nullptr || token == nullptr || token->digest == nullptr ||
      !open_table(block, size, &table))
    return;
  const std::uint8_t* entry = table.entry(table.home(token->digest));
  table.counter_numbers(token->user, token->counters);
  token->counters_known = true;
#if defined(__GNUC__)
  // The header's counts are written by every insert.
  __builtin_prefetch(table.base + PT_USED_COUNTS, 1);
  // The entry may straddle two cache lines; the walk usually goes on to the next.
  __builtin_prefetch(entry, 1);
  __builtin_prefetch(entry + PT_USED_ENTRY_BYTES, 1);
  // A counter's cells are 64 bytes: one line when the block is line-aligned.
  __builtin_prefetch(table.counter(token->counters[0]), 1);
  __builtin_prefetch(table.counter(token->counters[1]), 1);
#else
  (void)entry;
#endif
}

int pt_used_live_count(const void* block, std::size_t size, std::int64_t now,
                       std::uint32_t* live) {
  if (block == nullptr || live == nullptr) return PT_USED_BAD_ARGUMENT;
  Table table;
  if (!open_table(block, size, &table)) return PT_USED_BAD_BLOCK;
  std::uint32_t count = 0;
  for (std::uint32_t slot = 0; slot < table.capacity; ++slot) {
    if (table.expiry(slot) > now) ++count;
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
