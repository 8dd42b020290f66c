// SPDX-License-Identifier: Apache-2.0
// Named shared memory and locks on Windows: paging-file mappings and named
// mutexes, "qvhost.<instance>.<m|l>.<name>" with both parts encoded. A mapping
// lives as long as some process holds a handle to it, so the blocks of one
// instance are shared by all its processes that run at the same time. The
// used-token record ("-Used") ends with them too: a new record refuses every
// one-time token made before it, so that loses nothing of safety, only the
// use of tokens made before the last process left.
#include "store/store.h"
#include "store/store_common.h"
#include "store/windows_error.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace qvhost {

namespace {
struct Mapping {
  HANDLE handle;
  void* address;
  std::size_t size;
};

// A failed call's error in words and as its number, as the operator looks it up.
std::string cause(DWORD error) {
  return windows_error_text(error) + " (error " + std::to_string(error) + ")";
}

// The process's user and the owner its new objects get (the user, or the
// Administrators group for an elevated process).
struct Identity {
  std::vector<unsigned char> user, owner;
};

std::vector<unsigned char> token_sid(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  DWORD size = 0;
  GetTokenInformation(token, kind, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token, kind, buffer.data(), size, &size)) return {};
  PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                               : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
  std::vector<unsigned char> out(GetLengthSid(sid));
  CopySid(static_cast<DWORD>(out.size()), out.data(), sid);
  return out;
}

Identity identity() {
  Identity me;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return me;
  me.user = token_sid(token, TokenUser);
  me.owner = token_sid(token, TokenOwner);
  CloseHandle(token);
  return me;
}

// A descriptor that lets in the creating user, SYSTEM and the Administrators
// only; without it a named object takes the default descriptor, which other
// sessions' users may be able to open.
class OwnDescriptor {
 public:
  explicit OwnDescriptor(const Identity& me) {
    if (me.user.empty()) return;
    char* sid = nullptr;
    if (!ConvertSidToStringSidA(const_cast<unsigned char*>(me.user.data()), &sid)) return;
    const std::string text = std::string("D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;") + sid + ")";
    LocalFree(sid);
    ConvertStringSecurityDescriptorToSecurityDescriptorA(text.c_str(), SDDL_REVISION_1, &sd_,
                                                        nullptr);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = sd_;
    attributes_.bInheritHandle = FALSE;
  }
  ~OwnDescriptor() {
    if (sd_ != nullptr) LocalFree(sd_);
  }
  OwnDescriptor(const OwnDescriptor&) = delete;
  OwnDescriptor& operator=(const OwnDescriptor&) = delete;
  SECURITY_ATTRIBUTES* attributes() { return sd_ != nullptr ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

std::string sid_text(PSID sid) {
  char* text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidA(sid, &text)) return "unknown";
  std::string out = text;
  LocalFree(text);
  return out;
}

// Whether an object that already existed belongs to this user: one made by
// someone else first could be read or signalled by its maker. *seen says
// what the object shows of itself: its owner and who may open it (the
// Windows counterparts of an owner and a mode).
bool owned_by_me(HANDLE object, const Identity& me, std::string* seen) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetSecurityInfo(object, SE_KERNEL_OBJECT,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                   nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) {
    *seen = "its owner cannot be read: " + cause(rc);
    return false;
  }
  auto same = [&](const std::vector<unsigned char>& sid) {
    return !sid.empty() && owner != nullptr &&
           EqualSid(owner, const_cast<unsigned char*>(sid.data()));
  };
  const bool mine = same(me.user) || same(me.owner);
  *seen = "owner " + sid_text(owner) + ", this process's user " +
          sid_text(me.user.empty() ? nullptr : const_cast<unsigned char*>(me.user.data()));
  char* access = nullptr;
  if (dacl == nullptr) {
    *seen += ", no DACL (open to everyone)";
  } else if (ConvertSecurityDescriptorToStringSecurityDescriptorA(
                 sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &access, nullptr)) {
    *seen += std::string(", access ") + access;
    LocalFree(access);
  }
  LocalFree(sd);
  return mine;
}

// Who holds a lock and since when, beside its mutex in a small mapping of its
// own: a named mutex does not tell its owner. Written by each holder once it
// has the mutex, cleared before it lets go, and read only for a waiter's
// failure line.
struct HolderRecord {
  std::atomic<std::uint32_t> pid;
  std::atomic<std::uint32_t> since_ms;  // GetTickCount: the same clock in every process
};

