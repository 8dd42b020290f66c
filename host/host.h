// SPDX-License-Identifier: Apache-2.0
// The reference host: a complete implementation of the services a security
// module expects from its host, and the means to load a module and drive it.
//
// One Host is active per process at a time: the service vector carries no
// context argument, so the services find their host through a process-wide
// pointer that Host::create sets and the destructor clears.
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
#include <qvesm/host_abi.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qvhost {

// ---- Log sinks (service 3) ---------------------------------------------------

struct LogEntry {
  long number;
  long severity;
  std::string text;
};

// "number severity text", the form every sink writes.
std::string format_log_line(long number, long severity, std::string_view text);

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(long number, long severity, std::string_view text) = 0;
};

class StderrSink final : public LogSink {
 public:
  void write(long number, long severity, std::string_view text) override;
};

// Appends lines to a file, each "TIME PID number severity text" with the
// time in ISO 8601 (UTC, to the second) and this process's id, so the lines
// of several hosts sharing one file can be told apart and ordered. ok() is
// false when the file could not be opened; error() then says why. A write
// that fails is told once on standard error, and write_failed() stays true,
// so the program's exit status can say so too.
class FileSink final : public LogSink {
 public:
  explicit FileSink(const std::string& path);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  bool ok() const { return file_ != nullptr; }
  const std::string& error() const { return error_; }
  bool write_failed() const { return failed_.load(); }
  void write(long number, long severity, std::string_view text) override;

 private:
  void report_failure(int error);

  std::string path_;
  std::FILE* file_ = nullptr;
  std::string error_;
  std::mutex mutex_;
  std::atomic<bool> failed_{false};
};

// "2026-12-23T21:40:05Z 4242 ": the time and process id a file log line
// starts with.
std::string log_line_stamp();

// The system log (syslog, facility auth, tagged "qvhost" with the process
// id; severity 8 as an error, anything else as information). Null where the
// system has none (Windows).
std::unique_ptr<LogSink> make_syslog_sink();

// Keeps every entry in memory, for tests and for front ends that report what
// the module logged for one request.
class CaptureSink final : public LogSink {
 public:
  void write(long number, long severity, std::string_view text) override;
  std::vector<LogEntry> entries() const;
  std::vector<std::string> lines() const;  // formatted as format_log_line
  bool contains(long number, long severity, std::string_view text) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogEntry> entries_;
};

// Keeps every entry and passes it on to another sink (null: nowhere).
class TeeSink final : public LogSink {
 public:
  explicit TeeSink(LogSink* next) : next_(next) {}
  void write(long number, long severity, std::string_view text) override;
  CaptureSink& capture() { return capture_; }

 private:
  LogSink* next_;
  CaptureSink capture_;
};

// ---- Requests -------------------------------------------------------------------

// The host presets all three codes to this, so a request the module never
// decided cannot be read as success (0) by anyone.
inline constexpr std::uint8_t NO_DECISION = 255;

struct Codes {
  std::uint8_t rc = NO_DECISION, esm_rc = NO_DECISION, reason = NO_DECISION;
  bool decided() const { return !(rc == NO_DECISION && esm_rc == NO_DECISION && reason == NO_DECISION); }
  bool succeeded() const { return decided() && rc == 0; }
  friend bool operator==(const Codes&, const Codes&) = default;
};
std::string to_string(const Codes& codes);  // "8/104/16", or "no decision"
// What the module means by a set of codes ("success", "logon refused", ...);
// codes the module never produces give "unrecognised codes".
std::string_view meaning(const Codes& codes);

// The longest texts a request can carry whole: the module fetches each into a
// buffer of this many bytes plus its terminating NUL (64, 64, 64 and 9).
inline constexpr std::size_t USER_TEXT_MAX = 63;
inline constexpr std::size_t PASSWORD_TEXT_MAX = 63;  // the password and the new password
inline constexpr std::size_t GROUP_TEXT_MAX = 8;

// Empty when text fits max bytes and holds no NUL; else a message naming what
// (such as "the user name") and why. A text the module would receive cut
// short must never be sent: a password of 63 characters plus anything would
// otherwise sign on as the 63, and "demo\0evil" as "demo".
std::string check_text(std::string_view what, std::string_view text, std::size_t max);
struct RequestSetup;
// The same for every text of a request; empty when all fit.
std::string check_texts(const RequestSetup& setup);

