// SPDX-License-Identifier: Apache-2.0
#include "host/loader.h"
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

int Module::init(Host& host) { return init(&host, host.init_block(), host.services()); }

int Module::init(Host* instance, void* init_block, const ManagerServices* services) {
  auto fn = reinterpret_cast<qv_esm_init_fn>(descriptor_->slot[QV_DESC_INIT]);
  if (fn == nullptr) return -1;
  return fn(instance, init_block, const_cast<ManagerServices*>(services));
}

bool Module::version(std::string* text, int* level) {
  auto fn = reinterpret_cast<qv_esm_version_fn>(descriptor_->slot[QV_DESC_VERSION]);
  if (fn == nullptr) return false;
  const char* t = nullptr;
  int l = 0;
  fn(&t, &l);
  if (text != nullptr) *text = t == nullptr ? "" : t;
  if (level != nullptr) *level = l;
  return true;
}

int Module::request(Request& request) {
  auto fn = reinterpret_cast<qv_esm_request_fn>(descriptor_->slot[QV_DESC_REQUEST]);
  if (fn == nullptr) return -1;
  return fn(request.block());
}

int Module::terminate() {
  auto fn = reinterpret_cast<qv_esm_terminate_fn>(descriptor_->slot[QV_DESC_TERMINATE]);
  return fn == nullptr ? 0 : fn();
}

std::unique_ptr<Module> Module::from_descriptor(const ModuleDescriptor* descriptor,
                                                std::string* error) {
  if (descriptor == nullptr || descriptor->slot[QV_DESC_LEVEL] != QV_DESCRIPTOR_LEVEL) {
    if (error != nullptr) *error = "the module's descriptor is missing or not of level 1";
    return nullptr;
  }
  return std::unique_ptr<Module>(new Module(nullptr, descriptor));
}

Module::Module(void* library, const ModuleDescriptor* descriptor)
    : library_(library), descriptor_(descriptor) {}

Module::~Module() {
  if (library_ != nullptr) loader_os::close(library_);
}

}  // namespace qvhost
