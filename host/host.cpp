// SPDX-License-Identifier: Apache-2.0
#include "host/host.h"

#include "store/store.h"
#include "platform/wiped.h"

#include <qvesm/records.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

namespace qvhost {

namespace {
// Answers a security module's service calls for the one active host and builds the request blocks
// the module works on. A call enters through a static function in Services, which loads this
// pointer and passes on to the Host, whose members use the shared store, the configuration store
// or the host's own tables. A block carries kind, flags, codes, data and ACEE; the texts stay in
// the Request, and the fetch service finds that Request by its block's address. A request has to
// end before its host, because its destructor calls back into the host to be forgotten.
std::atomic<Host*> active_host{nullptr};

// The fetch service runs once per request, and finding the request under the
// host's mutex cost a fifth of a passtoken check. Each thread keeps the
// request it found last; the entry holds only while no request has been
// forgotten (and no host ended) since, as a forgotten block's address may
// come back for another request. The epoch counts those events.
std::atomic<std::uint64_t> request_epoch{1};
// The default epoch of 0 matches nothing, since the counter starts at 1 and only grows, so a new
// thread's first lookup goes to the table.
struct RecentRequest {
  std::uint64_t epoch = 0;
  const void* block = nullptr;
  const Request* request = nullptr;
};
thread_local RecentRequest recent_request;

constexpr std::size_t acee_size = 64;

// Copies as much as fits and ends it with a NUL: "abcdefgh" into a buffer of 5 becomes "abcd" and
// the NUL, and a size of 1 gets the NUL alone. The sign test has to come before the cast, where a
// negative size would turn into a huge one.
void copy_field(const std::string& text, char* buffer, qv_word size) {
  if (buffer == nullptr || size <= 0) return;
  const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size) - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}
}  // namespace

// ---- The services, as the module calls them -----------------------------------

struct Services {
  // The acquire pairs with the exchange in Host::create, so a thread that sees the pointer also
  // sees the finished host. It is null before a host is made and after it ends, which is why each
  // service tests it.
  static Host* host() { return active_host.load(std::memory_order_acquire); }

  static qv_word log(qv_word number, qv_word severity, const char* text, qv_word length, qv_word) {
    Host* h = host();
    if (h == nullptr) return 1;
    std::string_view view;
    // A null text or a length of 0 or less leaves the view empty; the message is still written
    // with its number and severity.
    if (text != nullptr && length > 0) view = std::string_view(text, static_cast<std::size_t>(length));
    h->log(static_cast<long>(number), static_cast<long>(severity), view);
    return 0;
  }

  static qv_word create_acee(const char* user, const char* group, void** acee, qv_word, qv_word) {
    Host* h = host();
    return h == nullptr ? 1 : h->create_acee(user, group, acee);
  }

  static qv_word shared_memory(const char* name, qv_word* size, void** address, qv_word) {
    Host* h = host();
    // The sign is tested before the cast below, since -1 would become the largest possible size.
    // The size is only read; nothing is written back through the pointer.
    if (h == nullptr || size == nullptr || address == nullptr || *size <= 0) return 2;
    return h->shared_memory(name, static_cast<std::size_t>(*size), address);
  }

  static qv_word lock(const char* queue, const char* resource, qv_word length, qv_word, qv_word) {
    Host* h = host();
    if (h == nullptr || length < 0) return 2;
    return h->lock(queue, resource, static_cast<std::size_t>(length));
  }

  static qv_word unlock(const char* queue, const char* resource, qv_word length, qv_word, qv_word) {
    Host* h = host();
    if (h == nullptr || length < 0) return 2;
    return h->unlock(queue, resource, static_cast<std::size_t>(length));
  }

  static qv_word fetch(void* request, char* user, qv_word user_size, char* password,
                       qv_word password_size, char* new_password, qv_word new_password_size,
                       char* group, qv_word group_size, qv_word) {
    Host* h = host();
    const Request* r = h == nullptr ? nullptr : h->find_request(request);
    if (r == nullptr) {
      // An unknown block gets empty fields rather than whatever was in the buffers.
      static const std::string empty;
      copy_field(empty, user, user_size);
      copy_field(empty, password, password_size);
      copy_field(empty, new_password, new_password_size);
      copy_field(empty, group, group_size);
      return 2;
    }
    r->fetch(user, user_size, password, password_size, new_password, new_password_size, group,
             group_size);
    // This is 0 even when a text was cut to its buffer, because copy_field reports nothing.
    return 0;
  }

