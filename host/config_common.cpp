// SPDX-License-Identifier: Apache-2.0
// The configuration store's part that is the same on every OS: the files
// kept by path, the handles and the check's messages. Reading a file is the
// OS source's (config_inih.cpp, config_win.cpp).
#include "host/store.h"

#include <map>
#include <mutex>

namespace qvhost {

struct ConfigStore::Impl {
  std::mutex mutex;
  std::map<std::string, FilePtr> by_path;
};

ConfigStore::ConfigStore() : impl_(std::make_unique<Impl>()) {}
ConfigStore::~ConfigStore() = default;

int ConfigStore::open(const char* path, void** handle) {
  std::lock_guard guard(impl_->mutex);
  if (auto it = impl_->by_path.find(path); it != impl_->by_path.end()) {
    *handle = it->second.get();
    return 0;
  }
  FilePtr file;
  if (const int rc = load(path, &file); rc != 0) return rc;
  *handle = file.get();
  impl_->by_path.emplace(path, std::move(file));
  return 0;
}

int ConfigStore::value(void* handle, const char* section, const char* key, const char** value) {
  std::lock_guard guard(impl_->mutex);
  for (const auto& [path, file] : impl_->by_path)
    if (file.get() == handle) return lookup(*file, section, key, value);
  return 2;
}

bool ConfigStore::check(const std::string& path, std::string* error) {
  std::string why;
  int line = 0;
  const int rc = inspect(path, &why, &line);
  if (rc == 0) return true;
  if (error != nullptr) {
    if (rc == 2 && why.rfind("is not a regular file", 0) == 0)
      *error = "configuration file " + path + " " + why;
    else if (rc == 2)
      *error = "cannot read configuration file " + path + ": " + why;
    else
      *error = "configuration file " + path + " is not well formed (line " + std::to_string(line) + ")";
  }
  return false;
}

}  // namespace qvhost
