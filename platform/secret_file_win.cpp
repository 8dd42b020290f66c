// SPDX-License-Identifier: Apache-2.0
#include "platform/secret_file.h"
#include "platform/secret_file_read.h"

#include <windows.h>

namespace {

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

int missing_or_unreadable(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return PLAT_SECRET_MISSING;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return PLAT_SECRET_NO_MEMORY;
    default:
      return PLAT_SECRET_UNREADABLE;
  }
}

bool read_some(void* file, unsigned char* to, std::size_t want, std::size_t* got) {
  DWORD n = 0;
  if (!ReadFile(*static_cast<HANDLE*>(file), to, static_cast<DWORD>(want), &n, nullptr))
    return false;
  *got = n;
  return true;
}

}  // namespace

int plat_secret_read_os(const char* path, std::size_t max_size, WipedBlock* out,
                        std::size_t* length) {
  // A directory cannot be opened as a file at all; ask first, so that it is
  // reported as what it is and not as unreadable.
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return missing_or_unreadable(GetLastError());
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
    return PLAT_SECRET_NOT_REGULAR;

  const Handle file(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return missing_or_unreadable(GetLastError());
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return PLAT_SECRET_NOT_REGULAR;

  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return PLAT_SECRET_READ_ERROR;
  HANDLE handle = file.get();
  return plat_secret_take(static_cast<long long>(size.QuadPart), max_size, read_some, &handle, out,
                          length);
}
