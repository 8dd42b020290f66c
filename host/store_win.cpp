// SPDX-License-Identifier: Apache-2.0
// Named shared memory and locks on Windows: paging-file mappings and named
// mutexes, "qvhost.<instance>.<m|l>.<name>" with both parts encoded. A mapping
// lives as long as some process holds a handle to it, so the blocks of one
// instance are shared by all its processes that run at the same time. The
// used-token record ("-Used") ends with them too: a new record refuses every
// one-time token made before it, so that loses nothing of safety, only the
// use of tokens made before the last process left.
#include "host/store.h"
#include "host/store_common.h"
#include "host/windows_error.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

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

std::string cause(DWORD error) { return windows_error_text(error); }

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

// Whether an object that already existed belongs to this user: one made by
// someone else first could be read or signalled by its maker.
bool owned_by_me(HANDLE object, const Identity& me) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                      nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  auto same = [&](const std::vector<unsigned char>& sid) {
    return !sid.empty() && owner != nullptr &&
           EqualSid(owner, const_cast<unsigned char*>(sid.data()));
  };
  const bool mine = same(me.user) || same(me.owner);
  LocalFree(sd);
  return mine;
}

}  // namespace

struct SharedStore::Impl : StoreState {
  std::map<std::string, std::vector<Mapping>> blocks;
  LockTable<HANDLE> locks;
  Identity me = identity();
  OwnDescriptor descriptor{me};

  // A handle just created or opened by name: kept when new, or when it
  // existed and is ours; else closed and refused with *error set.
  bool accept(HANDLE h, const std::string& os, DWORD created_error) {
    if (created_error != ERROR_ALREADY_EXISTS || owned_by_me(h, me)) return true;
    error = "the named object " + os +
            " was made by another user; refusing to use it (choose another --instance)";
    CloseHandle(h);
    return false;
  }

  HANDLE mutex_for(std::string_view name) {
    if (const auto* entry = locks.recent(name)) return entry->second;
    std::lock_guard guard(mutex);
    if (const auto* entry = locks.find(name)) return entry->second;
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
    locks.add(name, h);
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
  for (auto& [name, h] : impl_->locks.entries()) CloseHandle(h);
}

int SharedStore::block(const char* name, std::size_t size, void** address) {
  std::lock_guard guard(impl_->mutex);
  auto& maps = impl_->blocks[name];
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
    impl_->error = "cannot open shared memory " + os + ": " + cause(created);
    return 3;
  }
  if (!impl_->accept(h, os, created)) return 3;
  // Mapping more than an existing, smaller section holds fails here.
  void* p = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, size);
  if (p == nullptr) {
    impl_->error = "cannot map shared memory " + os + ": " + cause(GetLastError());
    CloseHandle(h);
    return 3;
  }
  maps.push_back({h, p, size});
  *address = p;
  return 0;
}

std::string SharedStore::take_error() { return impl_->take_error(); }

// How long a lock is waited for; the module holds it only for a few table
// updates, so a longer wait means a holder that never lets go, and the
// request is refused rather than left hanging.
constexpr DWORD lock_wait_ms = 10000;

int SharedStore::lock(std::string_view name) {
  HANDLE h = impl_->mutex_for(name);
  if (h == nullptr) return 3;
  // WAIT_ABANDONED: the holder ended without releasing; the lock is ours now.
  const DWORD rc = WaitForSingleObject(h, lock_wait_ms);
  if (rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED) return 0;
  const std::string os = impl_->os_name('l', name);
  if (rc == WAIT_TIMEOUT)
    impl_->fail("the lock " + os + " was not released within 10 seconds; its holder is stuck");
  else
    impl_->fail("cannot take the lock " + os + ": " + cause(GetLastError()));
  return 1;
}

int SharedStore::unlock(std::string_view name) {
  HANDLE h = impl_->mutex_for(name);
  if (h == nullptr) return 3;
  if (ReleaseMutex(h)) return 0;
  impl_->fail("cannot release the lock " + impl_->os_name('l', name) + ": " + cause(GetLastError()));
  return 1;
}

int SharedStore::try_lock(std::string_view name) {
  HANDLE h = impl_->mutex_for(name);
  if (h == nullptr) return -1;
  const DWORD rc = WaitForSingleObject(h, 0);
  if (rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED) return 1;
  return rc == WAIT_TIMEOUT ? 0 : -1;
}

}  // namespace qvhost
