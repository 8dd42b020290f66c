// SPDX-License-Identifier: Apache-2.0
#include "passtoken/state.h"

#include "passtoken/default_key.h"  // generated at configure time from QVESM_DEFAULT_KEY
#include "passtoken/ticket_layout.h"
#include "passtoken/used_tokens.h"
#include "platform/alloc.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/wiped.h"

#include <qvesm/records.h>

#include <atomic>
#include <mutex>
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

std::uint32_t used_entries = PT_USED_TABLE_ENTRIES;

void release_installed_key() {
  plat_secure_zero(&g_pt.key_v2, sizeof g_pt.key_v2);
  if (g_pt.key == nullptr || pt_is_default_key(g_pt.key)) return;
  auto* old = const_cast<std::uint8_t*>(g_pt.key);
  plat_secure_zero(old, g_pt.key_length);
  plat_free(old);
}

void release_previous_key() {
  plat_secure_zero(&g_pt.previous_v2, sizeof g_pt.previous_v2);
  if (g_pt.previous_key == nullptr) return;
  auto* old = const_cast<std::uint8_t*>(g_pt.previous_key);
  plat_secure_zero(old, g_pt.previous_length);
  plat_free(old);
  g_pt.previous_key = nullptr;
  g_pt.previous_length = 0;
  g_pt.previous_until = 0;
}

// Keys a version-2 context once, when the key is installed, so that no token
// pays for the key blocks again.
void key_v2_context(HmacSha256Context* context, const std::uint8_t* key, std::uint32_t length) {
  if (hmac_sha256_init(context, key, length) != HMAC_OK) plat_secure_zero(context, sizeof *context);
}
}  // namespace

PasstokenState g_pt = initial_state();

// The built-in key, when there is one, is keyed for version 2 on first use.
static void key_builtin_v2() {
  if (g_pt.key != nullptr && g_pt.key_v2.ready != 1)
    key_v2_context(&g_pt.key_v2, g_pt.key, g_pt.key_length);
}

// Whether g_pt holds a key, for readers that do not take the lock.
static std::atomic<bool> key_in_force{g_pt.key != nullptr};

bool pt_has_key() { return key_in_force.load(std::memory_order_acquire); }

bool pt_is_default_key(const std::uint8_t* k) { return k != nullptr && k == builtin_key; }
bool pt_has_builtin_key() { return builtin_key != nullptr; }

// What the host answered the last time it refused the facility a lock or a
// shared block on this thread, for the line that reports it: a request's
// own failure is told with its own cause, whatever other threads meet.
namespace {
thread_local int lock_refused_with = 0;
thread_local int block_refused_with = 0;
thread_local char block_refused_name[32] = {};
thread_local char record_refused_text[240] = {};

// The meaning this interface gives a service's result (qvesm/host_abi.h);
// the host's own log says more.
const char* lock_result_text(int result) {
  switch (result) {
    case QV_SVC_RESULT_NOT_HAD:
      return "held too long, or damaged";
    case QV_SVC_RESULT_BAD_ARGUMENT:
      return "arguments refused";
    case QV_SVC_RESULT_NO_OBJECT:
      return "cannot be made or opened";
    default:
      return "not a result the interface defines";
  }
}

const char* block_result_text(int result) {
  switch (result) {
    case QV_SVC_RESULT_OK:
      return "no address";
    case QV_SVC_RESULT_BAD_ARGUMENT:
      return "name or size refused";
    case QV_SVC_RESULT_NO_OBJECT:
      return "cannot be made, opened or mapped";
    default:
      return "not a result the interface defines";
  }
}

// Asks the host for a named block; true with *address when it gave one.
bool call_shared_service(const char* name, std::size_t bytes, void** address) {
  auto shared = service_fn<qv_shared_memory_fn>(g_pt.services, QV_SVC_SHARED_MEMORY);
  *address = nullptr;
  int result = -1;
  if (shared != nullptr) {
    qv_word size = static_cast<qv_word>(bytes);
    result = static_cast<int>(shared(name, &size, address, 0));
    if (result == 0 && *address != nullptr) return true;
  }
  block_refused_with = result;
  std::snprintf(block_refused_name, sizeof block_refused_name, "%s", name);
  *address = nullptr;
  return false;
}
}  // namespace

