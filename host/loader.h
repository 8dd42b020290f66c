// SPDX-License-Identifier: Apache-2.0
// Loading a module file (dlopen / LoadLibraryA) or taking one linked into
// the program, and calling its entry points with a host's services.
//
// Ownership: a loaded module file stays mapped for the rest of the process
// (the module keeps its state for the process's life and releases nothing),
// so a Module only gives back its handle when it ends. Threads: init and
// terminate as the module's interface orders them (once, on one thread);
// request from several threads at once once init returned 0.
#pragma once
#include "host/host.h"
#include "host/request.h"

#include <qvesm/host_abi.h>

#include <memory>
#include <string>

namespace qvhost {

enum class LoadError { none, not_found, no_export, bad_descriptor };

class Module {
 public:
  // dlopen / LoadLibraryA the file and call its qvesm export.
  static std::unique_ptr<Module> load(const std::string& path, std::string* error,
                                      LoadError* kind = nullptr);
  // A module linked into the program; descriptor from its qvesm().
  static std::unique_ptr<Module> from_descriptor(const ModuleDescriptor* descriptor,
                                                 std::string* error);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const ModuleDescriptor* descriptor() const { return descriptor_; }
  // esm_init with the host's init block and services.
  int init(Host& host);
  int init(Host* instance, void* init_block, const ManagerServices* services);
  // esm_version; false when the module has no version entry.
  bool version(std::string* text, int* level);
  // esm_request; -1 when the module has no request entry.
  int request(Request& request);
  // esm_terminate; 0 when the module has no terminate entry.
  int terminate();

 private:
  Module(void* library, const ModuleDescriptor* descriptor);
  void* library_;
  const ModuleDescriptor* descriptor_;
};

// The module built beside the running program: libqvesm.so or qvesm.dll in
// the program's own directory.
std::string default_module_path();

}  // namespace qvhost
