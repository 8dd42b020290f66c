// SPDX-License-Identifier: Apache-2.0
#include "host/host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace qvhost {

std::unique_ptr<Module> Module::load(const std::string& path, std::string* error, LoadError* kind) {
  auto fail = [&](LoadError k, std::string why) -> std::unique_ptr<Module> {
    if (error != nullptr) *error = std::move(why);
    if (kind != nullptr) *kind = k;
    return nullptr;
  };
  if (access(path.c_str(), F_OK) != 0) return fail(LoadError::not_found, "no module file " + path);
  // Resolve everything now, so a module with a missing symbol fails here and
  // not in the middle of a request. The module keeps what it set up (its key,
  // its prefix, its view of the ticket table) for the life of the process and
  // releases nothing when terminated, so it is never unmapped: unloading would
  // only turn that state into leaks.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library == nullptr) {
    const char* why = dlerror();
    return fail(LoadError::not_found, "cannot load module " + path + ": " + (why ? why : "unknown error"));
  }
  auto entry = reinterpret_cast<qv_entry_fn>(dlsym(library, QV_ENTRY_NAME));
  if (entry == nullptr) {
    dlclose(library);
    return fail(LoadError::no_export, "module " + path + " has no export \"" QV_ENTRY_NAME "\"");
  }
  const ModuleDescriptor* descriptor = entry();
  if (descriptor == nullptr || descriptor->slot[QV_DESC_LEVEL] != QV_DESCRIPTOR_LEVEL) {
    dlclose(library);
    return fail(LoadError::bad_descriptor, "module " + path + " returned no descriptor of level 1");
  }
  if (kind != nullptr) *kind = LoadError::none;
  return std::unique_ptr<Module>(new Module(library, descriptor));
}

Module::~Module() {
  if (library_ != nullptr) dlclose(library_);
}

std::string default_module_path() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string dir = ".";
  if (n > 0) {
    std::string exe(buffer, static_cast<std::size_t>(n));
    const auto slash = exe.rfind('/');
    if (slash != std::string::npos) dir = exe.substr(0, slash);
  }
  return dir + "/libqvesm.so";
}

}  // namespace qvhost