// The service answers 0 when it did what was asked; anything else means the
// lock is not held (a damaged lock, a host that gave up waiting).
static bool call_lock_service(int slot) {
  auto fn = service_fn<qv_lock_fn>(g_pt.services, slot);
  if (fn == nullptr) return true;
  const int result = static_cast<int>(fn(lock_queue, lock_resource, 6, 0, 0));
  if (result != 0 && slot == QV_SVC_LOCK) lock_refused_with = result;
  return result == 0;
}

void pt_lock_refusal_text(char* out, std::size_t size) {
  std::snprintf(out, size, "the lock \"%s\"/\"%s\" could not be taken (result %d: %s)",
                lock_queue, lock_resource, lock_refused_with, lock_result_text(lock_refused_with));
}

void pt_block_refusal_text(char* out, std::size_t size) {
  if (block_refused_with < 0) {
    std::snprintf(out, size, "the host offers no shared-memory service");
    return;
  }
  std::snprintf(out, size, "the block \"%s\" was not given (result %d: %s)",
                block_refused_name, block_refused_with, block_result_text(block_refused_with));
}

void pt_record_refusal_text(char* out, std::size_t size) {
  std::snprintf(out, size, "%s", record_refused_text);
}

bool pt_lock() { return call_lock_service(QV_SVC_LOCK); }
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
  void* address = nullptr;
  if (!call_shared_service(name, TICKET_TABLE_SIZE, &address)) return PT_INIT_NO_TABLE;
  g_pt.table = static_cast<std::uint8_t*>(address);
  key_builtin_v2();
  return PT_INIT_OK;
}

void pt_clear_previous_key() {
  LockGuard lock;
  release_previous_key();
}

int pt_open_used_table() {
  char name[32];
  std::snprintf(name, sizeof name, "#%s-Used", g_pt.prefix);
  const std::size_t bytes = pt_used_block_size(used_entries);
  void* address = nullptr;
  if (!call_shared_service(name, bytes, &address)) return PT_INIT_NO_TABLE;
  LockGuard lock;
  if (!lock.held()) return PT_INIT_NO_LOCK;
  // The first process of the instance finds zeros and formats them, stamped
  // with now; the others find the table it made and keep every entry in it.
  // The longest a token lives here sizes the record's counting windows.
  std::int64_t life = std::int64_t{g_pt.duration} + 1;
  if (g_pt.max_ahead != PT_NO_MAX_AHEAD) life += g_pt.max_ahead;
  if (pt_used_attach(address, bytes, plat_now(), static_cast<std::int32_t>(life)) != PT_USED_OK) {
    // Never formatted over: other processes of the instance may be using
    // it as it is, and the entries in it are what keeps tokens one-time.
    char seen[176];
    pt_used_describe(address, bytes, seen, sizeof seen);
    std::snprintf(record_refused_text, sizeof record_refused_text, "the block \"%s\" holds %s",
                  name, seen);
    return PT_INIT_BAD_RECORD;
  }
  g_pt.used = static_cast<std::uint8_t*>(address);
  g_pt.used_size = bytes;
  return PT_INIT_OK;
}

namespace {
// Installs a copy of key as the current key (previous false) or as the key
// being rotated out, under the lock.
int install_key(const void* key, std::uint32_t count, bool previous, std::int64_t until) {
  LockGuard lock;
  if (!lock.held()) return PT_KEY_NO_LOCK;
  if (key == nullptr || count == 0) return PT_KEY_EMPTY;
  auto* bytes = static_cast<std::uint8_t*>(plat_alloc(count));
  if (bytes == nullptr) return PT_KEY_NO_MEMORY;
  std::memcpy(bytes, key, count);
  if (previous) {
    release_previous_key();
    g_pt.previous_key = bytes;
    g_pt.previous_length = count;
    g_pt.previous_until = until;
    key_v2_context(&g_pt.previous_v2, bytes, count);
  } else {
    release_installed_key();
    g_pt.key = bytes;
    g_pt.key_length = count;
    key_v2_context(&g_pt.key_v2, bytes, count);
    key_in_force.store(true, std::memory_order_release);
  }
  return PT_KEY_OK;
}
}  // namespace

int pt_set_key(const void* key, std::uint32_t count) { return install_key(key, count, false, 0); }

