// SPDX-License-Identifier: Apache-2.0
#include "host/host.h"
#include "host/loader_os.h"

namespace qvhost {

std::unique_ptr<Module> Module::load(const std::string& path, std::string* error, LoadError* kind) {
  auto fail = [&](LoadError k, std::string why) -> std::unique_ptr<Module> {
    if (error != nullptr) *error = std::move(why);
    if (kind != nullptr) *kind = k;
    return nullptr;
  };
  if (!loader_os::file_exists(path)) return fail(LoadError::not_found, "no module file " + path);
  // Resolve everything now, so a module with a missing symbol fails here and
  // not in the middle of a request.
  std::string why;
  void* library = loader_os::open(path, &why);
  if (library == nullptr)
    return fail(LoadError::not_found, "cannot load module " + path + ": " + why);
  void* export_address = loader_os::symbol(library, QV_ENTRY_NAME);
  if (export_address == nullptr) {
    loader_os::close(library);
    return fail(LoadError::no_export, "module " + path + " has no export \"" QV_ENTRY_NAME "\"");
  }
  auto entry = reinterpret_cast<qv_entry_fn>(export_address);
  const ModuleDescriptor* descriptor = entry();
  if (descriptor == nullptr || descriptor->slot[QV_DESC_LEVEL] != QV_DESCRIPTOR_LEVEL) {
    loader_os::close(library);
    return fail(LoadError::bad_descriptor, "module " + path + " returned no descriptor of level 1");
  }
  // The module keeps what it set up (its key, its prefix, its view of the
  // ticket table) for the life of the process and releases nothing when
  // terminated, so it is never unmapped: unloading would only turn that state
  // into leaks.
  loader_os::pin(library, export_address);
  if (kind != nullptr) *kind = LoadError::none;
  return std::unique_ptr<Module>(new Module(library, descriptor));
}

Module::~Module() {
  if (library_ != nullptr) loader_os::close(library_);
}

}  // namespace qvhost
