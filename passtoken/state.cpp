#include "passtoken/state.h"

#include "passtoken/default_key.h"  // generated at configure time from QVESM_DEFAULT_KEY
#include "passtoken/ticket_layout.h"
#include "platform/alloc.h"
#include "platform/memory.h"

#include <qvesm/records.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {
const char initial_prefix[] = "SPT";
const char lock_queue[] = "#SPT";
const char lock_resource[] = "Ticket";

#if QVESM_HAS_DEFAULT_KEY
const std::uint8_t* builtin_key = QVESM_DEFAULT_KEY_BYTES;
#else
const std::uint8_t* builtin_key = nullptr;
#endif
constexpr std::uint32_t builtin_length = 41;

PasstokenState initial_state() {
  return PasstokenState{PT_MODE_DISABLED, DEFAULT_PASSTOKEN_DURATION, initial_prefix, builtin_key,
                        builtin_key != nullptr ? builtin_length : 0u, nullptr, {}};
}

void release_installed_key() {
  if (g_pt.key == nullptr || pt_is_default_key(g_pt.key)) return;
  auto* old = const_cast<std::uint8_t*>(g_pt.key);
  plat_secure_zero(old, g_pt.key_length);
  plat_free(old);
}
}  // namespace

PasstokenState g_pt = initial_state();

// Whether g_pt holds a key, for readers that do not take the lock.
static std::atomic<bool> key_in_force{g_pt.key != nullptr};

bool pt_has_key() { return key_in_force.load(std::memory_order_acquire); }

bool pt_is_default_key(const std::uint8_t* k) { return k != nullptr && k == builtin_key; }
bool pt_has_builtin_key() { return builtin_key != nullptr; }

static void call_lock_service(int slot) {
  auto fn = service_fn<qv_lock_fn>(g_pt.services, slot);
  if (fn != nullptr) fn(lock_queue, lock_resource, 6, 0, 0);
}

void pt_lock() { call_lock_service(QV_SVC_LOCK); }
void pt_unlock() { call_lock_service(QV_SVC_UNLOCK); }

int pt_init(const ManagerServices* services, const char* prefix) {
  if (services == nullptr || services->slot[QV_SVC_LEVEL] != QV_SERVICES_LEVEL)
    return PT_INIT_BAD_SERVICES;
  g_pt.services = *services;

  if (auto notify = service_fn<qv_host_defined_fn>(g_pt.services, QV_SVC_HOST_DEFINED)) {
    unsigned char buffer[4] = {};
    notify(1, buffer, 4, 0);
  }

  if (prefix != nullptr) {
    if (auto* text = static_cast<char*>(plat_alloc(4))) {
      std::size_t n = 0;
      while (n < 3 && prefix[n] != '\0') {
        text[n] = prefix[n];
        ++n;
      }
      for (; n < 3; ++n) text[n] = '-';
      text[3] = '\0';
      if (g_pt.prefix != initial_prefix) plat_free(const_cast<char*>(g_pt.prefix));
      g_pt.prefix = text;
    }
  }

  char name[32];
  std::snprintf(name, sizeof name, "#%s-Stubs", g_pt.prefix);
  auto shared = service_fn<qv_shared_memory_fn>(g_pt.services, QV_SVC_SHARED_MEMORY);
  if (shared == nullptr) return PT_INIT_NO_TABLE;
  qv_word size = static_cast<qv_word>(TICKET_TABLE_SIZE);
  void* address = nullptr;
  if (shared(name, &size, &address, 0) != 0 || address == nullptr) return PT_INIT_NO_TABLE;
  g_pt.table = static_cast<std::uint8_t*>(address);
  return PT_INIT_OK;
}

int pt_set_key(const void* key, std::uint32_t count) {
  LockGuard lock;
  if (key == nullptr || count == 0) return PT_KEY_EMPTY;
  auto* bytes = static_cast<std::uint8_t*>(plat_alloc(count));
  if (bytes == nullptr) return PT_KEY_NO_MEMORY;
  std::memcpy(bytes, key, count);
  release_installed_key();
  g_pt.key = bytes;
  g_pt.key_length = count;
  key_in_force.store(true, std::memory_order_release);
  return PT_KEY_OK;
}

void pt_clear_key() {
  LockGuard lock;
  release_installed_key();
  g_pt.key = nullptr;
  g_pt.key_length = 0;
  key_in_force.store(false, std::memory_order_release);
}

void pt_test_reset() {
  release_installed_key();
  if (g_pt.prefix != initial_prefix) plat_free(const_cast<char*>(g_pt.prefix));
  g_pt = initial_state();
  key_in_force.store(g_pt.key != nullptr, std::memory_order_release);
}

void pt_test_set_builtin_key(const std::uint8_t* key) {
  release_installed_key();
  g_pt.key = nullptr;
  g_pt.key_length = 0;
  key_in_force.store(false, std::memory_order_release);
  builtin_key = key;
}
