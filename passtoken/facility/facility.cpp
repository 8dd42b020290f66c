// SPDX-License-Identifier: Apache-2.0
#include "passtoken/facility/facility.h"

#include "passtoken/tables/ticket_layout.h"
#include "passtoken/tables/used_tokens.h"
#include "platform/alloc.h"
#include "platform/clock.h"
#include "platform/memory.h"

#include <qvesm/records.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace {
const char initial_prefix[] = "SPT";
const char lock_queue[] = "#SPT";
const char lock_resource[] = "Ticket";

// Keys a version-2 context once, when the key is installed, so that no token
// pays for the key blocks again.
void key_v2_context(HmacSha256Context* context, const std::uint8_t* key, std::uint32_t length) {
  if (hmac_sha256_init(context, key, length) != HMAC_OK) plat_secure_zero(context, sizeof *context);
}

// Wipes a slot, and frees its bytes unless they are the build's.
void release_slot(PtKeySlot& slot) {
  plat_secure_zero(&slot.v2, sizeof slot.v2);
  if (slot.bytes != nullptr && !slot.builtin) {
    auto* old = const_cast<std::uint8_t*>(slot.bytes);
    plat_secure_zero(old, slot.length);
    plat_free(old);
  }
  slot = PtKeySlot{};
}

// Rebuilds the id lookup from the slots, after any slot changed (under the
// lock, as the slots are). The current and previous keys take their ids
// first, in that order, so an old configuration that gives both id 0 tries
// them as it always did; the next key only where its id is free.
void index_keys(PtFacility& f) {
  std::memset(f.slots_by_id, 0, sizeof f.slots_by_id);
  for (int place = 0; place < PT_KEY_SLOTS; ++place) {
    const PtKeySlot& slot = f.keys[place];
    if (slot.bytes == nullptr || slot.length == 0) continue;
    if (place == PT_SLOT_NEXT && f.slots_by_id[slot.id] != 0) continue;
    f.slots_by_id[slot.id] = static_cast<std::uint8_t>(f.slots_by_id[slot.id] | 1u << place);
  }
}

// The facility as made: the built-in key, when the build has one, in the
// current slot, keyed for version 2.
void initial_keys(PtFacility& f) {
  if (const std::uint8_t* builtin = pt_builtin_key()) {
    PtKeySlot& slot = f.keys[PT_SLOT_CURRENT];
    slot.role = PtKeyRole::current;
    slot.bytes = builtin;
    slot.length = PT_BUILTIN_KEY_LENGTH;
    slot.builtin = true;
    key_v2_context(&slot.v2, builtin, PT_BUILTIN_KEY_LENGTH);
  }
  index_keys(f);
  f.key_in_force.store(f.keys[PT_SLOT_CURRENT].bytes != nullptr, std::memory_order_release);
}

// What the host answered the last time it refused the facility a lock or a
// shared block on this thread, for the line that reports it: a request's
// own failure is told with its own cause, whatever other threads meet.
thread_local int lock_refused_with = 0;
thread_local int block_refused_with = 0;
thread_local char block_refused_name[32] = {};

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

// The service answers 0 when it did what was asked; anything else means the
// lock is not held (a damaged lock, a host that gave up waiting).
bool call_lock_service(const PtFacility& f, int slot) {
  auto fn = service_fn<qv_lock_fn>(f.services, slot);
  if (fn == nullptr) return true;
  const int result = static_cast<int>(fn(lock_queue, lock_resource, 6, 0, 0));
  if (result != 0 && slot == QV_SVC_LOCK) lock_refused_with = result;
  return result == 0;
}

// Installs a copy of key into a slot, under the lock.
int install_key(PtFacility& f, int place, PtKeyRole role, const void* key, std::uint32_t count,
                std::int64_t until, std::uint8_t id) {
  LockGuard lock(f);
  if (!lock.held()) return PT_KEY_NO_LOCK;
  if (key == nullptr || count == 0) return PT_KEY_EMPTY;
  auto* bytes = static_cast<std::uint8_t*>(plat_alloc(count));
  if (bytes == nullptr) return PT_KEY_NO_MEMORY;
  std::memcpy(bytes, key, count);
  PtKeySlot& slot = f.keys[place];
  release_slot(slot);
  slot.role = role;
  slot.bytes = bytes;
  slot.length = count;
  slot.until = until;
  slot.id = id;
  key_v2_context(&slot.v2, bytes, count);
  index_keys(f);
  if (role == PtKeyRole::current) f.key_in_force.store(true, std::memory_order_release);
  return PT_KEY_OK;
}

