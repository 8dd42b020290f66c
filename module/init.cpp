// esm_init: take the host's services, read the settings from the host's
// configuration, and start the passtoken facility when passtokens are enabled.
#include "module/module.h"
#include "passtoken/state.h"
#include "platform/alloc.h"
#include "platform/memory.h"
#include "request/settings.h"
#include "request/text.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t secret_chunk = 1024;

// The host's configuration, opened through service 16 and read through 17.
class Configuration {
 public:
  Configuration(const ManagerServices& services, const void* init_block) {
    auto open = service_fn<qv_config_open_fn>(services, QV_SVC_CONFIG_OPEN);
    value_ = service_fn<qv_config_value_fn>(services, QV_SVC_CONFIG_VALUE);
    if (open == nullptr || init_block == nullptr) return;
    const char* name = nullptr;
    std::memcpy(&name, static_cast<const unsigned char*>(init_block) + QV_INIT_CONFIG_NAME_OFFSET,
                sizeof name);
    if (name == nullptr || name[0] == '\0') return;
    void* handle = nullptr;
    if (open(name, &handle, 0) != 0) return;
    handle_ = handle;
    open_ = true;
  }

  bool is_open() const { return open_; }

  // The value text, valid while the host runs; null when the key is absent.
  const char* get(const char* section, const char* key) const {
    if (value_ == nullptr) return nullptr;
    const char* text = nullptr;
    if (value_(handle_, section, key, &text, 0) != 0) return nullptr;
    return text;
  }

 private:
  qv_config_value_fn value_ = nullptr;
  void* handle_ = nullptr;
  bool open_ = false;
};

// The passtoken key as configured: either a borrowed configuration text or a
// buffer read from the secret file, which is wiped and released on every way
// out once the facility has taken its own copy.
class ConfiguredKey {
 public:
  ConfiguredKey() = default;
  ConfiguredKey(const ConfiguredKey&) = delete;
  ConfiguredKey& operator=(const ConfiguredKey&) = delete;
  ~ConfiguredKey() { release_buffer(); }

  bool present() const { return present_; }
  const void* bytes() const { return bytes_; }
  std::size_t count() const { return count_; }

  void borrow(const char* text) {
    bytes_ = text;
    count_ = std::strlen(text);
    present_ = true;
  }

  // Reads the whole file. An empty file still counts as the configured key
  // (of length 0, which the facility refuses). False when storage ran out.
  bool read_file(std::FILE* file) {
    buffer_ = static_cast<std::uint8_t*>(plat_alloc(secret_chunk));
    if (buffer_ == nullptr) return false;
    capacity_ = secret_chunk;
    std::size_t used = 0;
    for (;;) {
      if (used == capacity_) {
        // Grow by hand so the old bytes are wiped, not left behind by realloc.
        auto* grown = static_cast<std::uint8_t*>(plat_alloc(capacity_ + secret_chunk));
        if (grown == nullptr) return false;
        std::memcpy(grown, buffer_, used);
        release_buffer();
        buffer_ = grown;
        capacity_ = used + secret_chunk;
      }
      const std::size_t n = std::fread(buffer_ + used, 1, capacity_ - used, file);
      if (n == 0) break;
      used += n;
    }
    bytes_ = buffer_;
    count_ = used;
    present_ = true;
    return true;
  }

 private:
  void release_buffer() {
    if (buffer_ == nullptr) return;
    plat_secure_zero(buffer_, capacity_);
    plat_free(buffer_);
    buffer_ = nullptr;
    capacity_ = 0;
  }

  const void* bytes_ = nullptr;
  std::size_t count_ = 0;
  bool present_ = false;
  std::uint8_t* buffer_ = nullptr;
  std::size_t capacity_ = 0;
};

PasstokenMode mode_from(const char* text) {
  if (ci_compare(text, "self") == 0) return PT_MODE_SELF;
  if (ci_compare(text, "any") == 0) return PT_MODE_ANY;
  if (ci_compare(text, "yes") == 0) return PT_MODE_ANY;
  return PT_MODE_DISABLED;
}

// A whole decimal number greater than 0 that fits an int; anything else is ignored.
bool parse_duration(const char* text, int* seconds) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE) return false;
  if (value <= 0 || value > INT_MAX) return false;
  *seconds = static_cast<int>(value);
  return true;
}

// What a facility that could not start means for esm_init's result.
int init_result_from_facility(int started) {
  return started == PT_INIT_NO_TABLE ? QV_INIT_NO_RESOURCE : QV_INIT_BAD_SERVICES;
}

void log_init_error(const char* text) { module_log(QV_MSG_INIT_ERROR, QV_SEV_ERROR, text); }

}  // namespace

extern "C" int esm_init(void* /*instance*/, void* init_block, void* services) {
  const auto* host = static_cast<const ManagerServices*>(services);
  if (host == nullptr || host->slot[QV_SVC_LEVEL] != QV_SERVICES_LEVEL) return QV_INIT_BAD_SERVICES;
  g_settings.services = *host;

  ConfiguredKey key;
  const Configuration config(g_settings.services, init_block);
  if (config.is_open()) {
    if (const char* domain = config.get("Operation", "Domain")) g_settings.default_domain = domain;

    if (const char* type = config.get("Operation", "Type")) {
      if (ci_compare(type, "network") == 0) {
        g_settings.logon_type = PLAT_LOGON_NETWORK;
      } else if (ci_compare(type, "interactive") == 0) {
        g_settings.logon_type = PLAT_LOGON_INTERACTIVE;
      } else {
        log_init_error("Unrecognized logon type specified in configuration");
        return QV_INIT_BAD_LOGON_TYPE;
      }
    }

#ifndef _WIN32
    if (const char* pam = config.get("Operation", "PamService"); pam != nullptr && pam[0] != '\0')
      g_settings.pam_service = pam;
#endif

    if (const char* enable = config.get("Passtoken", "Enable")) g_pt.mode = mode_from(enable);

    if (const char* path = config.get("Passtoken", "SecretFile"); path != nullptr && path[0] != '\0') {
      if (std::FILE* file = std::fopen(path, "rb")) {
        // Unbuffered: the runtime's own stream buffer would keep a copy of the
        // key that fclose frees without wiping; fread then fills ours directly.
        std::setvbuf(file, nullptr, _IONBF, 0);
        const bool read = key.read_file(file);
        std::fclose(file);
        if (!read) {
          log_init_error("Could not allocate storage");
          return QV_INIT_NO_RESOURCE;
        }
      }
    }

    if (!key.present()) {
      if (const char* secret = config.get("Passtoken", "Secret")) key.borrow(secret);
    }

    if (const char* duration = config.get("Passtoken", "Duration");
        duration != nullptr && duration[0] != '\0') {
      parse_duration(duration, &g_pt.duration);
    }
  }

  if (g_pt.mode != PT_MODE_DISABLED) {
    const int started = pt_init(&g_settings.services, "QV-");
    if (started != PT_INIT_OK) {
      if (started == PT_INIT_NO_TABLE) log_init_error("Could not allocate shared memory");
      return init_result_from_facility(started);
    }
    // A key that cannot be installed (length 0, no memory) leaves the default key.
    if (key.present() && key.count() <= UINT32_MAX)
      pt_set_key(key.bytes(), static_cast<std::uint32_t>(key.count()));
  }

  module_log(QV_MSG_INITIALIZED, QV_SEV_INFO, "QV ESM initialized");
  return QV_INIT_OK;
}