struct LockHandles {
  HANDLE mutex = nullptr;
  HANDLE record_mapping = nullptr;
  HolderRecord* record = nullptr;  // null when the mapping could not be had
};

std::string recorded_holder(const HolderRecord* record) {
  if (record == nullptr) return "the holder cannot be seen (its record could not be opened)";
  const std::uint32_t pid = record->pid.load(std::memory_order_relaxed);
  const std::uint32_t since = record->since_ms.load(std::memory_order_relaxed);
  std::string text =
      holder_text(pid, pid == 0 ? -1 : static_cast<std::int64_t>(GetTickCount() - since),
                  static_cast<std::uint32_t>(GetCurrentProcessId()));
  if (pid != 0) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr && GetLastError() == ERROR_INVALID_PARAMETER)
      text += " (no process " + std::to_string(pid) + " runs here)";
    if (process != nullptr) CloseHandle(process);
  }
  return text;
}

}  // namespace

struct SharedStore::Impl : StoreState {
  BlockTable<Mapping> blocks;
  LockTable<LockHandles> locks;
  Identity me = identity();
  OwnDescriptor descriptor{me};

  // A handle just created or opened by name: kept when new, or when it
  // existed and is ours; else closed and refused with *error set.
  bool accept(HANDLE h, const std::string& os, DWORD created_error) {
    if (created_error != ERROR_ALREADY_EXISTS) return true;
    std::string seen;
    if (owned_by_me(h, me, &seen)) return true;
    error = "the named object " + os + " was made by another user (" + seen +
            "); refusing to use it (choose another --instance)";
    CloseHandle(h);
    return false;
  }

  // The lock's holder record; null (the lock still works, its holder is
  // just not named) when the mapping cannot be had or is not ours.
  HolderRecord* holder_record(const std::string& os, HANDLE* mapping) {
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, descriptor.attributes(), PAGE_READWRITE, 0,
                                  sizeof(HolderRecord), os.c_str());
    const DWORD created = GetLastError();
    std::string seen;
    if (h == nullptr) return nullptr;
    if (created == ERROR_ALREADY_EXISTS && !owned_by_me(h, me, &seen)) {
      CloseHandle(h);
      return nullptr;
    }
    void* p = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(HolderRecord));
    if (p == nullptr) {
      CloseHandle(h);
      return nullptr;
    }
    *mapping = h;
    return static_cast<HolderRecord*>(p);
  }

  const LockHandles* lock_for(std::string_view name) {
    if (const auto* entry = locks.recent(name)) return &entry->second;
    std::lock_guard guard(mutex);
    if (const auto* entry = locks.find(name)) return &entry->second;
    const std::string os = os_name('l', name);
    if (os.size() >= MAX_PATH) {
      error = "the lock name " + os + " is too long";
      return nullptr;
    }
    HANDLE h = CreateMutexA(descriptor.attributes(), FALSE, os.c_str());
    const DWORD created = GetLastError();
    if (h == nullptr) {
      error = "cannot open the lock " + os + ": " + cause(created);
      return nullptr;
    }
    if (!accept(h, os, created)) return nullptr;
    LockHandles handles;
    handles.mutex = h;
    handles.record = holder_record(os_name('h', name), &handles.record_mapping);
    return &locks.add(name, handles)->second;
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
  for (auto& [name, h] : impl_->locks.entries()) {
    CloseHandle(h.mutex);
    if (h.record != nullptr) UnmapViewOfFile(h.record);
    if (h.record_mapping != nullptr) CloseHandle(h.record_mapping);
  }
}

int SharedStore::block(const char* name, std::size_t size, void** address) {
  std::lock_guard guard(impl_->mutex);
  auto& maps = block_entry(impl_->blocks, name);
  if (reuse_mapping(maps, size, address)) return 0;
  const std::string os = impl_->os_name('m', name);
  if (os.size() >= MAX_PATH) {
    impl_->error = "the shared-memory name " + os + " is too long";
    return 2;
  }
  const auto wide = static_cast<unsigned long long>(size);
  // A new paging-file section reads as zeros; an existing one is opened as is.
  HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, impl_->descriptor.attributes(),
                                PAGE_READWRITE, static_cast<DWORD>(wide >> 32),
                                static_cast<DWORD>(wide & 0xFFFFFFFFu), os.c_str());
  const DWORD created = GetLastError();
  if (h == nullptr) {
    impl_->error = "cannot open " + std::to_string(size) + " bytes of shared memory " + os + ": " +
                   cause(created);
    return 3;
  }
  if (!impl_->accept(h, os, created)) return 3;
  // Mapping more than an existing, smaller section holds fails here.
  void* p = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, size);
  if (p == nullptr) {
    // An existing section smaller than asked for is the usual cause here.
    impl_->error = "cannot map " + std::to_string(size) + " bytes of shared memory " + os + ": " +
                   cause(GetLastError());
    CloseHandle(h);
    return 3;
  }
  maps.push_back({h, p, size});
  *address = p;
  return 0;
}