bool defer(PtFacility& f, int place, const void* key, std::uint32_t count, std::int64_t until,
           std::uint8_t id) {
  if (key == nullptr || count == 0) return false;
  std::lock_guard guard(f.deferred_mutex);
  PtDeferredKey& into = f.deferred[place];
  if (!into.bytes.allocate(count)) return false;
  std::memcpy(into.bytes.data(), key, count);
  into.count = count;
  into.until = until;
  into.id = id;
  f.deferred_waiting.store(true, std::memory_order_release);
  return true;
}

void drop_deferred(PtFacility& f) {
  std::lock_guard guard(f.deferred_mutex);
  for (PtDeferredKey& key : f.deferred) key = PtDeferredKey{};
  f.deferred_waiting.store(false, std::memory_order_release);
}

}  // namespace

PtFacility::PtFacility() : record_wait_given_up(INT64_MIN) { initial_keys(*this); }

PtFacility::~PtFacility() {
  for (PtKeySlot& slot : keys) release_slot(slot);
}

void pt_reset(PtFacility& f) {
  drop_deferred(f);
  for (PtKeySlot& slot : f.keys) release_slot(slot);
  index_keys(f);
  f.settings = PtSettings{};
  std::memcpy(f.prefix, initial_prefix, sizeof f.prefix);
  f.services = ManagerServices{};
  f.table = nullptr;
  f.used = nullptr;
  f.used_size = 0;
  f.used_entries = PT_USED_TABLE_ENTRIES;
  f.last_taken_slot = 0;
  f.record_wait_given_up.store(INT64_MIN, std::memory_order_relaxed);
  f.claim_place = PtClaimPlace::local;
  f.store_refused[0] = '\0';
#if !defined(_WIN32)
  f.store.forget();
  f.store_connection = nullptr;
#endif
  initial_keys(f);
}

bool pt_has_key(const PtFacility& f) { return f.key_in_force.load(std::memory_order_acquire); }

const PtKeySlot* pt_key_slot(const PtFacility& f, PtKeyRole role) {
  for (const PtKeySlot& slot : f.keys)
    if (slot.role == role && slot.bytes != nullptr && slot.length != 0) return &slot;
  return nullptr;
}

