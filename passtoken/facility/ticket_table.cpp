// SPDX-License-Identifier: Apache-2.0
#include "passtoken/facility/ticket_table.h"

#include "codec/random.h"
#include "passtoken/facility/facility.h"
#include "passtoken/tables/ticket_layout.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include <qvesm/records.h>

#include <cstdio>
#include <cstring>

namespace {

// Slot fields are read and written with memcpy: the table is the host's memory
// and its words need not be aligned for this process.
template <typename Byte>
Byte* slot_at(Byte* table, int index) {
  return table + static_cast<std::size_t>(index) * TICKET_LAYOUT.slot_size;
}

template <typename T>
T read_field(const std::uint8_t* base, std::size_t offset) {
  T value;
  std::memcpy(&value, base + offset, sizeof value);
  return value;
}

template <typename T>
void write_field(std::uint8_t* base, std::size_t offset, T value) {
  std::memcpy(base + offset, &value, sizeof value);
}

// Last-use times are the low 32 bits of the second, like the rest of the
// table; 0 marks a free slot, so the one second in 136 years whose low bits
// are 0 is stamped 1 instead.
std::int32_t now32() {
  const auto low = static_cast<std::uint32_t>(plat_now());
  return static_cast<std::int32_t>(low == 0 ? 1 : low);
}

// How many seconds after b the time a lies, read across the wrap of the
// 32-bit stamps (2038-01-19 for a signed reading, 2106-02-07 for an unsigned
// one): negative when a is before b.
std::int32_t seconds_after(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

constexpr bool HAS_ORDER = TICKET_LAYOUT.order != TICKET_NO_FIELD;

// The order word: bits 0-30 the slot's place in the order of use, bit 31 set
// once the ticket has checked (served a generation) since it was made.
constexpr std::uint32_t ORDER_MASK = 0x7FFFFFFFu;
constexpr std::uint32_t CHECKED_BIT = 0x80000000u;

std::int32_t last_use(const std::uint8_t* table, int index) {
  return read_field<std::int32_t>(slot_at(table, index), TICKET_LAYOUT.last_use);
}

std::uint32_t order_word(const std::uint8_t* table, int index) {
  if constexpr (HAS_ORDER) {
    return read_field<std::uint32_t>(slot_at(table, index), TICKET_LAYOUT.order);
  } else {
    return 0;
  }
}

// Asks for the whole table at once, just after the lock is taken. The walks
// below read every slot, and with other processes at work most of the lines
// they read were last written on another core: fetched one by one as the
// walk reaches them, each is a wait of its own, fetched together they take
// little more than one. The lock holds off every writer, so what arrives is
// what the walks will read.
void prefetch_table(const std::uint8_t* table) {
  for (std::size_t at = 0; at < TICKET_TABLE_SIZE; at += 64) __builtin_prefetch(table + at);
}

// Orders of use wrap at 31 bits. They are read as distances from the order
// of one slot in use, up to half the range either way, sign-extended
// (shifted up into the sign bit and back down): the newest is then the
// farthest ahead, a maximum, and the walks need no comparison that waits on
// the one before. Which slot wins depends on what other processes did, so a
// branch on it is mispredicted about as often as not, and a creation spent
// most of its time under the lock on that.
std::int32_t order_distance(std::uint32_t word, std::uint32_t base) {
  return static_cast<std::int32_t>((word - base) << 1) >> 1;
}

int first_used(const std::uint8_t* table) {
  int first = 0;
  while (first < TICKET_SLOTS && last_use(table, first) == 0) ++first;
  return first;
}

// The order of the newest slot in use, 0 when none is. The table is the only
// shared state there is, so the newest is looked up there rather than kept
// in a process of its own.
std::uint32_t newest_order(const std::uint8_t* table) {
  const int first = first_used(table);
  if (first == TICKET_SLOTS) return 0;
  const std::uint32_t base = order_word(table, first) & ORDER_MASK;
  std::int32_t ahead = 0;
  for (int i = first + 1; i < TICKET_SLOTS; ++i) {
    const std::int32_t distance = last_use(table, i) != 0 ? order_distance(order_word(table, i), base) : 0;
    ahead = distance > ahead ? distance : ahead;
  }
  return (base + static_cast<std::uint32_t>(ahead)) & ORDER_MASK;
}

// Records a use of the slot now: the order of use one past the newest in the
// table, and the time. checked: the use is a successful check, not the
// ticket's making.
void mark_used(std::uint8_t* slot, std::uint32_t newest, bool checked, std::int32_t now) {
  if constexpr (HAS_ORDER)
    write_field<std::uint32_t>(slot, TICKET_LAYOUT.order,
                               ((newest + 1) & ORDER_MASK) | (checked ? CHECKED_BIT : 0));
  write_field<std::int32_t>(slot, TICKET_LAYOUT.last_use, now);
}

struct Choice {
  int index;
  std::uint32_t newest;  // the newest order in use before this one
};

// The first free slot; when none is free, the least recently used of slots
// 1..63, passing over fresh tickets that wait for their first check while any
// other slot can go. Slot 0 is never taken from its holder. One walk finds
// that slot and the newest order of use together.
//
// A ticket made within the last second that has not yet checked: its holder
// is most likely about to present it for its first generation. While other
// slots can go, it is kept even when it is the least recently used, so a
// holder whose request waits behind many others for the lock still finds it.
// Only the 64-bit layout can tell.
//
// Which slot was used first: the earlier time; within one second the earlier
// order of use, or, in the 32-bit layout, which has no room for an order, the
// one reached first going round the candidates from just after this
// process's own last (f.last_taken_slot): within one process that is the
// oldest of them, and a ticket it has just made is not the next to go.
//
// Each candidate gets a key that sorts that way: a fresh ticket's mark on
// top, then its time as seconds from now (the stamps are the low 32 bits of
// the second and wrap, so they are read relative to now), then its place
// within the second; the smallest key goes, the lowest index on a tie.
Choice choose_slot(const PtFacility& f, std::int32_t now) {
  const std::uint8_t* table = f.table;
  // Slot 0 is the first a table hands out, so it is in use in all but a
  // table that has never held a ticket.
  if (last_use(table, 0) == 0) return {0, newest_order(table)};
  const std::uint32_t base = order_word(table, 0) & ORDER_MASK;
  constexpr int CANDIDATES = TICKET_SLOTS - 1;  // slots 1..63
  const int last_taken = f.last_taken_slot;
  int free = -1, best = 1;
  std::int32_t ahead = 0;
  std::uint64_t best_key = UINT64_MAX;
  for (int i = 1; i < TICKET_SLOTS; ++i) {
    const std::int32_t used_at = last_use(table, i);
    const std::uint32_t word = order_word(table, i);
    const bool used = used_at != 0;
    free = free < 0 && !used ? i : free;
    const std::int32_t distance = used ? order_distance(word, base) : 0;
    ahead = distance > ahead ? distance : ahead;

    const std::uint32_t since = static_cast<std::uint32_t>(seconds_after(used_at, now)) ^ 0x80000000u;
    std::uint64_t within;
    bool fresh = false;
    if constexpr (HAS_ORDER) {
      within = static_cast<std::uint32_t>(distance) + 0x40000000u;  // 0 .. 2^31 - 1
      fresh = (word & CHECKED_BIT) == 0 && seconds_after(now, used_at) <= 1;
    } else {
      within = static_cast<std::uint64_t>((i - last_taken - 1 + 2 * CANDIDATES) % CANDIDATES);
    }
    const std::uint64_t key = (static_cast<std::uint64_t>(fresh) << 63) |
                              (static_cast<std::uint64_t>(since) << 31) | within;
    const bool better = key < best_key;
    best = better ? i : best;
    best_key = better ? key : best_key;
  }
  return {free >= 0 ? free : best, (base + static_cast<std::uint32_t>(ahead)) & ORDER_MASK};
}

// Writes a slot's number (0 to TICKET_SLOTS - 1) in decimal and a
// terminator at text, which has room for three bytes.
void append_number(char* text, int index) {
  static_assert(TICKET_SLOTS <= 100, "a slot's number has at most two digits");
  if (index >= 10) *text++ = static_cast<char>('0' + index / 10);
  *text++ = static_cast<char>('0' + index % 10);
  *text = '\0';
}

}  // namespace

int pt_create_ticket(PtFacility& f, void* request, const void* acee, std::int32_t delegation) {
  if (request == nullptr || acee == nullptr) return PT_TICKET_BAD_ARGUMENT;
  if (f.table == nullptr) return PT_TICKET_NO_TABLE;

  // Drawn before the lock: the generator may be slow, and the nonce depends
  // on nothing the lock protects.
  std::uint8_t nonce[4];
  random_bytes(nonce, sizeof nonce);
  // So is the block's name but for the slot's number: formatting it took
  // longer than the rest of the work under the lock, and every other process
  // waits for the lock meanwhile.
  char name[32];
  const int named = std::snprintf(name, sizeof name - 3, "#%s-Ticket-", f.prefix);
  if (named < 0 || static_cast<std::size_t>(named) >= sizeof name - 3) return PT_TICKET_NO_BLOCK;

  // And so is the time: one reading of the clock cost as much as the rest of
  // a check under the lock. The stamp is then early by the wait for the lock,
  // which only moves the slot that much earlier in the order of reuse.
  const std::int32_t now = now32();

  LockGuard lock(f);
  if (!lock.held()) return PT_TICKET_NO_LOCK;
  prefetch_table(f.table);
  const Choice choice = choose_slot(f, now);
  const int index = choice.index;
  append_number(name + named, index);
  auto shared = service_fn<qv_shared_memory_fn>(f.services, QV_SVC_SHARED_MEMORY);
  void* address = nullptr;
  if (shared != nullptr) {
    qv_word size = static_cast<qv_word>(TICKET_BLOCK_SIZE);
    shared(name, &size, &address, 0);  // only the address tells whether it worked
  }
  if (address == nullptr) return PT_TICKET_NO_BLOCK;
  auto* block = static_cast<std::uint8_t*>(address);

  std::uint8_t* slot = slot_at(f.table, index);
  std::memcpy(slot + TICKET_LAYOUT.nonce, nonce, sizeof nonce);
  write_field<const void*>(slot, TICKET_LAYOUT.block, block);
  write_field<const void*>(slot, TICKET_LAYOUT.acee, acee);
  write_field<std::int32_t>(slot, TICKET_LAYOUT.delegation, delegation);
  mark_used(slot, choice.newest, false, now);
  f.last_taken_slot = index;

  write_field<std::int32_t>(block, TICKET_BLOCK_SLOT, index);
  std::memcpy(block + TICKET_BLOCK_NONCE, nonce, sizeof nonce);

  qv_req_set_data(request, block);
  return PT_TICKET_CREATED;
}

int pt_check_ticket(PtFacility& f, const void* block, const void* acee, std::int32_t* delegation) {
  // Read before the lock, as for a creation.
  const std::int32_t now = now32();
  LockGuard lock(f);
  if (!lock.held()) return 0;
  if (block == nullptr || acee == nullptr || f.table == nullptr) return 0;
  // Only the 64-bit layout keeps an order of use, and only for it does a
  // check need to see the rest of the table: asked for first, it arrives
  // while the ticket is compared.
  if constexpr (HAS_ORDER) prefetch_table(f.table);
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  const auto index = read_field<std::int32_t>(bytes, TICKET_BLOCK_SLOT);
  if (index < 0 || index >= TICKET_SLOTS) return 0;

  std::uint8_t* slot = slot_at(f.table, index);
  if (read_field<const void*>(slot, TICKET_LAYOUT.block) != block) return 0;
  if (!plat_ct_equal(slot + TICKET_LAYOUT.nonce, bytes + TICKET_BLOCK_NONCE, 4)) return 0;
  if (read_field<const void*>(slot, TICKET_LAYOUT.acee) != acee) return 0;

  std::uint32_t newest = 0;
  if constexpr (HAS_ORDER) newest = newest_order(f.table);
  mark_used(slot, newest, true, now);
  if (delegation != nullptr) *delegation = read_field<std::int32_t>(slot, TICKET_LAYOUT.delegation);
  return 1;
}