struct RequestSetup {
  unsigned kind = 1;  // 3 generate, 4 release, anything else verifies
  unsigned flags = 0; // REQF_* bits
  std::string user, password, new_password, group;
  void* data = nullptr;  // a ticket block or a passtoken text
  unsigned data_length = 0;
  void* acee = nullptr;
};

class Host;
struct Services;

// A request block plus the texts service 9 hands out for it. The block is the
// host's: BLOCK_SIZE bytes, zero apart from the fields set from the setup
// and the preset codes. Password texts are wiped when the request ends.
class Request {
 public:
  static constexpr std::size_t BLOCK_SIZE = 128;

  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  void* block() { return block_; }
  const void* block() const { return block_; }
  Codes codes() const;
  unsigned kind() const;
  unsigned flags() const;
  void* data() const;
  unsigned data_length() const;
  void* acee() const;
  // The data field read as data_length() bytes of text (empty when null).
  std::string data_text() const;
  void set_data(void* data, unsigned length);
  void set_acee(void* acee);

  const std::string& user() const { return user_; }
  const std::string& group() const { return group_; }

 private:
  friend class Host;
  friend struct Services;
  Request(Host& host, const RequestSetup& setup);
  // Service 9: copies each text, NUL-terminated; a text longer than its
  // buffer is cut, which is why front ends refuse such texts beforehand.
  void fetch(char* user, qv_word user_size, char* password, qv_word password_size,
             char* new_password, qv_word new_password_size, char* group, qv_word group_size) const;

  Host& host_;
  alignas(16) unsigned char block_[BLOCK_SIZE];
  std::string user_, password_, new_password_, group_;
};

// ---- The host -------------------------------------------------------------------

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

  // The services, also callable directly (tests, tools).
  void log(long number, long severity, std::string_view text);
  // 0 and *acee set to a zeroed host-owned block with user id and group and
  // their lengths; freed when the host ends. 2 no place for the block; 3 the
  // user or the group is longer than its 8-byte field (nothing is cut).
  int create_acee(const char* user, const char* group, void** acee);
  // 0 and *address: one block per name for this instance across processes,
  // zero when new; 2 bad arguments; 3 the block could not be had.
  int shared_memory(const char* name, std::size_t size, void** address);
  // Exclusive, across threads and processes of this instance. lock and unlock
  // return 0, or non-zero when the lock could not be had or released.
  int lock(const char* queue, const char* resource, std::size_t resource_length);
  int unlock(const char* queue, const char* resource, std::size_t resource_length);
  // 1 taken, 0 held by someone else, negative on error; never waits.
  int try_lock(const char* queue, const char* resource, std::size_t resource_length);
  // 0 and *handle for the INI file at path (cached); 2 not readable; 3 not well formed.
  int open_config(const char* path, void** handle);
  // 0 and *value when section/key is present (names compared ignoring case);
  // the text stays valid while the host runs. 1 absent; 2 bad handle.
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

// ---- Loading a module -------------------------------------------------------------

enum class LoadError { none, not_found, no_export, bad_descriptor };

class Module {
 public:
  // dlopen / LoadLibraryA the file and call its qvesm export.
  static std::unique_ptr<Module> load(const std::string& path, std::string* error,
                                      LoadError* kind = nullptr);
  // A module linked into the program; descriptor from its qvesm().
  static std::unique_ptr<Module> from_descriptor(const ModuleDescriptor* descriptor,
                                                 std::string* error);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const ModuleDescriptor* descriptor() const { return descriptor_; }
  // esm_init with the host's init block and services.
  int init(Host& host);
  int init(Host* instance, void* init_block, const ManagerServices* services);
  // esm_version; false when the module has no version entry.
  bool version(std::string* text, int* level);
  // esm_request; -1 when the module has no request entry.
  int request(Request& request);
  // esm_terminate; 0 when the module has no terminate entry.
  int terminate();

 private:
  Module(void* library, const ModuleDescriptor* descriptor);
  void* library_;
  const ModuleDescriptor* descriptor_;
};

// The module built beside the running program: libqvesm.so or qvesm.dll in
// the program's own directory.
std::string default_module_path();

}  // namespace qvhost
