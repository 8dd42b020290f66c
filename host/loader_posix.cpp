// SPDX-License-Identifier: Apache-2.0
#include "host/loader.h"
#include "host/loader_os.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace qvhost {

namespace loader_os {

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void* open(const std::string& path, std::string* why) {
  // RTLD_NODELETE pins it from the start: a later dlclose leaves it mapped.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library == nullptr) {
    const char* text = dlerror();
    *why = text != nullptr ? text : "unknown error";
  }
  return library;
}

void* symbol(void* library, const char* name) { return dlsym(library, name); }

void pin(void*, void*) {}

void close(void* library) { dlclose(library); }

}  // namespace loader_os

std::string default_module_path() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string dir = ".";
  if (n > 0) {
    std::string exe(buffer, static_cast<std::size_t>(n));
    const auto slash = exe.rfind('/');
    if (slash != std::string::npos) dir = exe.substr(0, slash);
  }
  // Beside qvhost in a build tree; else where an install put the module.
  const std::string beside = dir + "/libqvesm.so";
  const std::string installed = dir + "/" QVHOST_MODULE_FROM_BINDIR "/libqvesm.so";
  if (access(beside.c_str(), F_OK) != 0 && access(installed.c_str(), F_OK) == 0) return installed;
  return beside;
}

}  // namespace qvhost
