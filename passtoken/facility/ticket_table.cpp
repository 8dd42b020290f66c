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
std::uint8_t* slot_at(std::uint8_t* table, int index) {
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

std::int32_t last_use(std::uint8_t* table, int index) {
  return read_field<std::int32_t>(slot_at(table, index), TICKET_LAYOUT.last_use);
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

std::uint32_t order_word(std::uint8_t* table, int index) {
  if constexpr (HAS_ORDER) {
    return read_field<std::uint32_t>(slot_at(table, index), TICKET_LAYOUT.order);
  } else {
    return 0;
  }
}

std::uint32_t order_of(std::uint8_t* table, int index) { return order_word(table, index) & ORDER_MASK; }

// Sequence numbers wrap at 31 bits: a is before b when b lies less than half
// the range ahead of a.
bool order_before(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t ahead = (b - a) & ORDER_MASK;
  return ahead != 0 && ahead < (ORDER_MASK >> 1);
}

// The order-of-use value for a slot used now: one past the newest in use.
// The table is the only shared state there is, so the newest is looked up
// there rather than kept in a process of its own.
std::uint32_t next_order(std::uint8_t* table) {
  std::uint32_t newest = 0;
  bool any = false;
  for (int i = 0; i < TICKET_SLOTS; ++i) {
    if (last_use(table, i) == 0) continue;
    const std::uint32_t o = order_of(table, i);
    if (!any || order_before(newest, o)) newest = o;
    any = true;
  }
  return (newest + 1) & ORDER_MASK;
}

// checked: the use is a successful check, not the ticket's making.
void mark_used(std::uint8_t* table, std::uint8_t* slot, bool checked) {
  if constexpr (HAS_ORDER)
    write_field<std::uint32_t>(slot, TICKET_LAYOUT.order,
                               next_order(table) | (checked ? CHECKED_BIT : 0));
  write_field<std::int32_t>(slot, TICKET_LAYOUT.last_use, now32());
}

// A ticket made within the last second that has not yet checked: its holder
// is most likely about to present it for its first generation. While other
// slots can go, it is kept even when it is the least recently used, so a
// holder whose request waits behind many others for the lock still finds it.
// Only the 64-bit layout can tell.
bool is_waiting_fresh(std::uint8_t* table, int index, std::int32_t now) {
  if constexpr (!HAS_ORDER) return false;
  return (order_word(table, index) & CHECKED_BIT) == 0 &&
         seconds_after(now, last_use(table, index)) <= 1;
}

// Whether slot a was used before slot b. The 32-bit layout has no room for an
// order within a second, so among slots used in the same second it takes the
// next one after this process's own last (f.last_taken_slot), round the
// table: within one process that is the oldest of them, and a ticket it has
// just made is not the next to go.
bool used_before(const PtFacility& f, int a, int b) {
  const std::int32_t ta = last_use(f.table, a), tb = last_use(f.table, b);
  if (ta != tb) return seconds_after(ta, tb) < 0;
  if constexpr (HAS_ORDER) return order_before(order_of(f.table, a), order_of(f.table, b));
  const int last_taken = f.last_taken_slot;
  // Same second, no order: the one reached first going round from last_taken.
  // Candidates are slots 1..63; the one just after last_taken is at distance 0.
  constexpr int CANDIDATES = TICKET_SLOTS - 1;
  const auto distance = [last_taken](int i) { return (i - last_taken - 1 + 2 * CANDIDATES) % CANDIDATES; };
  return distance(a) < distance(b);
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

// The first free slot; when none is free, the least recently used of slots
// 1..63, passing over fresh tickets that wait for their first check while any
// other slot can go. Slot 0 is never taken from its holder.
int choose_slot(const PtFacility& f) {
  for (int i = 0; i < TICKET_SLOTS; ++i) {
    if (last_use(f.table, i) == 0) return i;
  }
  const std::int32_t now = now32();
  int best = -1, best_fresh = -1;
  for (int i = 1; i < TICKET_SLOTS; ++i) {
    if (is_waiting_fresh(f.table, i, now)) {
      if (best_fresh < 0 || used_before(f, i, best_fresh)) best_fresh = i;
    } else if (best < 0 || used_before(f, i, best)) {
      best = i;
    }
  }
  return best >= 0 ? best : best_fresh;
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

  LockGuard lock(f);
  if (!lock.held()) return PT_TICKET_NO_LOCK;
  prefetch_table(f.table);
  const int index = choose_slot(f);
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
  mark_used(f.table, slot, false);
  f.last_taken_slot = index;

  write_field<std::int32_t>(block, TICKET_BLOCK_SLOT, index);
  std::memcpy(block + TICKET_BLOCK_NONCE, nonce, sizeof nonce);

  qv_req_set_data(request, block);
  return PT_TICKET_CREATED;
}

int pt_check_ticket(PtFacility& f, const void* block, const void* acee, std::int32_t* delegation) {
  LockGuard lock(f);
  if (!lock.held()) return 0;
  if (block == nullptr || acee == nullptr || f.table == nullptr) return 0;
  prefetch_table(f.table);
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  const auto index = read_field<std::int32_t>(bytes, TICKET_BLOCK_SLOT);
  if (index < 0 || index >= TICKET_SLOTS) return 0;

  std::uint8_t* slot = slot_at(f.table, index);
  if (read_field<const void*>(slot, TICKET_LAYOUT.block) != block) return 0;
  if (!plat_ct_equal(slot + TICKET_LAYOUT.nonce, bytes + TICKET_BLOCK_NONCE, 4)) return 0;
  if (read_field<const void*>(slot, TICKET_LAYOUT.acee) != acee) return 0;

  mark_used(f.table, slot, true);
  if (delegation != nullptr) *delegation = read_field<std::int32_t>(slot, TICKET_LAYOUT.delegation);
  return 1;
}