std::string SharedStore::take_error() { return impl_->take_error(); }

namespace {

void note_holder(HolderRecord* record) {
  if (record == nullptr) return;
  record->since_ms.store(GetTickCount(), std::memory_order_relaxed);
  record->pid.store(static_cast<std::uint32_t>(GetCurrentProcessId()), std::memory_order_relaxed);
}

// Takes the lock: a wait in the kernel on the named mutex, which a free
// mutex ends at once. WAIT_ABANDONED: the holder ended without releasing, and
// the lock is this thread's now (the state it guarded is as that process
// left it, which the module's short critical sections tolerate).
int take(StoreState& store, const LockHandles* h, std::string_view name) {
  const std::int64_t wait_ms = lock_wait_ms();
  const DWORD rc = WaitForSingleObject(h->mutex, static_cast<DWORD>(wait_ms));
  if (rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED) {
    note_holder(h->record);
    return 0;
  }
  const std::string os = store.os_name('l', name);
  if (rc == WAIT_TIMEOUT)
    store.fail("the lock " + os + " was not released within " + seconds_text(wait_ms) + ": " +
               recorded_holder(h->record) + "; that holder is stuck (the lock is freed when it ends)");
  else
    store.fail("cannot take the lock " + os + ": " + cause(GetLastError()) + ", " +
               recorded_holder(h->record));
  return 1;
}

int give_back(StoreState& store, const LockHandles* h, std::string_view name) {
  // Cleared while the mutex is still held, and put back when the mutex
  // refuses (this thread never held it).
  const std::uint32_t holder = h->record != nullptr ? h->record->pid.load(std::memory_order_relaxed) : 0;
  if (h->record != nullptr) h->record->pid.store(0, std::memory_order_relaxed);
  if (ReleaseMutex(h->mutex)) return 0;
  const DWORD error = GetLastError();
  if (h->record != nullptr) h->record->pid.store(holder, std::memory_order_relaxed);
  store.fail("cannot release the lock " + store.os_name('l', name) + ": " + cause(error) + ", " +
             recorded_holder(h->record));
  return 1;
}

}  // namespace

int SharedStore::lock(std::string_view name) {
  const LockHandles* h = impl_->lock_for(name);
  return h == nullptr ? 3 : take(*impl_, h, name);
}

int SharedStore::lock(const char* queue, const char* resource, std::size_t resource_length) {
  if (const auto* entry = impl_->locks.recent(queue, resource, resource_length))
    return take(*impl_, &entry->second, entry->first);
  return lock(LockName(queue, resource, resource_length).view());
}

int SharedStore::unlock(std::string_view name) {
  const LockHandles* h = impl_->lock_for(name);
  return h == nullptr ? 3 : give_back(*impl_, h, name);
}

int SharedStore::unlock(const char* queue, const char* resource, std::size_t resource_length) {
  if (const auto* entry = impl_->locks.recent(queue, resource, resource_length))
    return give_back(*impl_, &entry->second, entry->first);
  return unlock(LockName(queue, resource, resource_length).view());
}

int SharedStore::try_lock(std::string_view name) {
  const LockHandles* h = impl_->lock_for(name);
  if (h == nullptr) return -1;
  const DWORD rc = WaitForSingleObject(h->mutex, 0);
  if (rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED) {
    note_holder(h->record);
    return 1;
  }
  return rc == WAIT_TIMEOUT ? 0 : -1;
}

// Named objects on Windows end with the last handle to them: an instance
// whose processes have all ended has nothing left to list or remove.
std::vector<InstanceObjects> list_instances() { return {}; }

int remove_instance_objects(const std::string&, std::string*) { return 1; }

}  // namespace qvhost
