// The configuration store on POSIX systems: INI files read with libinih.
// Section and key names compare ignoring ASCII case, as the Windows profile
// functions do; when a key repeats, its first value counts, as there too.
#include "host/store.h"
#include "platform/memory.h"

#include <ini.h>

#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qvhost {

namespace {

std::string fold(const char* text) {
  std::string out = text;
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string key_of(const char* section, const char* key) { return fold(section) + '\n' + fold(key); }

struct Config {
  std::map<std::string, std::string> values;
  ~Config() {
    // Secrets may sit here; leave nothing behind.
    for (auto& [k, v] : values) {
      plat_secure_zero(v.data(), v.size());
    }
  }
};

int collect(void* user, const char* section, const char* name, const char* value) {
  auto* config = static_cast<Config*>(user);
  config->values.emplace(key_of(section, name), value);
  return 1;
}

// 0 parsed; 2 not readable; 3 not well formed (*line set).
int parse(const std::string& path, Config* config, int* line) {
  const int rc = ini_parse(path.c_str(), collect, config);
  if (rc == 0) return 0;
  if (line != nullptr) *line = rc;
  return rc < 0 ? 2 : 3;
}

}  // namespace

struct ConfigStore::Impl {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Config>> by_path;
};

ConfigStore::ConfigStore() : impl_(std::make_unique<Impl>()) {}
ConfigStore::~ConfigStore() = default;

int ConfigStore::open(const char* path, void** handle) {
  std::lock_guard guard(impl_->mutex);
  if (auto it = impl_->by_path.find(path); it != impl_->by_path.end()) {
    *handle = it->second.get();
    return 0;
  }
  auto config = std::make_unique<Config>();
  const int rc = parse(path, config.get(), nullptr);
  if (rc != 0) return rc;
  *handle = config.get();
  impl_->by_path.emplace(path, std::move(config));
  return 0;
}

int ConfigStore::value(void* handle, const char* section, const char* key, const char** value) {
  std::lock_guard guard(impl_->mutex);
  for (const auto& [path, config] : impl_->by_path) {
    if (config.get() != handle) continue;
    auto it = config->values.find(key_of(section, key));
    if (it == config->values.end()) return 1;
    *value = it->second.c_str();
    return 0;
  }
  return 2;
}

bool ConfigStore::check(const std::string& path, std::string* error) {
  Config config;
  int line = 0;
  const int rc = parse(path, &config, &line);
  if (rc == 0) return true;
  if (error != nullptr) {
    if (rc == 2)
      *error = "cannot read configuration file " + path;
    else
      *error = "configuration file " + path + " is not well formed (line " + std::to_string(line) + ")";
  }
  return false;
}

}  // namespace qvhost
