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

// The first free slot; when none is free, the least recently used of slots
// 1..63. Slot 0 is never taken from its holder, and among equal times the
// lowest index wins.
int choose_slot() {
  for (int i = 0; i < TICKET_SLOTS; ++i) {
    if (last_use(i) == 0) return i;
  }
  int best = 1;
  for (int i = 2; i < TICKET_SLOTS; ++i) {
    if (last_use(i) < last_use(best)) best = i;
  }
  return best;
}

}  // namespace

int pt_create_ticket(void* request, const void* acee, std::int32_t delegation) {
  if (request == nullptr || acee == nullptr) return PT_TICKET_BAD_ARGUMENT;
  if (g_pt.table == nullptr) return PT_TICKET_NO_TABLE;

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
  std::uint8_t nonce[4];
  random_bytes(nonce, sizeof nonce);
  std::memcpy(slot + TICKET_LAYOUT.nonce, nonce, sizeof nonce);
  write_field<const void*>(slot, TICKET_LAYOUT.block, block);
  write_field<const void*>(slot, TICKET_LAYOUT.acee, acee);
  write_field<std::int32_t>(slot, TICKET_LAYOUT.delegation, delegation);
  write_field<std::int32_t>(slot, TICKET_LAYOUT.last_use, now32());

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

  write_field<std::int32_t>(slot, TICKET_LAYOUT.last_use, now32());
  if (delegation != nullptr) *delegation = read_field<std::int32_t>(slot, TICKET_LAYOUT.delegation);
  return 1;
}
