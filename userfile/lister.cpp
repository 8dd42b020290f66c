#include <cstring>

#include "platform/alloc.h"
#include "userfile/internal.h"

namespace {

constexpr std::size_t kCapacityStep = 16;

// The list is one block: capacity + 1 pointers, then capacity slots of 80 bytes.
struct NameList {
  char** block = nullptr;
  std::size_t count = 0;
  std::size_t capacity = 0;

  static char* slot(char** block, std::size_t capacity, std::size_t index) {
    return reinterpret_cast<char*>(block + capacity + 1) + index * ZQ_NAME_SIZE;
  }

  // Moves the names into a new block of the given capacity. False, with the
  // list as it was, when there is no memory.
  bool move_to(std::size_t grown) {
    auto** bigger = static_cast<char**>(
        plat_alloc((grown + 1) * sizeof(char*) + grown * ZQ_NAME_SIZE));
    if (bigger == nullptr) return false;
    for (std::size_t i = 0; i <= grown; ++i) bigger[i] = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
      bigger[i] = slot(bigger, grown, i);
      std::memcpy(bigger[i], block[i], ZQ_NAME_SIZE);
    }
    plat_free(block);
    block = bigger;
    capacity = grown;
    return true;
  }

  // While the file is read the capacity doubles (16, 32, 64 ...), so that a
  // long file is not copied again every 16 names; finish() then hands out the
  // block of the documented size.
  bool add(const char* name, std::size_t length) {
    if (count == capacity && !move_to(capacity == 0 ? kCapacityStep : capacity * 2)) return false;
    char* target = slot(block, capacity, count);
    std::memcpy(target, name, length);
    target[length] = '\0';
    block[count++] = target;
    return true;
  }

  // The list's capacity is the smallest multiple of 16 that holds the names.
  bool finish() {
    const std::size_t wanted = (count + kCapacityStep - 1) / kCapacityStep * kCapacityStep;
    return wanted == capacity || move_to(wanted);
  }
};

}  // namespace

extern "C" VRBSEC_API int zQt_ListUsers(const char* path, char*** list) {
  if (list == nullptr) return ZQ_ERR_NULL_ARGUMENT;
  if (path != nullptr && (path[0] == '\0' || std::strlen(path) >= kPathLimit)) {
    return ZQ_ERR_BOUNDS;
  }
  *list = nullptr;
  if (path == nullptr) path = kDefaultUserFile;

  NameList names;
  int result = ZQ_OK;
  {
    LockedFile file;
    const int opened = uf_open(path, false, &file);
    if (opened != ZQ_OK) return opened;
    std::FILE* stream = file.stream;
    char line[kLineBuffer];
    while (result == ZQ_OK && std::fgets(line, sizeof line, stream) != nullptr) {
      const char* name = nullptr;
      std::size_t length = 0;
      switch (uf_line_header(line, &name, &length)) {
        case UfHeader::none:
          break;
        case UfHeader::unclosed:
          result = ZQ_ERR_CONTENT;
          break;
        case UfHeader::named:
          if (length >= ZQ_NAME_SIZE) {
            result = ZQ_ERR_CONTENT;
          } else if (!names.add(name, length)) {
            result = ZQ_ERR_NO_MEMORY;
          }
          break;
      }
    }
    if (result == ZQ_OK && std::ferror(stream)) result = ZQ_ERR_IO;
  }
  if (result == ZQ_OK && !names.finish()) result = ZQ_ERR_NO_MEMORY;

  if (result != ZQ_OK) {
    plat_free(names.block);
    return result;
  }
  *list = names.block;
  return ZQ_OK;
}