int pt_set_previous_key(const void* key, std::uint32_t count, std::int64_t until) {
  return install_key(key, count, true, until);
}

void pt_clear_key() {
  // Dropping the key is what a failure calls for, so it is done even when the
  // lock cannot be had: no request is served without a key in force.
  LockGuard lock;
  release_installed_key();
  g_pt.key = nullptr;
  g_pt.key_length = 0;
  key_in_force.store(false, std::memory_order_release);
}

// Keys read at start that the host's lock kept from being installed. They
// wait here, in wiped storage, for the first request that can take the
// lock; until then no key is in force, so no request runs on a facility
// that started only half.
namespace {
struct DeferredKey {
  WipedBlock bytes;
  std::uint32_t count = 0;
  std::int64_t until = 0;
};
std::mutex deferred_mutex;
DeferredKey deferred_current, deferred_previous;
std::atomic<bool> deferred_waiting{false};

bool defer(DeferredKey& into, const void* key, std::uint32_t count, std::int64_t until) {
  if (key == nullptr || count == 0) return false;
  std::lock_guard guard(deferred_mutex);
  if (!into.bytes.allocate(count)) return false;
  std::memcpy(into.bytes.data(), key, count);
  into.count = count;
  into.until = until;
  deferred_waiting.store(true, std::memory_order_release);
  return true;
}
}  // namespace

bool pt_defer_key(const void* key, std::uint32_t count) {
  if (!defer(deferred_current, key, count, 0)) return false;
  // Whatever was in force (a built-in key) must not serve in its place.
  key_in_force.store(false, std::memory_order_release);
  return true;
}

bool pt_defer_previous_key(const void* key, std::uint32_t count, std::int64_t until) {
  return defer(deferred_previous, key, count, until);
}

bool pt_has_deferred() { return deferred_waiting.load(std::memory_order_acquire); }

int pt_install_deferred() {
  if (!pt_has_deferred()) return PT_DEFERRED_NONE;
  // One thread installs; the others find it busy and are refused as they
  // would be without a key, rather than queue behind the host's lock.
  std::unique_lock guard(deferred_mutex, std::try_to_lock);
  if (!guard.owns_lock()) return PT_DEFERRED_WAITING;
  if (!deferred_waiting.load(std::memory_order_relaxed)) return PT_DEFERRED_NONE;
  if (deferred_current.count != 0) {
    const int set = pt_set_key(deferred_current.bytes.data(), deferred_current.count);
    if (set == PT_KEY_NO_LOCK) return PT_DEFERRED_WAITING;
    if (set != PT_KEY_OK) return PT_DEFERRED_NO_MEMORY;
    deferred_current.bytes.reset();
    deferred_current.count = 0;
  }
  if (deferred_previous.count != 0) {
    const int set = pt_set_previous_key(deferred_previous.bytes.data(), deferred_previous.count,
                                        deferred_previous.until);
    if (set == PT_KEY_NO_LOCK) return PT_DEFERRED_WAITING;
    if (set != PT_KEY_OK) return PT_DEFERRED_NO_MEMORY;
    deferred_previous.bytes.reset();
    deferred_previous.count = 0;
  }
  deferred_waiting.store(false, std::memory_order_release);
  return PT_DEFERRED_INSTALLED;
}

static void drop_deferred() {
  std::lock_guard guard(deferred_mutex);
  deferred_current = DeferredKey{};
  deferred_previous = DeferredKey{};
  deferred_waiting.store(false, std::memory_order_release);
}

void pt_test_set_used_entries(std::uint32_t entries) {
  used_entries = entries != 0 ? entries : PT_USED_TABLE_ENTRIES;
}

void pt_test_reset() {
  drop_deferred();
  release_installed_key();
  release_previous_key();
  if (g_pt.prefix != initial_prefix) plat_free(const_cast<char*>(g_pt.prefix));
  g_pt = initial_state();
  key_builtin_v2();
  key_in_force.store(g_pt.key != nullptr, std::memory_order_release);
}

void pt_test_set_builtin_key(const std::uint8_t* key) {
  release_installed_key();
  g_pt.key = nullptr;
  g_pt.key_length = 0;
  key_in_force.store(false, std::memory_order_release);
  builtin_key = key;
}
