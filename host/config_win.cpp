// The configuration store on Windows: INI files read with the profile
// functions. Values are read once per key and kept for the host's lifetime.
#include "host/store.h"
#include "platform/memory.h"

#include <windows.h>

#include <cstdio>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvhost {

namespace {

std::string fold(const char* text) {
  std::string out = text;
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The profile functions look for a bare file name in the Windows directory,
// so the path is made absolute first.
std::string absolute(const char* path) {
  char buffer[MAX_PATH];
  const DWORD n = GetFullPathNameA(path, MAX_PATH, buffer, nullptr);
  if (n == 0 || n >= MAX_PATH) return path;
  return std::string(buffer, n);
}

// Calls fill(buffer, size) with a growing buffer until the result fits.
template <typename Fill>
std::vector<char> read_grown(Fill fill, DWORD slack) {
  std::vector<char> buffer(256);
  for (;;) {
    const DWORD n = fill(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n + slack < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

struct Config {
  std::string path;
  std::map<std::string, std::string> values;
  ~Config() {
    for (auto& [k, v] : values) {
      plat_secure_zero(v.data(), v.size());
    }
  }

  // Whether the section lists the key: the profile functions cannot tell an
  // absent key from one whose value equals the default otherwise.
  bool has_key(const char* section, const char* key) const {
    auto names = read_grown(
        [&](char* b, DWORD size) {
          return GetPrivateProfileStringA(section, nullptr, "", b, size, path.c_str());
        },
        2);
    const std::string wanted = fold(key);
    for (std::size_t i = 0; i < names.size();) {
      const std::string name(names.data() + i);
      if (fold(name.c_str()) == wanted) return true;
      i += name.size() + 1;
    }
    return false;
  }
};

bool readable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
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
  if (!readable(path)) return 2;
  auto config = std::make_unique<Config>();
  config->path = absolute(path);
  *handle = config.get();
  impl_->by_path.emplace(path, std::move(config));
  return 0;
}

int ConfigStore::value(void* handle, const char* section, const char* key, const char** value) {
  std::lock_guard guard(impl_->mutex);
  for (auto& [path, config] : impl_->by_path) {
    if (config.get() != handle) continue;
    const std::string id = fold(section) + '\n' + fold(key);
    if (auto it = config->values.find(id); it != config->values.end()) {
      *value = it->second.c_str();
      return 0;
    }
    if (!config->has_key(section, key)) return 1;
    auto text = read_grown(
        [&](char* b, DWORD size) {
          return GetPrivateProfileStringA(section, key, "", b, size, config->path.c_str());
        },
        1);
    auto [it, added] = config->values.emplace(id, std::string(text.data(), text.size()));
    *value = it->second.c_str();
    return 0;
  }
  return 2;
}

bool ConfigStore::check(const std::string& path, std::string* error) {
  if (readable(path)) return true;
  if (error != nullptr) *error = "cannot read configuration file " + path;
  return false;
}

}  // namespace qvhost