bool pt_shared_block(PtFacility& f, const char* name, std::size_t bytes, void** address) {
  auto shared = service_fn<qv_shared_memory_fn>(f.services, QV_SVC_SHARED_MEMORY);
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

void pt_lock_refusal_text(const PtFacility&, char* out, std::size_t size) {
  std::snprintf(out, size, "the lock \"%s\"/\"%s\" could not be taken (result %d: %s)",
                lock_queue, lock_resource, lock_refused_with, lock_result_text(lock_refused_with));
}

void pt_block_refusal_text(const PtFacility&, char* out, std::size_t size) {
  if (block_refused_with < 0) {
    std::snprintf(out, size, "the host offers no shared-memory service");
    return;
  }
  std::snprintf(out, size, "the block \"%s\" was not given (result %d: %s)",
                block_refused_name, block_refused_with, block_result_text(block_refused_with));
}

bool pt_lock(PtFacility& f) { return call_lock_service(f, QV_SVC_LOCK); }
void pt_unlock(PtFacility& f) { call_lock_service(f, QV_SVC_UNLOCK); }

int pt_take_services(PtFacility& f, const ManagerServices* services, const char* prefix) {
  if (services == nullptr || services->slot[QV_SVC_LEVEL] != QV_SERVICES_LEVEL)
    return PT_INIT_BAD_SERVICES;
  f.services = *services;
  if (prefix != nullptr) {
    std::size_t n = 0;
    while (n < 3 && prefix[n] != '\0') {
      f.prefix[n] = prefix[n];
      ++n;
    }
    for (; n < 3; ++n) f.prefix[n] = '-';
    f.prefix[3] = '\0';
  }
  return PT_INIT_OK;
}

int pt_init(PtFacility& f, const ManagerServices* services, const char* prefix) {
  const int taken = pt_take_services(f, services, prefix);
  if (taken != PT_INIT_OK) return taken;

  if (auto notify = service_fn<qv_host_defined_fn>(f.services, QV_SVC_HOST_DEFINED)) {
    unsigned char buffer[4] = {};
    notify(1, buffer, 4, 0);
  }

  char name[32];
  std::snprintf(name, sizeof name, "#%s-Stubs", f.prefix);
  void* address = nullptr;
  if (!pt_shared_block(f, name, TICKET_TABLE_SIZE, &address)) return PT_INIT_NO_TABLE;
  f.table = static_cast<std::uint8_t*>(address);
  return PT_INIT_OK;
}

// On PT_INIT_BAD_RECORD, why holds the block's name and what it holds
// ("the block \"#QV--Used\" holds a record of layout version 2, not the
// version 3 this module reads").
int pt_open_used_table(PtFacility& f, char* why, std::size_t why_size) {
  char name[32];
  std::snprintf(name, sizeof name, "#%s-Used", f.prefix);
  const std::size_t bytes = pt_used_block_size(f.used_entries);
  void* address = nullptr;
  if (!pt_shared_block(f, name, bytes, &address)) return PT_INIT_NO_TABLE;
  LockGuard lock(f);
  if (!lock.held()) return PT_INIT_NO_LOCK;
  // The first process of the instance finds zeros and formats them, stamped
  // with now; the others find the table it made and keep every entry in it.
  // The longest a token lives here sizes the record's counting windows.
  std::int64_t life = std::int64_t{f.settings.duration} + 1;
  if (f.settings.max_ahead != PT_NO_MAX_AHEAD) life += f.settings.max_ahead;
  if (pt_used_attach(address, bytes, plat_now(), static_cast<std::int32_t>(life)) != PT_USED_OK) {
    // Never formatted over: other processes of the instance may be using
    // it as it is, and the entries in it are what keeps tokens one-time.
    char seen[176];
    pt_used_describe(address, bytes, seen, sizeof seen);
    if (why != nullptr) std::snprintf(why, why_size, "the block \"%s\" holds %s", name, seen);
    return PT_INIT_BAD_RECORD;
  }
  f.used = static_cast<std::uint8_t*>(address);
  f.used_size = bytes;
  return PT_INIT_OK;
}

int pt_set_key(PtFacility& f, const void* key, std::uint32_t count, std::uint8_t id) {
  return install_key(f, PT_SLOT_CURRENT, PtKeyRole::current, key, count, 0, id);
}

int pt_set_previous_key(PtFacility& f, const void* key, std::uint32_t count, std::int64_t until,
                        std::uint8_t id) {
  return install_key(f, PT_SLOT_PREVIOUS, PtKeyRole::previous, key, count, until, id);
}

int pt_set_next_key(PtFacility& f, const void* key, std::uint32_t count, std::uint8_t id) {
  return install_key(f, PT_SLOT_NEXT, PtKeyRole::next, key, count, 0, id);
}

void pt_clear_previous_key(PtFacility& f) {
  LockGuard lock(f);
  release_slot(f.keys[PT_SLOT_PREVIOUS]);
  index_keys(f);
}

void pt_clear_next_key(PtFacility& f) {
  LockGuard lock(f);
  release_slot(f.keys[PT_SLOT_NEXT]);
  index_keys(f);
}

void pt_clear_key(PtFacility& f) {
  // Dropping the key is what a failure calls for, so it is done even when the
  // lock cannot be had: no request is served without a key in force.
  LockGuard lock(f);
  release_slot(f.keys[PT_SLOT_CURRENT]);
  index_keys(f);
  f.key_in_force.store(false, std::memory_order_release);
}

// Keys read at start that the host's lock kept from being installed wait in
// the facility, in wiped storage, for the first request that can take the
// lock; until then no key is in force, so no request runs on a facility that
// started only half.
bool pt_defer_key(PtFacility& f, const void* key, std::uint32_t count, std::uint8_t id) {
  if (!defer(f, PT_SLOT_CURRENT, key, count, 0, id)) return false;
  // Whatever was in force (a built-in key) must not serve in its place.
  f.key_in_force.store(false, std::memory_order_release);
  return true;
}

bool pt_defer_previous_key(PtFacility& f, const void* key, std::uint32_t count, std::int64_t until,
                           std::uint8_t id) {
  return defer(f, PT_SLOT_PREVIOUS, key, count, until, id);
}

bool pt_defer_next_key(PtFacility& f, const void* key, std::uint32_t count, std::uint8_t id) {
  return defer(f, PT_SLOT_NEXT, key, count, 0, id);
}

bool pt_has_deferred(const PtFacility& f) {
  return f.deferred_waiting.load(std::memory_order_acquire);
}

int pt_install_deferred(PtFacility& f) {
  if (!pt_has_deferred(f)) return PT_DEFERRED_NONE;
  // One thread installs; the others find it busy and are refused as they
  // would be without a key, rather than queue behind the host's lock.
  std::unique_lock guard(f.deferred_mutex, std::try_to_lock);
  if (!guard.owns_lock()) return PT_DEFERRED_WAITING;
  if (!f.deferred_waiting.load(std::memory_order_relaxed)) return PT_DEFERRED_NONE;
  for (int place = 0; place < PT_KEY_SLOTS; ++place) {
    PtDeferredKey& waiting = f.deferred[place];
    if (waiting.count == 0) continue;
    const int set =
        place == PT_SLOT_CURRENT ? pt_set_key(f, waiting.bytes.data(), waiting.count, waiting.id)
        : place == PT_SLOT_PREVIOUS
            ? pt_set_previous_key(f, waiting.bytes.data(), waiting.count, waiting.until, waiting.id)
            : pt_set_next_key(f, waiting.bytes.data(), waiting.count, waiting.id);
    if (set == PT_KEY_NO_LOCK) return PT_DEFERRED_WAITING;
    if (set != PT_KEY_OK) return PT_DEFERRED_NO_MEMORY;
    waiting = PtDeferredKey{};
  }
  f.deferred_waiting.store(false, std::memory_order_release);
  return PT_DEFERRED_INSTALLED;
}

namespace {

// Installs one key read at start into its slot, by the policy: a key the
// lock kept out waits (defer) or is not installed. Only a current key that
// fails leaves no key in force.
int start_key(PtFacility& f, int place, const WipedBlock& key, std::size_t length,
              std::int64_t until, std::uint8_t id, const PtStartPolicy& policy, char* why,
              std::size_t why_size) {
  const auto count = static_cast<std::uint32_t>(length);
  auto install = [&] {
    switch (place) {
      case PT_SLOT_CURRENT: return pt_set_key(f, key.data(), count, id);
      case PT_SLOT_PREVIOUS: return pt_set_previous_key(f, key.data(), count, until, id);
      default: return pt_set_next_key(f, key.data(), count, id);
    }
  };
  const int set = length > UINT32_MAX ? PT_KEY_NO_MEMORY : install();
  if (set == PT_KEY_OK) return PT_INSTALL_DONE;
  if (set == PT_KEY_NO_LOCK) {
    // The cause is taken before anything else waits on the same lock.
    pt_lock_refusal_text(f, why, why_size);
    if (policy.defer_locked_keys) {
      // A lock held for a moment at start must not cost this process its
      // passtokens for life: the first request that can take it installs.
      const bool kept = place == PT_SLOT_CURRENT    ? pt_defer_key(f, key.data(), count, id)
                        : place == PT_SLOT_PREVIOUS ? pt_defer_previous_key(f, key.data(), count,
                                                                            until, id)
                                                    : pt_defer_next_key(f, key.data(), count, id);
      if (kept) return PT_INSTALL_DEFERRED;
    }
    if (place == PT_SLOT_CURRENT) pt_clear_key(f);
    return PT_INSTALL_NO_LOCK;
  }
  if (place == PT_SLOT_CURRENT) pt_clear_key(f);
  return PT_INSTALL_NO_MEMORY;
}

bool install_failed(int result) {
  return result == PT_INSTALL_NO_LOCK || result == PT_INSTALL_NO_MEMORY;
}

#if !defined(_WIN32)
static_assert(PT_STORE_TIMEOUT_DEFAULT_MS == SS_TIMEOUT_DEFAULT_MS &&
              PT_STORE_TIMEOUT_MAX_MS == SS_TIMEOUT_MAX_MS,
              "the settings reader and the store agree on the timeout's bounds");
#endif

// Takes the used-token store of the settings: opened, claims go to it and the
// local record is not opened; refused, the facility refuses every one-time
// token and says why. Never the local record in its place: a fleet that
// counts on the store must not get one use per machine.
void start_store(PtFacility& f, const PtStoreSettings& store, PtStartReport& report) {
  auto refuse = [&](const char* why) {
    f.claim_place = PtClaimPlace::refused;
    std::snprintf(f.store_refused, sizeof f.store_refused, "%s", why);
    std::snprintf(report.store_why, sizeof report.store_why, "%s", why);
    report.store = PT_STORE_REFUSED;
  };
  if (!store.refused.empty()) return refuse(store.refused.c_str());
#if defined(_WIN32)
  char why[sizeof f.store_refused];
  std::snprintf(why, sizeof why, "UsedStore = \"%.160s\" is not supported on this build (the "
                "Windows module keeps one-time use in the instance's own record only)",
                store.address.c_str());
  refuse(why);
#else
  SsConfig config;
  config.address = store.address.c_str();
  config.prefix = store.prefix.c_str();
  config.timeout_ms = store.timeout_ms;
  config.password_file = store.password_file.c_str();
  config.user = store.user.c_str();
  SsCause cause;
  if (ss_open(config, &f.store, &cause) != SS_OPEN_OK) return refuse(cause.text);
  f.claim_place = PtClaimPlace::shared;
  report.store = PT_STORE_OPENED;
#endif
}

}  // namespace

PtStartReport pt_start(PtFacility& f, const PtSettingsRead& read, const PtStartPolicy& policy) {
  PtStartReport report;
  f.settings = read.settings;
  // Each start takes the store from its own settings alone.
  f.claim_place = PtClaimPlace::local;
  f.store_refused[0] = '\0';
#if !defined(_WIN32)
  f.store.forget();
#endif
  if (f.settings.mode == PT_MODE_DISABLED) return report;
  const PtSettingsKeys& keys = read.keys;
  // pt_take_services has run: pt_init takes the same services again and maps the table.
  const ManagerServices services = f.services;
  if (pt_init(f, &services, nullptr) != PT_INIT_OK) {
    pt_block_refusal_text(f, report.why, sizeof report.why);
    report.step = PT_START_NO_TABLE;
    return report;
  }
  if (f.settings.one_time && read.store.given) {
    start_store(f, read.store, report);
  } else if (f.settings.one_time) {
    const int opened = pt_open_used_table(f, report.why, sizeof report.why);
    if (opened != PT_INIT_OK) {
      if (opened == PT_INIT_NO_LOCK) {
        pt_lock_refusal_text(f, report.why, sizeof report.why);
        report.step = PT_START_RECORD_NO_LOCK;
      } else if (opened == PT_INIT_NO_TABLE) {
        pt_block_refusal_text(f, report.why, sizeof report.why);
        report.step = PT_START_RECORD_NO_BLOCK;
      } else {
        report.step = PT_START_RECORD_BAD;
      }
      return report;
    }
  }
  if (keys.outcome == PtKeyOutcome::installed) {
    report.current = start_key(f, PT_SLOT_CURRENT, keys.key, keys.length, 0, keys.key_id, policy,
                               report.why, sizeof report.why);
  } else if (keys.outcome == PtKeyOutcome::refused) {
    // A key source that is configured but broken never leaves the built-in
    // key in its place: modules would then disagree about the key in silence.
    pt_clear_key(f);
    report.current = PT_INSTALL_CLEARED;
  }
  const bool current_failed = install_failed(report.current);
  if (keys.previous_length != 0 && !(current_failed && !policy.defer_locked_keys)) {
    report.previous = start_key(f, PT_SLOT_PREVIOUS, keys.previous, keys.previous_length,
                                keys.previous_until, keys.previous_id, policy,
                                report.previous_why, sizeof report.previous_why);
  }
  const bool previous_failed = install_failed(report.previous);
  if (keys.next_length != 0 &&
      !((current_failed || previous_failed) && !policy.defer_locked_keys)) {
    report.next = start_key(f, PT_SLOT_NEXT, keys.next, keys.next_length, 0, keys.next_id, policy,
                            report.next_why, sizeof report.next_why);
  }
  if (!policy.defer_locked_keys &&
      (current_failed || previous_failed || install_failed(report.next))) {
    pt_clear_key(f);
    pt_clear_previous_key(f);
    pt_clear_next_key(f);
    report.step = PT_START_KEY_NOT_INSTALLED;
  }
  return report;
}
