// SPDX-License-Identifier: Apache-2.0
#include <cstring>

#include "platform/alloc.h"
#include "platform/filelock.h"
#include "userfile/internal.h"

namespace {

constexpr std::size_t kCapacityStep = 16;

// The list is one block: capacity + 1 pointers, then capacity slots of 80
// bytes; the capacity is the smallest multiple of 16 that holds the names.
char* slot(char** block, std::size_t capacity, std::size_t index) {
  return reinterpret_cast<char*>(block + capacity + 1) + index * ZQ_NAME_SIZE;
}


// The names as one pass finds them, packed one after another, each after a
// byte holding its length (under 80) and before a NUL,
// so the file is read once and the list built after: a tenth of the final
// list's size for names of ten characters. The block is first made as large
// as the file, which the names cannot outgrow (each has its "[" and "]"
// there), so it is never copied; only the pages the names reach are touched.
// A file whose size says nothing (as those of /proc) has it doubled as it
// fills.
class Names {
 public:
  explicit Names(std::int64_t file_size)
      : reserve_(file_size > 0 && static_cast<std::uint64_t>(file_size) < SIZE_MAX / 2
                     ? static_cast<std::size_t>(file_size) + 1
                     : 4096) {}
  Names(const Names&) = delete;
  Names& operator=(const Names&) = delete;
  ~Names() { plat_free(bytes_); }
  bool add(const char* name, std::size_t length) {
    if (capacity_ - used_ < length + 2) {
      std::size_t grown = capacity_ == 0 ? reserve_ : capacity_ * 2;
      while (grown - used_ < length + 2) grown *= 2;
      auto* bigger = static_cast<char*>(plat_alloc(grown));
      if (bigger == nullptr) return false;
      plat_ask_for_large_pages(bigger, grown);
      if (used_ > 0) std::memcpy(bigger, bytes_, used_);
      plat_free(bytes_);
      bytes_ = bigger;
      capacity_ = grown;
    }
    bytes_[used_] = static_cast<char>(length);
    std::memcpy(bytes_ + used_ + 1, name, length);
    bytes_[used_ + 1 + length] = '\0';
    used_ += length + 2;
    ++count_;
    return true;
  }
  std::size_t count() const { return count_; }
  const char* bytes() const { return bytes_; }

 private:
  std::size_t reserve_;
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

  std::int64_t size = 0;
  if (plat_file_size(file.stream, &size) != 0) size = 0;
  Names names(size);
  result = pass(file.stream, &names);
  const std::size_t count = names.count();
  if (result != ZQ_OK || count == 0) return result;
  const std::size_t capacity = (count + kCapacityStep - 1) / kCapacityStep * kCapacityStep;
  auto** block = static_cast<char**>(
      plat_alloc((capacity + 1) * sizeof(char*) + capacity * ZQ_NAME_SIZE));
  if (block == nullptr) return ZQ_ERR_NO_MEMORY;
  plat_ask_for_large_pages(block, (capacity + 1) * sizeof(char*) + capacity * ZQ_NAME_SIZE);
  const char* name = names.bytes();
  for (std::size_t i = 0; i < count; ++i) {
    const auto length = static_cast<unsigned char>(*name);
    char* target = slot(block, capacity, i);
    std::memcpy(target, name + 1, length + 1u);
    block[i] = target;
    name += length + 2;
  }
  for (std::size_t i = count; i <= capacity; ++i) block[i] = nullptr;
  *list = block;
  return ZQ_OK;
}

extern "C" VRBSEC_API void zQt_Free(void* block) { plat_free(block); }
