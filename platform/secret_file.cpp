// SPDX-License-Identifier: Apache-2.0
#include "platform/secret_file.h"

#include "platform/secret_file_read.h"

#include <utility>

int plat_read_secret_file(const char* path, std::size_t max_size, WipedBlock* out,
                          std::size_t* length) {
  // Cleared before any check, so an early return cannot leave the bytes of a previous call in
  // *out.
  out->reset();
  *length = 0;
  if (path == nullptr || path[0] == '\0') return PLAT_SECRET_MISSING;
  return plat_secret_read_os(path, max_size, out, length);
}

int plat_secret_take(long long size, std::size_t max_size, PlatSecretReadFn read, void* file,
                     WipedBlock* out, std::size_t* length) {
  if (size <= 0) return PLAT_SECRET_EMPTY;
  // The limit itself is allowed: with max_size 4096, 4096 bytes pass and 4097 do not. Since size
  // is positive and within max_size here, the cast to size_t below loses nothing.
  if (static_cast<unsigned long long>(size) > max_size) return PLAT_SECRET_TOO_LARGE;

  const auto total = static_cast<std::size_t>(size);
  WipedBlock block;
  if (!block.allocate(total)) return PLAT_SECRET_NO_MEMORY;
  std::size_t used = 0;
  // One read may give less than asked: for 48 bytes, 32 and then 16 end the loop. Bytes added to
  // the file after its size was taken are not read. The bytes stay in the local block until the
  // end, so a read error leaves *out untouched.
  while (used < total) {
    std::size_t n = 0;
    if (!read(file, block.data() + used, total - used, &n)) return PLAT_SECRET_READ_ERROR;
    if (n == 0) break;  // shrank since its size was taken: what is there is the file
    used += n;
  }
  // Reached with nothing when the file was cut to zero length after its size was taken.
  if (used == 0) return PLAT_SECRET_EMPTY;
  *out = std::move(block);
  *length = used;
  return PLAT_SECRET_OK;
}

const char* plat_secret_text(int result) {
  switch (result) {
    case PLAT_SECRET_OK: return "read";
    case PLAT_SECRET_MISSING: return "no such file";
    case PLAT_SECRET_NOT_REGULAR: return "not a regular file";
    case PLAT_SECRET_UNREADABLE: return "cannot be opened for reading";
    case PLAT_SECRET_READ_ERROR: return "read error";
    case PLAT_SECRET_EMPTY: return "empty";
    case PLAT_SECRET_TOO_LARGE: return "too large";
    case PLAT_SECRET_NO_MEMORY: return "no memory";
    case PLAT_SECRET_UNPROTECTED: return "group or others may read, write or run it";
    case PLAT_SECRET_FOREIGN_OWNER: return "owned by another user";
    case PLAT_SECRET_UNSAFE_LINK: return "reached through a link that is not followed";
    default: return "unknown";
  }
}
