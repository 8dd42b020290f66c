#include "passtoken/ticket_table.h"

#include "codec/random.h"
#include "passtoken/state.h"
#include "passtoken/ticket_layout.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include <qvesm/records.h>

#include <cstdio>
#include <cstring>

namespace {

// Slot fields are read and written with memcpy: the table is the host's memory
// and its words need not be aligned for this process.
std::uint8_t* slot_at(int index) {
  return g_pt.table + static_cast<std::size_t>(index) * TICKET_LAYOUT.slot_size;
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

std::int32_t last_use(int index) {
  return read_field<std::int32_t>(slot_at(index), TICKET_LAYOUT.last_use);
}

// Last-use times are 32-bit seconds, like the rest of the table.
std::int32_t now32() { return static_cast<std::int32_t>(plat_now()); }

constexpr bool HAS_ORDER = TICKET_LAYOUT.order != TICKET_NO_FIELD;

std::uint32_t order_of(int index) {
  if constexpr (HAS_ORDER) {
    return read_field<std::uint32_t>(slot_at(index), TICKET_LAYOUT.order);
  } else {
    return 0;
  }
}

// Sequence numbers may wrap: a is before b when the distance from a to b,
// taken as signed 32 bits, is positive.
bool order_before(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(b - a) > 0; }

// The order-of-use value for a slot used now: one past the newest in use.
// The table is the only shared state there is, so the newest is looked up
// there rather than kept in a process of its own.
std::uint32_t next_order() {
  std::uint32_t newest = 0;
  bool any = false;
  for (int i = 0; i < TICKET_SLOTS; ++i) {
    if (last_use(i) == 0) continue;
    const std::uint32_t o = order_of(i);
    if (!any || order_before(newest, o)) newest = o;
    any = true;
  }
  return newest + 1;
}

void mark_used(std::uint8_t* slot) {
  if constexpr (HAS_ORDER) write_field<std::uint32_t>(slot, TICKET_LAYOUT.order, next_order());
  write_field<std::int32_t>(slot, TICKET_LAYOUT.last_use, now32());
}

// Where this process last took a slot. The 32-bit layout has no room for an
// order within a second, so among slots used in the same second it takes the
// next one after its own last, round the table: within one process that is
// the oldest of them, and a ticket it has just made is not the next to go.
int last_taken = 0;

// Whether slot a was used before slot b.
bool used_before(int a, int b) {
  const std::int32_t ta = last_use(a), tb = last_use(b);
  if (ta != tb) return ta < tb;
  if constexpr (HAS_ORDER) return order_before(order_of(a), order_of(b));
  // Same second, no order: the one reached first going round from last_taken.
  // Candidates are slots 1..63; the one just after last_taken is at distance 0.
  constexpr int CANDIDATES = TICKET_SLOTS - 1;
  const auto distance = [](int i) { return (i - last_taken - 1 + 2 * CANDIDATES) % CANDIDATES; };
  return distance(a) < distance(b);
}

// The first free slot; when none is free, the least recently used of slots
// 1..63. Slot 0 is never taken from its holder.
int choose_slot() {
  for (int i = 0; i < TICKET_SLOTS; ++i) {
    if (last_use(i) == 0) return i;
  }
  int best = 1;
  for (int i = 2; i < TICKET_SLOTS; ++i) {
    if (used_before(i, best)) best = i;
  }
  return best;
}

}  // namespace

int pt_create_ticket(void* request, const void* acee, std::int32_t delegation) {
  if (request == nullptr || acee == nullptr) return PT_TICKET_BAD_ARGUMENT;
  if (g_pt.table == nullptr) return PT_TICKET_NO_TABLE;

  // Drawn before the lock: the generator may be slow, and the nonce depends
  // on nothing the lock protects.
  std::uint8_t nonce[4];
  random_bytes(nonce, sizeof nonce);

  LockGuard lock;
  const int index = choose_slot();

  char name[32];
  std::snprintf(name, sizeof name, "#%s-Ticket-%d", g_pt.prefix, index);
  auto shared = service_fn<qv_shared_memory_fn>(g_pt.services, QV_SVC_SHARED_MEMORY);
  void* address = nullptr;
  if (shared != nullptr) {
    qv_word size = static_cast<qv_word>(TICKET_BLOCK_SIZE);
    shared(name, &size, &address, 0);  // only the address tells whether it worked
  }
  if (address == nullptr) return PT_TICKET_NO_BLOCK;
  auto* block = static_cast<std::uint8_t*>(address);

  std::uint8_t* slot = slot_at(index);
  std::memcpy(slot + TICKET_LAYOUT.nonce, nonce, sizeof nonce);
  write_field<const void*>(slot, TICKET_LAYOUT.block, block);
  write_field<const void*>(slot, TICKET_LAYOUT.acee, acee);
  write_field<std::int32_t>(slot, TICKET_LAYOUT.delegation, delegation);
  mark_used(slot);
  last_taken = index;

  write_field<std::int32_t>(block, TICKET_BLOCK_SLOT, index);
  std::memcpy(block + TICKET_BLOCK_NONCE, nonce, sizeof nonce);

  qv_req_set_data(request, block);
  return PT_TICKET_CREATED;
}

int pt_check_ticket(const void* block, const void* acee, std::int32_t* delegation) {
  LockGuard lock;
  if (block == nullptr || acee == nullptr || g_pt.table == nullptr) return 0;
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  const auto index = read_field<std::int32_t>(bytes, TICKET_BLOCK_SLOT);
  if (index < 0 || index >= TICKET_SLOTS) return 0;

  std::uint8_t* slot = slot_at(index);
  if (read_field<const void*>(slot, TICKET_LAYOUT.block) != block) return 0;
  if (!plat_ct_equal(slot + TICKET_LAYOUT.nonce, bytes + TICKET_BLOCK_NONCE, 4)) return 0;
  if (read_field<const void*>(slot, TICKET_LAYOUT.acee) != acee) return 0;

  mark_used(slot);
  if (delegation != nullptr) *delegation = read_field<std::int32_t>(slot, TICKET_LAYOUT.delegation);
  return 1;
}
