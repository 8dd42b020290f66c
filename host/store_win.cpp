// Named shared memory and locks on Windows: paging-file mappings and named
// mutexes, "qvhost.<instance>.<m|l>.<name>" with both parts encoded. A mapping
// lives as long as some process holds a handle to it, so the blocks of one
// instance are shared by all its processes that run at the same time.
#include "host/store.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <vector>

namespace qvhost {

namespace {
struct Mapping {
  HANDLE handle;
  void* address;
  std::size_t size;
};
}  // namespace

struct SharedStore::Impl {
  std::string prefix;
  std::mutex mutex;
  std::map<std::string, std::vector<Mapping>> blocks;
  std::map<std::string, HANDLE> locks;

  std::string os_name(char kind, std::string_view name) const {
    std::string out = prefix;
    out += kind;
    out += '.';
    out += encode_name(name);
    return out;
  }

  HANDLE mutex_for(const std::string& name) {
    std::lock_guard guard(mutex);
    if (auto it = locks.find(name); it != locks.end()) return it->second;
    const std::string os = os_name('l', name);
    if (os.size() >= MAX_PATH) return nullptr;
    HANDLE h = CreateMutexA(nullptr, FALSE, os.c_str());
    if (h == nullptr) return nullptr;
    locks.emplace(name, h);
    return h;
  }
};

SharedStore::SharedStore(const std::string& instance, bool)
    : impl_(std::make_unique<Impl>()) {
  impl_->prefix = "qvhost." + encode_name(instance) + ".";
}

SharedStore::~SharedStore() {
  for (auto& [name, maps] : impl_->blocks)
    for (auto& m : maps) {
      UnmapViewOfFile(m.address);
      CloseHandle(m.handle);
    }
  for (auto& [name, h] : impl_->locks) CloseHandle(h);
}

int SharedStore::block(const char* name, std::size_t size, void** address) {
  std::lock_guard guard(impl_->mutex);
  auto& maps = impl_->blocks[name];
  if (!maps.empty() && maps.back().size >= size) {
    *address = maps.back().address;
    return 0;
  }
  const std::string os = impl_->os_name('m', name);
  if (os.size() >= MAX_PATH) return 2;
  const auto wide = static_cast<unsigned long long>(size);
  // A new paging-file section reads as zeros; an existing one is opened as is.
  HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                static_cast<DWORD>(wide >> 32), static_cast<DWORD>(wide & 0xFFFFFFFFu),
                                os.c_str());
  if (h == nullptr) return 3;
  // Mapping more than an existing, smaller section holds fails here.
  void* p = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, size);
  if (p == nullptr) {
    CloseHandle(h);
    return 3;
  }
  maps.push_back({h, p, size});
  *address = p;
  return 0;
}

int SharedStore::lock(const std::string& name) {
  HANDLE h = impl_->mutex_for(name);
  if (h == nullptr) return 3;
  // WAIT_ABANDONED: the holder ended without releasing; the lock is ours now.
  const DWORD rc = WaitForSingleObject(h, INFINITE);
  return rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED ? 0 : 1;
}

int SharedStore::unlock(const std::string& name) {
  HANDLE h = impl_->mutex_for(name);
  if (h == nullptr) return 3;
  return ReleaseMutex(h) ? 0 : 1;
}

int SharedStore::try_lock(const std::string& name) {
  HANDLE h = impl_->mutex_for(name);
  if (h == nullptr) return -1;
  const DWORD rc = WaitForSingleObject(h, 0);
  if (rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED) return 1;
  return rc == WAIT_TIMEOUT ? 0 : -1;
}

}  // namespace qvhost