  static qv_word host_defined(qv_word, void*, qv_word, qv_word) {
    if (Host* h = host()) h->count_host_defined();
    return 0;
  }

  static qv_word config_open(const char* name, void** handle, qv_word) {
    Host* h = host();
    return h == nullptr ? 2 : h->open_config(name, handle);
  }

  static qv_word config_value(void* handle, const char* section, const char* key,
                              const char** value, qv_word) {
    Host* h = host();
    return h == nullptr ? 2 : h->config_value(handle, section, key, value);
  }
};

// ---- Codes and requests ---------------------------------------------------------

std::string to_string(const Codes& codes) {
  if (!codes.decided()) return "no decision";
  // Codes of rc 8, esm_rc 0 and reason 4 read "8/0/4".
  return std::to_string(codes.rc) + "/" + std::to_string(codes.esm_rc) + "/" +
         std::to_string(codes.reason);
}

std::string check_text(std::string_view what, std::string_view text, std::size_t max) {
  if (text.find('\0') != std::string_view::npos)
    return std::string(what) + " holds a NUL character; it would reach the module cut short";
  // The limit is inclusive: with a max of 8, eight bytes pass and nine are refused. An empty
  // result means the text is accepted.
  if (text.size() > max)
    return std::string(what) + " is " + std::to_string(text.size()) + " bytes long; at most " +
           std::to_string(max) + " reach the module whole";
  return {};
}

// Reports the first text that fails, in the order of the table. The message names the field and
// its length but not its content, so a password does not end up in an error text.
std::string check_texts(const RequestSetup& setup) {
  const struct {
    const char* what;
    const std::string& text;
    std::size_t max;
  } fields[] = {{"the user name", setup.user, USER_TEXT_MAX},
                {"the password", setup.password, PASSWORD_TEXT_MAX},
                {"the new password", setup.new_password, PASSWORD_TEXT_MAX},
                {"the group", setup.group, GROUP_TEXT_MAX}};
  for (const auto& f : fields)
    if (std::string why = check_text(f.what, f.text, f.max); !why.empty()) return why;
  return {};
}

Request::Request(Host& host, const RequestSetup& setup)
    : host_(host), user_(setup.user), password_(setup.password), new_password_(setup.new_password),
      group_(setup.group) {
  std::memset(block_, 0, sizeof block_);
  qv_req_set_kind(block_, static_cast<unsigned>(setup.kind));
  qv_req_set_flags(block_, static_cast<unsigned>(setup.flags));
  // The memset leaves 0/0/0, which callers compare against as success. These values let a block
  // the module never answered be told from one it granted.
  qv_req_set_codes(block_, NO_DECISION, NO_DECISION, NO_DECISION);
  set_data(setup.data, setup.data_length);
  set_acee(setup.acee);
}

Request::~Request() {
  // Comes first, while the block and the texts still exist, so later lookups miss. It does not
  // wait for a thread that already has the pointer from find_request, so no service call for this
  // request may be running.
  host_.forget_request(block_);
  plat_wipe(password_);
  plat_wipe(new_password_);
}

// Read from the block at each call, so after the module returns this shows what it stored there.
Codes Request::codes() const {
  const QvCodes codes = qv_req_codes(block_);
  return {codes.rc, codes.esm_rc, codes.reason};
}
unsigned Request::kind() const { return qv_req_kind(block_); }
unsigned Request::flags() const { return qv_req_flags(block_); }
void* Request::data() const { return qv_req_data(block_); }
unsigned Request::data_length() const { return qv_req_data_length(block_); }
void* Request::acee() const { return qv_req_acee(block_); }

std::string Request::data_text() const {
  const void* p = data();
  if (p == nullptr) return {};
  // Built by length, not up to a NUL, so bytes after an embedded NUL are kept.
  return std::string(static_cast<const char*>(p), data_length());
}

// Pointer and length change together because data_text reads as many bytes as the length says
// whenever the pointer is not null.
void Request::set_data(void* data, unsigned length) {
  qv_req_set_data(block_, data);
  qv_req_set_data_length(block_, length);
}

void Request::set_acee(void* acee) { qv_req_set_acee(block_, acee); }

void Request::fetch(char* user, qv_word user_size, char* password, qv_word password_size,
                    char* new_password, qv_word new_password_size, char* group,
                    qv_word group_size) const {
  copy_field(user_, user, user_size);
  copy_field(password_, password, password_size);
  copy_field(new_password_, new_password, new_password_size);
  copy_field(group_, group, group_size);
}

