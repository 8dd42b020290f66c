// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/path.h"
#include "platform/safefile.h"

namespace {

int real_remove(const char* path) { return DeleteFileA(path) ? 0 : -1; }
int real_sync_dir(const char*) { return 0; }

constexpr PlatPathOps real_ops{real_remove, real_sync_dir};
PlatPathOps current_ops = real_ops;

}  // namespace

PlatOpen plat_open_existing(const char* path, bool update, std::FILE** stream) {
  *stream = nullptr;
  const unsigned flags = update ? PLAT_PATH_UPDATE : PLAT_PATH_READ;
  PlatFileHandle file = -1;
  switch (plat_path_open(path, flags, 0, &file)) {
    case PlatPath::ok:
      *stream = plat_path_stream(file, flags);
      return *stream != nullptr ? PlatOpen::ok : PlatOpen::failed;
    case PlatPath::missing:
      return PlatOpen::missing;
    case PlatPath::not_regular:
      return PlatOpen::not_regular;
    case PlatPath::unsafe_link:
      return PlatOpen::unsafe_link;
    default:
      return PlatOpen::failed;
  }
}

int plat_create_private(const char* path, std::FILE** stream) {
  *stream = nullptr;
  const unsigned flags = PLAT_PATH_UPDATE | PLAT_PATH_CREATE | PLAT_PATH_EXCLUSIVE;
  PlatFileHandle file = -1;
  // Protected (nothing inherited from the folder): the user who makes it alone.
  switch (plat_path_open(path, flags, 0600, &file)) {
    case PlatPath::ok:
      *stream = plat_path_stream(file, flags);
      return *stream != nullptr ? 0 : -1;
    case PlatPath::exists:
      return 1;
    default:
      return -1;
  }
}

bool plat_same_owner_or_ours(std::FILE*, std::FILE*) { return true; }

PlatOwner plat_owner_of(const char*) { return {}; }
unsigned plat_effective_uid() { return 0; }

const PlatPathOps& plat_real_path_ops() { return real_ops; }
void plat_test_set_path_ops(const PlatPathOps* ops) { current_ops = ops ? *ops : real_ops; }
int plat_remove_file(const char* path) { return current_ops.remove(path); }
int plat_sync_parent_dir(const char* path) { return current_ops.sync_dir(path); }
