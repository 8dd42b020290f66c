#include <cstdlib>
#include <cstring>

#include "platform/alloc.h"
#include "platform/filelock.h"
#include "userfile/internal.h"

std::FILE* zQt_OpenLocked(const char* path, bool update) {
  if (path == nullptr) return nullptr;
  std::FILE* stream = std::fopen(path, update ? "r+" : "r");
  if (stream == nullptr) return nullptr;
  if (plat_file_lock(stream, update) != 0) {
    std::fclose(stream);
    return nullptr;
  }
  return stream;
}

void zQt_CloseLocked(std::FILE* stream) {
  if (stream == nullptr) return;
  std::fflush(stream);
  plat_file_unlock(stream);
  std::fclose(stream);
}

std::FILE* zQt_FindInWindowsDir(const char* name, bool update, char** path_found) {
  if (name == nullptr || std::strlen(name) > kBareNameLimit) return nullptr;
  const char* base = std::getenv("SystemRoot");
  if (base == nullptr) base = std::getenv("windir");
  if (base == nullptr) base = "c:/windows";

  static constexpr const char* kCandidates[] = {"%s/%s", "%s/system32/%s", "%s/system/%s"};
  char candidate[kPathLimit];
  char last[kPathLimit];
  bool formed = false;
  std::FILE* stream = nullptr;
  for (const char* pattern : kCandidates) {
    int n = std::snprintf(candidate, sizeof candidate, pattern, base, name);
    // A cut candidate would name some other file; leave it out.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof candidate) continue;
    std::memcpy(last, candidate, static_cast<std::size_t>(n) + 1);
    formed = true;
    stream = zQt_OpenLocked(candidate, update);
    if (stream != nullptr) break;
  }
  if (path_found != nullptr) {
    *path_found = nullptr;
    if (formed) {
      std::size_t size = std::strlen(last) + 1;
      auto* copy = static_cast<char*>(plat_alloc(size));
      if (copy != nullptr) std::memcpy(copy, last, size);
      *path_found = copy;
    }
  }
  return stream;
}

std::FILE* uf_open(const char* path, bool update) {
  if (std::strpbrk(path, "/\\") != nullptr) return zQt_OpenLocked(path, update);
  return zQt_FindInWindowsDir(path, update, nullptr);
}