// ---- The host -----------------------------------------------------------------

std::unique_ptr<Host> Host::create(const HostOptions& options, std::string* error) {
  auto fail = [&](const char* why) -> std::unique_ptr<Host> {
    if (error != nullptr) *error = why;
    return nullptr;
  };
  if (options.instance.empty()) return fail("the host instance name is empty");
  std::unique_ptr<Host> host(new Host(options));
  Host* expected = nullptr;
  // Succeeds only while the pointer is null, so of two threads creating hosts at once just one
  // wins. The loser's host is destroyed on return.
  if (!active_host.compare_exchange_strong(expected, host.get(), std::memory_order_acq_rel))
    return fail("another host is active in this process");
  return host;
}

Host::Host(const HostOptions& options)
    : options_(options),
      sink_(options.log != nullptr ? options.log : &stderr_sink_),
      init_block_(QV_INIT_BLOCK_MIN_SIZE + 16, 0),
      config_name_(options.config_path),
      shared_(std::make_unique<SharedStore>(options.instance, options.remove_shared_on_close)),
      config_(std::make_unique<ConfigStore>(
          [this](long number, long severity, std::string_view text) { log(number, severity, text); })) {
  // Addresses go into the vector as integers, so each function's signature must match what the
  // module calls through that slot; the compiler cannot check it. Slots not set here stay 0.
  services_.slot[QV_SVC_LEVEL] = QV_SERVICES_LEVEL;
  services_.slot[QV_SVC_LOG] = reinterpret_cast<qv_word>(&Services::log);
  services_.slot[QV_SVC_CREATE_ACEE] = reinterpret_cast<qv_word>(&Services::create_acee);
  services_.slot[QV_SVC_SHARED_MEMORY] = reinterpret_cast<qv_word>(&Services::shared_memory);
  services_.slot[QV_SVC_LOCK] = reinterpret_cast<qv_word>(&Services::lock);
  services_.slot[QV_SVC_UNLOCK] = reinterpret_cast<qv_word>(&Services::unlock);
  services_.slot[QV_SVC_FETCH_FIELDS] = reinterpret_cast<qv_word>(&Services::fetch);
  services_.slot[QV_SVC_HOST_DEFINED] = reinterpret_cast<qv_word>(&Services::host_defined);
  services_.slot[QV_SVC_CONFIG_OPEN] = reinterpret_cast<qv_word>(&Services::config_open);
  services_.slot[QV_SVC_CONFIG_VALUE] = reinterpret_cast<qv_word>(&Services::config_value);

  const char* name = config_name_.empty() ? nullptr : config_name_.c_str();
  // The block holds a pointer into config_name_, so that string must not change while the host
  // lives. It is copied bytewise because the offset, byte 1308, is not a multiple of 8.
  std::memcpy(init_block_.data() + QV_INIT_CONFIG_NAME_OFFSET, &name, sizeof name);
}

Host::~Host() {
  request_epoch.fetch_add(1, std::memory_order_acq_rel);
  Host* self = this;
  // Clears the pointer only if it names this host. A host that lost in create also ends here and
  // must leave the active one in place.
  active_host.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  for (auto& [address, block] : acees_) std::memset(block.get(), 0, acee_size);
}

std::unique_ptr<Request> Host::make_request(const RequestSetup& setup) {
  std::unique_ptr<Request> request(new Request(*this, setup));
  // Registered only once fully built, so no lookup can reach a half-made request.
  register_request(request->block(), request.get());
  return request;
}

// The epoch stays as it is: only hits are remembered, so a new entry cannot make a remembered one
// wrong.
void Host::register_request(const void* block, const Request* request) {
  std::lock_guard lock(mutex_);
  requests_.emplace_back(block, request);
}

void Host::forget_request(const void* block) {
  std::lock_guard lock(mutex_);
  // Raised under the lock and before the erase. A lookup that reads the new epoch then has to wait
  // for the mutex and finds the entry gone; one that read the old epoch stores a value that no
  // longer matches.
  request_epoch.fetch_add(1, std::memory_order_acq_rel);
  std::erase_if(requests_, [&](const auto& entry) { return entry.first == block; });
}

