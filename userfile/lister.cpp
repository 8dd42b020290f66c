// SPDX-License-Identifier: Apache-2.0
#include <cstring>

#include "platform/alloc.h"
#include "userfile/internal.h"

namespace {

constexpr std::size_t kCapacityStep = 16;

// The list is one block: capacity + 1 pointers, then capacity slots of 80
// bytes; the capacity is the smallest multiple of 16 that holds the names.
char* slot(char** block, std::size_t capacity, std::size_t index) {
  return reinterpret_cast<char*>(block + capacity + 1) + index * ZQ_NAME_SIZE;
}

// The names as one pass finds them, packed one after another with their NULs,
// in a block that doubles as it fills: a tenth of the final list's size for
// names of ten characters, so the file is read once and the list built after.
class Names {
 public:
  Names() = default;
  Names(const Names&) = delete;
  Names& operator=(const Names&) = delete;
  ~Names() { plat_free(bytes_); }
  bool add(const char* name, std::size_t length) {
    if (capacity_ - used_ < length + 1) {
      std::size_t grown = capacity_ == 0 ? 4096 : capacity_ * 2;
      while (grown - used_ < length + 1) grown *= 2;
      auto* bigger = static_cast<char*>(plat_alloc(grown));
      if (bigger == nullptr) return false;
      if (used_ > 0) std::memcpy(bigger, bytes_, used_);
      plat_free(bytes_);
      bytes_ = bigger;
      capacity_ = grown;
    }
    std::memcpy(bytes_ + used_, name, length);
    bytes_[used_ + length] = '\0';
    used_ += length + 1;
    ++count_;
    return true;
  }
  std::size_t count() const { return count_; }
  const char* bytes() const { return bytes_; }

 private:
  char* bytes_ = nullptr;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
  std::size_t count_ = 0;
};

// The one pass over the headers. ZQ_OK, ZQ_ERR_CONTENT for a "[" without "]"
// or a name of 80 or more characters, ZQ_ERR_IO, ZQ_ERR_NO_MEMORY.
int pass(std::FILE* stream, Names* names) {
  UfHeaderScan scan(stream);
  const char* piece = nullptr;
  std::size_t length = 0;
  std::int64_t offset = 0;
  while (scan.next(&piece, &length, &offset)) {
    std::size_t name_offset = 0;
    std::size_t name_length = 0;
    switch (uf_piece_header(piece, length, &name_offset, &name_length)) {
      case UfHeader::none:
        break;
      case UfHeader::unclosed:
        return ZQ_ERR_CONTENT;
      case UfHeader::named:
        if (name_length >= ZQ_NAME_SIZE) return ZQ_ERR_CONTENT;
        if (!names->add(piece + name_offset, name_length)) return ZQ_ERR_NO_MEMORY;
        break;
    }
  }
  return scan.failed() ? ZQ_ERR_IO : ZQ_OK;
}

}  // namespace

extern "C" VRBSEC_API int zQt_ListUsers(const char* path, char*** list) {
  if (list == nullptr) return ZQ_ERR_NULL_ARGUMENT;
  if (path != nullptr && (path[0] == '\0' || std::strlen(path) >= kPathLimit)) {
    return ZQ_ERR_BOUNDS;
  }
  *list = nullptr;
  if (path == nullptr) path = kDefaultUserFile;

  LockedFile file;
  int result = uf_open(path, false, &file);
  if (result != ZQ_OK) return result;

  Names names;
  result = pass(file.stream, &names);
  const std::size_t count = names.count();
  if (result != ZQ_OK || count == 0) return result;
  const std::size_t capacity = (count + kCapacityStep - 1) / kCapacityStep * kCapacityStep;
  auto** block = static_cast<char**>(
      plat_alloc((capacity + 1) * sizeof(char*) + capacity * ZQ_NAME_SIZE));
  if (block == nullptr) return ZQ_ERR_NO_MEMORY;
  const char* name = names.bytes();
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t length = std::strlen(name);
    char* target = slot(block, capacity, i);
    std::memcpy(target, name, length + 1);
    block[i] = target;
    name += length + 1;
  }
  for (std::size_t i = count; i <= capacity; ++i) block[i] = nullptr;
  *list = block;
  return ZQ_OK;
}

extern "C" VRBSEC_API void zQt_Free(void* block) { plat_free(block); }
