// SPDX-License-Identifier: Apache-2.0
// The reference host: a complete implementation of the services a security
// module expects from its host (<qvesm/host_abi.h>), over the instance store
// (store/store.h). Requests are in host/request.h, log sinks in
// host/log_sink.h, loading a module in host/loader.h.
//
// One Host is active per process at a time: the service vector carries no
// context argument, so the services find their host through a process-wide
// pointer that Host::create sets and the destructor clears.
//
// Ownership: the caller owns the Host and the sink it names; the host owns
// the ACEEs it makes, its init block and its shared mappings, all of which
// end with it. Threads: every service and member below may be called from
// several threads at once (the host's own mutex guards its tables); create
// and the destructor run with no service call in flight.
//
// Typical use:
//   qvhost::CaptureSink log;
//   auto host = qvhost::Host::create({.instance = "t1", .config_path = "q.ini", .log = &log}, &err);
//   auto module = qvhost::Module::load(qvhost::default_module_path(), &err);
//   module->init(*host);
//   auto req = host->make_request({.kind = 1, .user = "alice", .password = "pw"});
//   module->request(*req);
//   if (req->codes() == qvhost::Codes{0, 0, 0}) ...
#pragma once
#include "host/log_sink.h"
#include "host/request.h"
#include "store/store.h"

#include <qvesm/host_abi.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qvhost {

struct HostOptions {
  // Prefixes every shared-memory and lock name, so two hosts never meet.
  std::string instance = "qvhost";
  // The INI file named in the init block; empty leaves the name null.
  std::string config_path;
  // Where service 3 writes; null means standard error.
  LogSink* log = nullptr;
  // Remove the instance's named shared-memory objects when the last process
  // attached to the instance ends (POSIX; on Windows they go with the last
  // handle anyway). Off to keep them for processes started later.
  bool remove_shared_on_close = true;
};

class SharedStore;
class ConfigStore;

class Host {
 public:
  // Null (and *error set) when the instance name is empty or another host is
  // active in this process.
  static std::unique_ptr<Host> create(const HostOptions& options, std::string* error);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const std::string& instance() const { return options_.instance; }
  // The vector to hand to esm_init: level 1 and services 3, 4, 5, 6, 7, 9, 15, 16, 17.
  const ManagerServices* services() const { return &services_; }
  // The init block; the configuration name pointer sits at byte 1308.
  void* init_block() { return init_block_.data(); }

  // A request registered for service 9 until it is destroyed; it must not
  // outlive the host. Its texts are not checked here: a front end first
  // refuses with check_texts() what service 9 would have to cut.
  std::unique_ptr<Request> make_request(const RequestSetup& setup);

  // The services, also callable directly (tests, tools). Results are those of
  // <qvesm/host_abi.h> by name where it names them (QV_SVC_RESULT_*).
  void log(long number, long severity, std::string_view text);
  // 0 and *acee set to a zeroed host-owned block with user id and group and
  // their lengths; freed when the host ends (or by release_acee). 2 no place
  // for the block (acee null); 3 the user or the group is longer than its
  // 8-byte field (nothing is cut).
  int create_acee(const char* user, const char* group, void** acee);
  // QV_SVC_RESULT_OK and *address: one block per name for this instance
  // across processes, zero when new, mapped until the host ends;
  // QV_SVC_RESULT_BAD_ARGUMENT an empty name, a size of 0 or a null address
  // (or a name too long for the system); QV_SVC_RESULT_NO_OBJECT the block
  // could not be made, opened or mapped.
  int shared_memory(const char* name, std::size_t size, void** address);
  // Exclusive, across threads and processes of this instance; waits at most
  // the store's bounded wait (10 seconds). QV_SVC_RESULT_OK taken (also from a
  // holder that died, whose lock is taken over); QV_SVC_RESULT_NOT_HAD not
  // released within the wait, or the lock is damaged (nothing is held);
  // QV_SVC_RESULT_NO_OBJECT the lock could not be made or opened. unlock:
  // QV_SVC_RESULT_OK released; QV_SVC_RESULT_NOT_HAD this thread did not hold
  // it; QV_SVC_RESULT_NO_OBJECT no such lock could be opened. Every failure
  // leaves its cause for take_service_error.
  int lock(const char* queue, const char* resource, std::size_t resource_length);
  int unlock(const char* queue, const char* resource, std::size_t resource_length);
  // 1 taken, 0 held by another thread or process, negative on error (its
  // cause for take_service_error); never waits. A thread that holds the lock
  // gets 0 on POSIX and 1 on Windows, whose mutexes let their holder in
  // again (see SharedStore::try_lock).
  int try_lock(const char* queue, const char* resource, std::size_t resource_length);
  // 0 and *handle for the INI file at path (cached for the host's life);
  // 2 not readable; 3 not well formed.
  int open_config(const char* path, void** handle);
  // 0 and *value when section/key is present (names compared ignoring case);
  // the text stays valid while the host runs. 1 absent; 2 bad handle or a
  // null argument.
  int config_value(void* handle, const char* section, const char* key, const char** value);

  // Why the first shared-memory or lock service to fail since the last call
  // failed (the object and the cause), emptied as it is taken; empty when
  // none failed. A front end
  // takes it after each request: a request during which a lock could not be
  // had ran without the exclusion the module relies on, so its outcome must
  // not be trusted.
  std::string take_service_error();

  // Wipes and frees an ACEE this host made, once nothing will present it
  // again: a long-running front end gives back what it no longer keeps, so
  // that it does not grow with every sign-on. false for a block it did not
  // make (or gave back already).
  bool release_acee(const void* acee);
  std::size_t acee_count() const;
  int host_defined_calls() const;

  // Checks that an INI file can be read and is well formed; for front ends that
  // want to report a bad file instead of letting the module fall back to defaults.
  static bool check_config(const std::string& path, std::string* error);

 private:
  friend class Request;
  explicit Host(const HostOptions& options);
  void register_request(const void* block, const Request* request);
  void forget_request(const void* block);
  const Request* find_request(const void* block) const;
  void count_host_defined();

  HostOptions options_;
  StderrSink stderr_sink_;
  LogSink* sink_;
  ManagerServices services_{};
  std::vector<unsigned char> init_block_;
  std::string config_name_;
  std::unique_ptr<SharedStore> shared_;
  std::unique_ptr<ConfigStore> config_;

  mutable std::mutex mutex_;
  std::unordered_map<const void*, std::unique_ptr<unsigned char[]>> acees_;
  std::vector<std::pair<const void*, const Request*>> requests_;
  int host_defined_calls_ = 0;
  std::string service_error_;
  // Keeps the store's cause of a failed service for take_service_error.
  int noted(int result, bool failed);

  friend struct Services;
};

inline int Host::lock(const char* queue, const char* resource, std::size_t resource_length) {
  const int rc = shared_->lock(queue, resource, resource_length);
  return rc == 0 ? 0 : noted(rc, true);
}

inline int Host::unlock(const char* queue, const char* resource, std::size_t resource_length) {
  const int rc = shared_->unlock(queue, resource, resource_length);
  return rc == 0 ? 0 : noted(rc, true);
}

}  // namespace qvhost