const Request* Host::find_request(const void* block) const {
  // Must be read before the search. If a request is found at epoch 7 and forgotten at once, the
  // counter moves to 8; the entry is stored with 7 and never matches, whereas a later read would
  // have stored 8 and kept the dead pointer alive.
  const std::uint64_t epoch = request_epoch.load(std::memory_order_acquire);
  if (block != nullptr && recent_request.block == block && recent_request.epoch == epoch)
    return recent_request.request;
  const Request* found = nullptr;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : requests_)
      if (entry.first == block) {
        found = entry.second;
        break;
      }
  }
  if (found != nullptr) recent_request = {epoch, block, found};
  return found;
}

void Host::count_host_defined() {
  std::lock_guard lock(mutex_);
  ++host_defined_calls_;
}

int Host::host_defined_calls() const {
  std::lock_guard lock(mutex_);
  return host_defined_calls_;
}

// Runs without mutex_, so the sink may be called from several threads at once.
void Host::log(long number, long severity, std::string_view text) {
  sink_->write(number, severity, text);
}

int Host::create_acee(const char* user, const char* group, void** acee) {
  if (acee == nullptr) return 2;
  // A name cut to fit would be another account's (abcdefghi would sign on
  // and then hold an ACEE, and so passtokens, for abcdefgh): none is made.
  const auto fits = [](const char* text) {
    // Eight characters fill the field exactly and pass, nine give result 3. A null name passes as
    // fitting.
    return text == nullptr || std::strlen(text) <= QV_ACEE_FIELD_SIZE;
  };
  if (!fits(user) || !fits(group)) return 3;
  auto block = std::make_unique<unsigned char[]>(acee_size);
  std::memset(block.get(), 0, acee_size);
  qv_acee_set_text(block.get(), QV_ACEE_USER_OFFSET, user);
  qv_acee_set_text(block.get(), QV_ACEE_GROUP_OFFSET, group);
  *acee = block.get();
  // Taken before the move below, after which block no longer holds the address.
  const void* key = block.get();
  std::lock_guard lock(mutex_);
  acees_.emplace(key, std::move(block));
  return 0;
}

bool Host::release_acee(const void* acee) {
  std::lock_guard lock(mutex_);
  auto it = acees_.find(acee);
  if (it == acees_.end()) return false;
  // Wiped before the erase, which frees the memory. The caller's pointer serves only as a key
  // until it is found, so an unknown address is not read.
  plat_secure_zero(it->second.get(), acee_size);
  acees_.erase(it);
  return true;
}

std::size_t Host::acee_count() const {
  std::lock_guard lock(mutex_);
  return acees_.size();
}

// Hands the result back unchanged so callers can return it directly. The failed flag is separate
// because the same number differs by service: 0 from try_lock means busy, not failure. The store
// is asked before mutex_ is taken, so the two are not held together here.
int Host::noted(int result, bool failed) {
  if (!failed) return result;
  std::string why = shared_->take_error();
  std::lock_guard lock(mutex_);
  // The first failure is the cause; what fails after it (the unlock of a
  // lock never taken) only follows from it.
  if (service_error_.empty())
    service_error_ = why.empty() ? "a shared-memory or lock service failed" : std::move(why);
  return result;
}

std::string Host::take_service_error() {
  std::lock_guard lock(mutex_);
  // Read and emptied under one lock, so a failure noted by another thread in between is not lost.
  return std::exchange(service_error_, std::string());
}

int Host::shared_memory(const char* name, std::size_t size, void** address) {
  if (name == nullptr || name[0] == '\0' || size == 0 || address == nullptr) return 2;
  const int rc = shared_->block(name, size, address);
  return noted(rc, rc != 0);
}

int Host::try_lock(const char* queue, const char* resource, std::size_t resource_length) {
  // The view points into the temporary LockName, which lives until the end of this statement;
  // keeping the view for later would leave it dangling.
  const int rc = shared_->try_lock(LockName(queue, resource, resource_length).view());
  return noted(rc, rc < 0);
}

int Host::open_config(const char* path, void** handle) {
  if (path == nullptr || path[0] == '\0' || handle == nullptr) return 2;
  return config_->open(path, handle);
}

int Host::config_value(void* handle, const char* section, const char* key, const char** value) {
  // The handle is not tested here; judging it is left to the store.
  if (section == nullptr || key == nullptr || value == nullptr) return 2;
  return config_->value(handle, section, key, value);
}

// Static and independent of active_host, so it can run before a host is created.
bool Host::check_config(const std::string& path, std::string* error) {
  return ConfigStore::check(path, error);
}
}  // namespace qvhost
