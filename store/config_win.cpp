// SPDX-License-Identifier: Apache-2.0
// The configuration store on Windows: INI files read with the profile
// functions. Values are read once per key and kept for the host's lifetime.
// A file is first held to the dialect of store/ini_dialect.h, so one the
// Linux reader refuses is refused here too, with the same line named.
#include "store/ini_dialect.h"
#include "store/store.h"
#include "platform/memory.h"
#include "platform/wiped.h"

#include <windows.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvhost {

namespace {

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

}  // namespace

struct ConfigStore::File {
  std::string path;
  std::map<std::string, std::string> values;
  ~File() {
    for (auto& [k, v] : values) plat_wipe(v);
  }

  // Whether the section lists the key: the profile functions cannot tell an
  // absent key from one whose value equals the default otherwise.
  bool has_key(const char* section, const char* key) const {
    auto names = read_grown(
        [&](char* b, DWORD size) {
          return GetPrivateProfileStringA(section, nullptr, "", b, size, path.c_str());
        },
        2);
    const std::string wanted = ini::fold(key);
    for (std::size_t i = 0; i < names.size();) {
      const std::string name(names.data() + i);
      if (ini::fold(name) == wanted) return true;
      i += name.size() + 1;
    }
    return false;
  }
};

void ConfigStore::FileDeleter::operator()(File* file) const { delete file; }

namespace {

// The dialect's reading of the file, and the names it gives when asked for:
// 0 readable and well formed; 2 not readable (*why); 3 not well formed (*line).
int read_checked(const std::string& path, std::string* why, int* line,
                 std::vector<ini::Name>* names) {
  std::vector<ini::Line> lines;
  std::string error;
  if (!ini::read_file_lines(path, &lines, &error)) {
    if (why != nullptr) *why = error;
    return 2;
  }
  const int bad = ini::first_bad_line(lines);
  if (bad == 0 && names != nullptr) *names = ini::names_of(lines);
  for (auto& l : lines) plat_wipe(l.value);
  if (bad == 0) return 0;
  if (line != nullptr) *line = bad;
  return 3;
}

}  // namespace

int ConfigStore::load(const char* path, FilePtr* file, std::vector<ini::Name>* names) {
  if (const int rc = read_checked(path, nullptr, nullptr, names); rc != 0) return rc;
  FilePtr config(new File);
  config->path = absolute(path);
  *file = std::move(config);
  return 0;
}

int ConfigStore::lookup(File& file, const char* section, const char* key, const char** value) {
  const std::string id = ini::key_of(section, key);
  if (auto it = file.values.find(id); it != file.values.end()) {
    *value = it->second.c_str();
    return 0;
  }
  if (!file.has_key(section, key)) return 1;
  auto text = read_grown(
      [&](char* b, DWORD size) {
        return GetPrivateProfileStringA(section, key, "", b, size, file.path.c_str());
      },
      1);
  auto [it, added] = file.values.emplace(id, std::string(text.data(), text.size()));
  *value = it->second.c_str();
  return 0;
}

// The profile functions read anything; the dialect's own reader is the check.
int ConfigStore::inspect(const std::string& path, std::string* why, int* line) {
  return read_checked(path, why, line, nullptr);
}

}  // namespace qvhost
