// SPDX-License-Identifier: Apache-2.0
// The instance store: an instance's named shared memory and named locks
// (SharedStore), its configuration files (ConfigStore), and the names of its
// objects (encode_name, list_instances). One source per OS beneath it. The
// reference host (host/) and pam_qvesm both build their services on it.
//
// Threads: every member may be called from several threads at once; each
// store guards its own tables. Ownership: a store owns its mappings and
// handles and gives them back when it ends; an address it handed out is valid
// until then.
#pragma once
#include "store/ini_dialect.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qvhost {

// Shared-memory object names: the instance and the caller's name, with every
// byte outside [A-Za-z0-9-] written as _XX so no two names collide and none
// contains a path separator.
std::string encode_name(std::string_view text);

// The inverse of encode_name; false for a text encode_name never makes.
bool decode_name(std::string_view encoded, std::string* text);

// An instance as this user's shared objects show it, for qvhost instances.
struct InstanceObjects {
  std::string instance;
  std::size_t objects = 0;    // shared-memory objects of the instance, the registry among them
  std::uint64_t bytes = 0;    // their sizes together
  long processes = -1;        // processes counted in its registry; -1 when it has none
  bool record = false;        // a used-token record is among them
};
// Every instance that has shared objects of this process's user, by name. On
// Windows, where named objects end with the processes that hold them, none.
std::vector<InstanceObjects> list_instances();
// Removes every shared object of the instance that this process's user owns,
// the kept used-token record among them, while no process is counted in its
// registry (the registry's lock is held meanwhile, so none joins). 0 removed;
// 1 the instance has no objects; 2 processes are counted, *error says how many;
// 3 a removal failed, *error says which and why.
int remove_instance_objects(const std::string& instance, std::string* error);

// A lock's name as the store knows it: the queue, a newline and the
// resource's bytes, so the same queue and resource make the same
// cross-process lock in every process of an instance. Built on the caller's
// stack: a facility takes and gives back its lock on every call, and a name
// built on the heap each time would cost more than the lock itself. A name
// too long for the buffer is built on the heap instead.
class LockName {
 public:
  // In the header, so the caller's copy of its dozen bytes is compiled into
  // the lock call itself rather than paid for as a call of its own.
  LockName(const char* queue, const char* resource, std::size_t resource_length) {
    if (queue == nullptr) queue = "";
    if (resource == nullptr) resource_length = 0;
    std::size_t n = 0;
    for (; queue[n] != '\0'; ++n) {
      if (n == sizeof text_) {
        build_long(queue, resource, resource_length);
        return;
      }
      text_[n] = queue[n];
    }
    if (sizeof text_ - n < 1 + resource_length) {
      build_long(queue, resource, resource_length);
      return;
    }
    text_[n++] = '\n';
    for (std::size_t i = 0; i < resource_length; ++i) text_[n++] = resource[i];
    size_ = n;
  }
  std::string_view view() const { return long_.empty() ? std::string_view(text_, size_) : long_; }

 private:
  void build_long(const char* queue, const char* resource, std::size_t resource_length);

  char text_[128];
  std::size_t size_ = 0;
  std::string long_;
};

// Test hook: locks are waited for this many milliseconds before they are
// refused, from now on (0 restores the host's own 10 seconds).
void store_test_set_lock_wait(std::int64_t milliseconds);

class SharedStore {
 public:
  SharedStore(const std::string& instance, bool remove_on_close);
  ~SharedStore();
  SharedStore(const SharedStore&) = delete;
  SharedStore& operator=(const SharedStore&) = delete;

  // The results below are the service results of <qvesm/host_abi.h>; on a
  // failure the cause (which object, its owner and mode, the errno; a lock's
  // recorded holder) waits in take_error().
  //
  // block: QV_SVC_RESULT_OK and *address, the newest mapping of the name when
  // it holds size bytes; QV_SVC_RESULT_BAD_ARGUMENT a name too long for the
  // system; QV_SVC_RESULT_NO_OBJECT the object could not be made, opened,
  // sized or mapped, or belongs to another user or lets other users in.
  int block(const char* name, std::size_t size, void** address);
  // lock: exclusive across the threads and processes of the instance. A free
  // lock is taken with one atomic step; a held one is waited for in the
  // kernel (a robust mutex's futex; a named mutex on Windows), at most 10
  // seconds, without spinning. QV_SVC_RESULT_OK held (a lock
  // whose holder died is taken over, consistent again); QV_SVC_RESULT_NOT_HAD
  // not released within the wait, or the lock is damaged, and nothing is
  // held; QV_SVC_RESULT_NO_OBJECT the lock could not be made or opened.
  int lock(std::string_view name);
  // The same for the lock LockName(queue, resource, resource_length) names,
  // without building the name when it is the lock this store used last.
  int lock(const char* queue, const char* resource, std::size_t resource_length);
  int unlock(const char* queue, const char* resource, std::size_t resource_length);
  // unlock: QV_SVC_RESULT_OK released; QV_SVC_RESULT_NOT_HAD this thread does
  // not hold it; QV_SVC_RESULT_NO_OBJECT the lock could not be opened.
  int unlock(std::string_view name);
  // try_lock: 1 taken, 0 held by another thread or process, -1 the lock
  // could not be opened or is damaged. Never waits. A thread that holds the
  // lock already gets 0 on POSIX; a Windows mutex lets its holder in again
  // (1, to be given back as often as taken), so ask from another thread.
  int try_lock(std::string_view name);
  // The cause of the last failure, emptied as it is taken.
  std::string take_error();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The configuration store behind services 16 and 17. Besides the values it
// tells the operator, through its log, what it will not hand over or does not
// know, each time a file is opened (the module opens its configuration once
// per initialisation):
//  - a key value (Secret, PreviousSecret, NextSecret) in a file that group or others may
//    read or write, or that another user owns, is refused (absent to the
//    reader) with a severity-8 line naming the file, its mode and owner;
//  - a section or key that no reader of the module knows is named at
//    severity 4, with the nearest known name as a hint.
// The names known are those of <qvesm/config_keys.h>.
class ConfigStore {
 public:
  // Receives the store's lines: the message number, the severity and the text.
  using Log = std::function<void(long number, long severity, std::string_view text)>;

  explicit ConfigStore(Log log = {});
  ~ConfigStore();
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  int open(const char* path, void** handle);
  int value(void* handle, const char* section, const char* key, const char** value);
  static bool check(const std::string& path, std::string* error);

  // One configuration file as this OS's reader holds it; each OS source
  // defines it. The store keeps one per path for its lifetime.
  struct File;
  struct FileDeleter {
    void operator()(File* file) const;
  };
  using FilePtr = std::unique_ptr<File, FileDeleter>;

 private:
  // The OS reader's verdict on a file: 0 readable and well formed; 2 not
  // readable (*why says why); 3 not well formed (*line is the first bad line).
  static int inspect(const std::string& path, std::string* why, int* line);
  // Opens a file for reading values: 0 with *file and the names the file
  // gives, else inspect()'s code.
  static int load(const char* path, FilePtr* file, std::vector<ini::Name>* names);
  // A key's value: 0 with *value (valid for the store's lifetime); 1 none.
  static int lookup(File& file, const char* section, const char* key, const char** value);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvhost
