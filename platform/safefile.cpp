// SPDX-License-Identifier: Apache-2.0
// Opening and creating the user file library's files, the same on every
// system: both go through the path rule (platform/path.h), whose sources
// hold what differs.
#include "platform/path.h"
#include "platform/safefile.h"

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

int plat_create_private(const char* path, std::FILE** stream, PlatPathSeen* seen) {
  *stream = nullptr;
  const unsigned flags = PLAT_PATH_UPDATE | PLAT_PATH_CREATE | PLAT_PATH_EXCLUSIVE;
  PlatFileHandle file = -1;
  // Mode 0600, cut by the umask and never widened; on Windows an access list
  // that lets only its owner in.
  switch (plat_path_open(path, flags, 0600, &file, seen)) {
    case PlatPath::ok:
      *stream = plat_path_stream(file, flags);
      return *stream != nullptr ? PLAT_CREATED : PLAT_FAILED;
    case PlatPath::exists:
      return PLAT_CREATE_EXISTS;
    default:
      return PLAT_FAILED;
  }
}
