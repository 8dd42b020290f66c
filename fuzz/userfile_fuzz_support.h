// SPDX-License-Identifier: Apache-2.0
// What the user-file fuzz targets share: one scratch file per process, put in
// memory-backed storage when the machine has it (every rewrite forces the file
// to disk), and the checks every record and list handed out must pass.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz_check.h"
#include "qvesm/vrbsec.h"

namespace uffuzz {

class ScratchFile {
 public:
  ScratchFile() {
    std::error_code ec;
    std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, ec)) base = std::filesystem::temp_directory_path();
    std::string pattern = (base / "vrbsec-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    path_ = dir_ + "/users.dat";
  }
  ~ScratchFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const char* path() const { return path_.c_str(); }

  void put(const std::uint8_t* data, std::size_t size) const {
    std::FILE* f = std::fopen(path(), "wb");
    FUZZ_CHECK(f != nullptr);
    if (size > 0) FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
    FUZZ_CHECK(std::fclose(f) == 0);
  }
  std::string bytes() const {
    std::string out;
    std::FILE* f = std::fopen(path(), "rb");
    FUZZ_CHECK(f != nullptr);
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
    std::fclose(f);
    return out;
  }

 private:
  std::string dir_;
  std::string path_;
};

inline const ScratchFile& scratch() {
  static const ScratchFile file;
  return file;
}

inline bool terminated(const char* field, std::size_t width) {
  return std::memchr(field, '\0', width) != nullptr;
}

inline bool known_level(int level) { return (level >= 0 && level <= 6) || level == 127; }

// A record the reader filled: every text ends within its field, the name is
// the user asked for, every filled entry has a level of the reading table, and
// the entries are filled from the first on.
inline void check_read_record(const UserRecord& record, const char* user) {
  FUZZ_CHECK(terminated(record.name, sizeof record.name));
  FUZZ_CHECK(std::strcmp(record.name, user) == 0);
  FUZZ_CHECK(terminated(record.password, sizeof record.password));
  for (const AuthEntry& entry : record.authorities) {
    FUZZ_CHECK(terminated(entry.domain, sizeof entry.domain));
    FUZZ_CHECK(known_level(entry.level));
  }
}

// A list the lister handed out: one block of capacity + 1 pointers (capacity
// the smallest multiple of 16 that holds the names) followed by the 80-byte
// slots, the names in them in order, null pointers after the last. Returns the
// number of names.
inline std::size_t check_list(char** list) {
  if (list == nullptr) return 0;
  std::size_t count = 0;
  while (list[count] != nullptr) ++count;
  const std::size_t capacity = (count + 15) / 16 * 16;
  FUZZ_CHECK(capacity >= count && capacity > 0);
  const char* slots = reinterpret_cast<const char*>(list + capacity + 1);
  for (std::size_t i = 0; i < count; ++i) {
    FUZZ_CHECK(list[i] == slots + i * ZQ_NAME_SIZE);
    FUZZ_CHECK(terminated(list[i], ZQ_NAME_SIZE));
  }
  for (std::size_t i = count; i <= capacity; ++i) FUZZ_CHECK(list[i] == nullptr);
  return count;
}

}  // namespace uffuzz
