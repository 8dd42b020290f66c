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

// One pass over the headers: counts them, and when block is given also
// copies them into it. ZQ_OK, ZQ_ERR_CONTENT for a "[" without "]" or a name
// of 80 or more characters, ZQ_ERR_IO.
int pass(std::FILE* stream, std::size_t* count, char** block, std::size_t capacity) {
  UfHeaderScan scan(stream);
  const char* piece = nullptr;
  std::size_t length = 0;
  std::int64_t offset = 0;
  std::size_t found = 0;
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
        if (block != nullptr) {
          if (found >= capacity) return ZQ_ERR_IO;  // the file changed under its lock
          char* target = slot(block, capacity, found);
          std::memcpy(target, piece + name_offset, name_length);
          target[name_length] = '\0';
          block[found] = target;
        }
        ++found;
        break;
    }
  }
  if (scan.failed()) return ZQ_ERR_IO;
  *count = found;
  return ZQ_OK;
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

  // Counted first and then copied into a block of the final size, so that
  // the list is never copied and memory holds it once.
  std::size_t count = 0;
  result = pass(file.stream, &count, nullptr, 0);
  if (result != ZQ_OK || count == 0) return result;
  const std::size_t capacity = (count + kCapacityStep - 1) / kCapacityStep * kCapacityStep;
  auto** block = static_cast<char**>(
      plat_alloc((capacity + 1) * sizeof(char*) + capacity * ZQ_NAME_SIZE));
  if (block == nullptr) return ZQ_ERR_NO_MEMORY;
  for (std::size_t i = 0; i <= capacity; ++i) block[i] = nullptr;
  std::rewind(file.stream);
  std::size_t copied = 0;
  result = pass(file.stream, &copied, block, capacity);
  if (result == ZQ_OK && copied != count) result = ZQ_ERR_IO;
  if (result != ZQ_OK) {
    plat_free(block);
    return result;
  }
  *list = block;
  return ZQ_OK;
}

extern "C" VRBSEC_API void zQt_Free(void* block) { plat_free(block); }
