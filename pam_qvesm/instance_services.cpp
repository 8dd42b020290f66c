// SPDX-License-Identifier: Apache-2.0
#include "pam_qvesm/instance_services.h"

#include "store/store.h"

#include <qvesm/records.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace pam_qvesm {

namespace {

// The one instance this process is attached to. A service loads the module
// once (it is never unloaded), so one attachment serves every handle.
// Verifications run on many threads at once: attaching is serialised here,
// and a store left for another instance is kept, not freed, since a thread
// may still be inside one of its services.
std::mutex attach_mutex;
std::atomic<qvhost::SharedStore*> store{nullptr};
std::vector<std::unique_ptr<qvhost::SharedStore>> stores;
std::string store_instance;
// The store's cause of the first service that failed on this thread since it
// was last taken: what fails after it (the unlock of a lock never taken)
// only follows from it, and another thread's failure is not this one's.
thread_local std::string first_cause;

qv_word noted(qvhost::SharedStore* at, int result) {
  if (result != 0) {
    std::string why = at->take_error();
    if (first_cause.empty()) first_cause = std::move(why);
  }
  return result;
}

qv_word shared_memory(const char* name, qv_word* size, void** address, qv_word) {
  qvhost::SharedStore* at = store.load(std::memory_order_acquire);
  if (at == nullptr || name == nullptr || name[0] == '\0' || size == nullptr || *size <= 0 ||
      address == nullptr)
    return 2;
  return noted(at, at->block(name, static_cast<std::size_t>(*size), address));
}

qv_word lock(const char* queue, const char* resource, qv_word length, qv_word, qv_word) {
  qvhost::SharedStore* at = store.load(std::memory_order_acquire);
  if (at == nullptr || length < 0) return 2;
  return noted(at, at->lock(queue, resource, static_cast<std::size_t>(length)));
}

qv_word unlock(const char* queue, const char* resource, qv_word length, qv_word, qv_word) {
  qvhost::SharedStore* at = store.load(std::memory_order_acquire);
  if (at == nullptr || length < 0) return 2;
  return noted(at, at->unlock(queue, resource, static_cast<std::size_t>(length)));
}

}  // namespace

std::string take_instance_error() { return std::exchange(first_cause, std::string()); }

bool attach_instance(const std::string& instance, ManagerServices* services, std::string* why) {
  if (instance.empty()) {
    *why = "empty instance name";
    return false;
  }
  {
    std::lock_guard hold(attach_mutex);
    if (store.load(std::memory_order_relaxed) == nullptr || store_instance != instance) {
      // The instance's names stay when this process goes: they belong to the
      // host and to every other process attached to it.
      stores.push_back(std::make_unique<qvhost::SharedStore>(instance, false));
      store.store(stores.back().get(), std::memory_order_release);
      store_instance = instance;
    }
  }
  *services = ManagerServices{};
  services->slot[QV_SVC_LEVEL] = QV_SERVICES_LEVEL;
  services->slot[QV_SVC_SHARED_MEMORY] = reinterpret_cast<qv_word>(&shared_memory);
  services->slot[QV_SVC_LOCK] = reinterpret_cast<qv_word>(&lock);
  services->slot[QV_SVC_UNLOCK] = reinterpret_cast<qv_word>(&unlock);
  return true;
}

}  // namespace pam_qvesm
