// SPDX-License-Identifier: Apache-2.0
#include "passtoken/used_tokens.h"

#include <cstring>

namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'V', 'U', 'T'};
constexpr std::uint32_t kVersion = 1;

// The layout is plain bytes at fixed offsets; these keep it so.
static_assert(PT_USED_ENTRY_DIGEST + PT_USED_DIGEST_BYTES == PT_USED_ENTRY_EXPIRY);
static_assert(PT_USED_ENTRY_EXPIRY + sizeof(std::int64_t) == PT_USED_ENTRY_BYTES);
static_assert(PT_USED_CAPACITY + sizeof(std::uint32_t) <= PT_USED_HEADER_BYTES);
static_assert(PT_USED_HEADER_BYTES % 8 == 0 && PT_USED_ENTRY_BYTES % 8 == 0,
              "expiry words stay 8-byte aligned in an aligned block");
static_assert(pt_used_block_size(1) == 40 && pt_used_block_size(4096) == 98320);

std::uint32_t get32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }

struct Table {
  std::uint8_t* base;
  std::uint32_t capacity;

  std::uint8_t* entry(std::uint32_t slot) const {
    return base + PT_USED_HEADER_BYTES + std::size_t{slot} * PT_USED_ENTRY_BYTES;
  }
  std::int64_t expiry(std::uint32_t slot) const {
    std::int64_t v;
    std::memcpy(&v, entry(slot) + PT_USED_ENTRY_EXPIRY, sizeof v);
    return v;
  }
  void set_expiry(std::uint32_t slot, std::int64_t v) const {
    std::memcpy(entry(slot) + PT_USED_ENTRY_EXPIRY, &v, sizeof v);
  }
  bool holds(std::uint32_t slot, const std::uint8_t* digest) const {
    return std::memcmp(entry(slot) + PT_USED_ENTRY_DIGEST, digest, PT_USED_DIGEST_BYTES) == 0;
  }
  std::uint32_t home(const std::uint8_t* digest) const { return get32(digest) % capacity; }
  std::uint32_t next(std::uint32_t slot) const { return slot + 1 == capacity ? 0 : slot + 1; }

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
  table->base = const_cast<std::uint8_t*>(bytes);
  table->capacity = capacity;
  return true;
}

}  // namespace

int pt_used_format(void* block, std::size_t size) {
  if (block == nullptr) return PT_USED_BAD_ARGUMENT;
  if (size < pt_used_block_size(1)) return PT_USED_BAD_BLOCK;
  std::size_t fit = (size - PT_USED_HEADER_BYTES) / PT_USED_ENTRY_BYTES;
  if (fit > 0xFFFFFFFFu) fit = 0xFFFFFFFFu;
  const auto capacity = static_cast<std::uint32_t>(fit);
  auto* bytes = static_cast<std::uint8_t*>(block);
  std::memset(bytes, 0, pt_used_block_size(capacity));
  std::memcpy(bytes + PT_USED_MAGIC, kMagic, sizeof kMagic);
  put32(bytes + PT_USED_VERSION, kVersion);
  put32(bytes + PT_USED_CAPACITY, capacity);
  return PT_USED_OK;
}

int pt_used_attach(void* block, std::size_t size) {
  if (block == nullptr) return PT_USED_BAD_ARGUMENT;
  Table table;
  if (open_table(block, size, &table)) return PT_USED_OK;
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  for (std::size_t i = 0; i < PT_USED_HEADER_BYTES && i < size; ++i) {
    if (bytes[i] != 0) return PT_USED_BAD_BLOCK;
  }
  return pt_used_format(block, size);
}

int pt_used_insert(void* block, std::size_t size, const std::uint8_t digest[PT_USED_DIGEST_BYTES],
                   std::int64_t expiry, std::int64_t now) {
  if (block == nullptr || digest == nullptr || expiry <= now) return PT_USED_BAD_ARGUMENT;
  Table table;
  if (!open_table(block, size, &table)) return PT_USED_BAD_BLOCK;

  // Walk the digest's run until a free slot; a live entry with this digest on
  // the way means the token was used. An expired entry on the way is removed
  // and the walk starts again from the home slot: the removal may move
  // entries back, around the end of the table even, past where the count of
  // live entries had reached. Each restart follows one removal, so the walk
  // restarts at most once per entry.
  std::uint32_t slot = table.home(digest);
  std::uint32_t live_passed = 0;
  for (;;) {
    const std::int64_t held = table.expiry(slot);
    if (held == 0) break;
    if (held <= now) {
      table.remove(slot);
      slot = table.home(digest);
      live_passed = 0;
      continue;
    }
    if (table.holds(slot, digest)) return PT_USED_ALREADY;
    if (++live_passed == table.capacity) return PT_USED_FULL;
    slot = table.next(slot);
  }
  std::memcpy(table.entry(slot) + PT_USED_ENTRY_DIGEST, digest, PT_USED_DIGEST_BYTES);
  table.set_expiry(slot, expiry);
  return PT_USED_OK;
}

void pt_used_prefetch(const void* block, std::size_t size,
                      const std::uint8_t digest[PT_USED_DIGEST_BYTES]) {
  Table table;
  if (block == nullptr || digest == nullptr || !open_table(block, size, &table)) return;
  const std::uint8_t* entry = table.entry(table.home(digest));
#if defined(__GNUC__)
  // The entry may straddle two cache lines; the walk usually goes on to the next.
  __builtin_prefetch(entry, 1);
  __builtin_prefetch(entry + PT_USED_ENTRY_BYTES, 1);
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
