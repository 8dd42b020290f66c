// SPDX-License-Identifier: Apache-2.0
#include "host/host.h"
#include "host/windows_error.h"

#include <windows.h>

#include <cstdio>

namespace qvhost {

std::unique_ptr<Module> Module::load(const std::string& path, std::string* error, LoadError* kind) {
  auto fail = [&](LoadError k, std::string why) -> std::unique_ptr<Module> {
    if (error != nullptr) *error = std::move(why);
    if (kind != nullptr) *kind = k;
    return nullptr;
  };
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES)
    return fail(LoadError::not_found, "no module file " + path);
  HMODULE library = LoadLibraryA(path.c_str());
  if (library == nullptr)
    return fail(LoadError::not_found,
                "cannot load module " + path + ": " + windows_error_text(GetLastError()));
  auto entry = reinterpret_cast<qv_entry_fn>(
      reinterpret_cast<void*>(GetProcAddress(library, QV_ENTRY_NAME)));
  if (entry == nullptr) {
    FreeLibrary(library);
    return fail(LoadError::no_export, "module " + path + " has no export \"" QV_ENTRY_NAME "\"");
  }
  const ModuleDescriptor* descriptor = entry();
  if (descriptor == nullptr || descriptor->slot[QV_DESC_LEVEL] != QV_DESCRIPTOR_LEVEL) {
    FreeLibrary(library);
    return fail(LoadError::bad_descriptor, "module " + path + " returned no descriptor of level 1");
  }
  // The module keeps its state for the life of the process and releases
  // nothing when terminated, so it stays loaded (pinned) after FreeLibrary.
  HMODULE pinned = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                     reinterpret_cast<LPCSTR>(reinterpret_cast<void*>(entry)), &pinned);
  if (kind != nullptr) *kind = LoadError::none;
  return std::unique_ptr<Module>(new Module(library, descriptor));
}

Module::~Module() {
  if (library_ != nullptr) FreeLibrary(static_cast<HMODULE>(library_));
}

std::string default_module_path() {
  char buffer[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  std::string dir = ".";
  if (n > 0 && n < MAX_PATH) {
    std::string exe(buffer, n);
    const auto sep = exe.find_last_of("\\/");
    if (sep != std::string::npos) dir = exe.substr(0, sep);
  }
  return dir + "\\qvesm.dll";
}

}  // namespace qvhost
