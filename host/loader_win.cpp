// SPDX-License-Identifier: Apache-2.0
#include "host/loader.h"
#include "host/loader_os.h"
#include "store/windows_error.h"

#include <windows.h>

#include <cstdio>

namespace qvhost {

namespace loader_os {

// A directory has attributes too, so true means only that the name exists, not that it can be
// loaded.
bool file_exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// LoadLibrary resolves a DLL's imports at once.
void* open(const std::string& path, std::string* why) {
  HMODULE library = LoadLibraryA(path.c_str());
  // The error code is read straight after the failed call, before another call can replace it.
  if (library == nullptr) *why = windows_error_text(GetLastError());
  return library;
}

void* symbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

// Pinned, the module stays loaded after FreeLibrary.
void pin(void*, void* address) {
  HMODULE pinned = nullptr;
  // FROM_ADDRESS makes the second argument an address inside the module instead of a name, so the
  // address of something within the library finds it.
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                     static_cast<LPCSTR>(address), &pinned);
}

void close(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

}  // namespace loader_os

std::string default_module_path() {
  char buffer[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  std::string dir = ".";
  // The call gives 0 on failure and the full buffer size when the path was cut; both leave dir at
  // ".", so the result is then ".\qvesm.dll".
  if (n > 0 && n < MAX_PATH) {
    std::string exe(buffer, n);
    const auto sep = exe.find_last_of("\\/");
    if (sep != std::string::npos) dir = exe.substr(0, sep);
  }
  return dir + "\\qvesm.dll";
}

}  // namespace qvhost
