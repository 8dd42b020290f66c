// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: the ticket table with any contents in shared memory, as
// another process (or a fault) may have left it.
//
// Input: the table's bytes (the rest zero), then what follows the table is
// read as a ticket block to present. Whatever the table holds, a new ticket is
// made, lands in a slot of the table, is not slot 0 while slot 0 is held, and
// checks for its ACEE at once; a foreign block never checks for a fresh ACEE.
#include "tests/passtoken/test_facility.h"
#include "fuzz_check.h"
#include "passtoken/facility/facility.h"
#include "passtoken/tables/ticket_layout.h"
#include "passtoken/facility/ticket_table.h"
#include "platform/clock.h"

#include <qvesm/records.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

std::int64_t now = 1'700'000'000;
std::int64_t fixed_clock() { return now; }

std::uint8_t table[TICKET_TABLE_SIZE];
std::map<std::string, std::vector<std::uint8_t>> blocks;

qv_word shared_memory(const char* name, qv_word* size, void** address, qv_word) {
  if (std::strcmp(name, "#QV--Stubs") == 0) {
    *address = table;
    return 0;
  }
  auto& block = blocks[name];
  block.resize(static_cast<std::size_t>(*size));
  *address = block.data();
  return 0;
}

int depth = 0;
qv_word lock(const char*, const char*, qv_word, qv_word, qv_word) {
  FUZZ_CHECK(++depth == 1);
  return 0;
}
qv_word unlock(const char*, const char*, qv_word, qv_word, qv_word) {
  FUZZ_CHECK(--depth == 0);
  return 0;
}

bool start() {
  static ManagerServices services{};
  services.slot[QV_SVC_LEVEL] = QV_SERVICES_LEVEL;
  services.slot[QV_SVC_SHARED_MEMORY] = reinterpret_cast<qv_word>(&shared_memory);
  services.slot[QV_SVC_LOCK] = reinterpret_cast<qv_word>(&lock);
  services.slot[QV_SVC_UNLOCK] = reinterpret_cast<qv_word>(&unlock);
  plat_test_set_clock(&fixed_clock);
  FUZZ_CHECK(pt_init(test_pt(), &services, "QV-") == 0);
  FUZZ_CHECK(test_pt().table == table);
  return true;
}

std::int32_t last_use(int slot) {
  std::int32_t v;
  std::memcpy(&v, table + static_cast<std::size_t>(slot) * TICKET_LAYOUT.slot_size + TICKET_LAYOUT.last_use, 4);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = start();
  (void)started;
  const std::size_t in_table = size < sizeof table ? size : sizeof table;
  std::memset(table, 0, sizeof table);
  std::memcpy(table, data, in_table);
  const bool slot0_held = last_use(0) != 0;

  // A block of whatever follows, presented for a fresh ACEE: it cannot check,
  // whatever slot index and nonce it carries.
  std::uint8_t acee[QV_ACEE_MIN_SIZE] = {};
  std::uint8_t foreign[TICKET_BLOCK_SIZE] = {};
  std::memcpy(foreign, data + in_table, size - in_table < sizeof foreign ? size - in_table : sizeof foreign);
  FUZZ_CHECK(pt_check_ticket(test_pt(), foreign, acee, nullptr) == 0);

  std::uint8_t request[QV_REQ_MIN_SIZE] = {};
  FUZZ_CHECK(pt_create_ticket(test_pt(), request, acee, 0) == PT_TICKET_CREATED);
  auto* block = static_cast<std::uint8_t*>(qv_req_data(request));
  FUZZ_CHECK(block != nullptr);
  std::int32_t index;
  std::memcpy(&index, block + TICKET_BLOCK_SLOT, 4);
  FUZZ_CHECK(index >= 0 && index < TICKET_SLOTS);
  if (slot0_held) FUZZ_CHECK(index != 0);
  FUZZ_CHECK(last_use(index) == static_cast<std::int32_t>(now));
  std::int32_t delegation = -1;
  FUZZ_CHECK(pt_check_ticket(test_pt(), block, acee, &delegation) == 1);
  FUZZ_CHECK(delegation == 0);
  // Another ACEE at another address does not check with it.
  std::uint8_t other[QV_ACEE_MIN_SIZE] = {};
  FUZZ_CHECK(pt_check_ticket(test_pt(), block, other, nullptr) == 0);
  FUZZ_CHECK(depth == 0);
  return 0;
}

// The facility of this program.
PtFacility& test_pt() {
  static PtFacility facility;
  return facility;
}
