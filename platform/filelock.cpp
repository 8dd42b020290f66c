// SPDX-License-Identifier: Apache-2.0
// The parts of the in-place rewrite that are the same on every OS: the
// replaceable write, truncate and sync operations, and the loops over them.
// Each OS source (filelock_posix.cpp, filelock_win.cpp) provides the real
// operations, the lock, the size and the raw read.
#include "platform/filelock.h"

#include "platform/os.h"

namespace {

// A table a test installed, used instead of the real operations while set.
bool replaced = false;
PlatFileOps test_ops{};

const PlatFileOps& ops() { return replaced ? test_ops : plat_real_file_ops(); }

int write_all(std::FILE* stream, std::int64_t offset, const char* data, std::size_t size) {
  const PlatFileOps& current = ops();
  while (size > 0) {
    long long n = current.write_at(stream, offset, data, size);
    if (n <= 0 || static_cast<unsigned long long>(n) > size) return -1;
    auto done = static_cast<std::size_t>(n);
    data += done;
    size -= done;
    offset += static_cast<std::int64_t>(done);
  }
  return 0;
}

}  // namespace

void plat_test_set_file_ops(const PlatFileOps* table) {
  if (table != nullptr) test_ops = *table;
  replaced = table != nullptr;
}

int plat_file_write_raw(std::FILE* stream, std::int64_t offset, const void* data,
                        std::size_t size) {
  if (data == nullptr && size > 0) return -1;
  return write_all(stream, offset, static_cast<const char*>(data), size);
}

int plat_file_write_text(std::FILE* stream, std::int64_t offset, const char* text,
                         std::size_t size, std::int64_t* end) {
  if (text == nullptr && size > 0) return -1;
  if (plat_file_text_crlf) {
    // Text mode on disk: every line feed is preceded by a carriage return.
    char out[8192];
    std::size_t used = 0;
    for (std::size_t i = 0; i < size; ++i) {
      if (used + 2 > sizeof out) {
        if (write_all(stream, offset, out, used) != 0) return -1;
        offset += static_cast<std::int64_t>(used);
        used = 0;
      }
      if (text[i] == '\n') out[used++] = '\r';
      out[used++] = text[i];
    }
    if (write_all(stream, offset, out, used) != 0) return -1;
    offset += static_cast<std::int64_t>(used);
  } else {
    if (write_all(stream, offset, text, size) != 0) return -1;
    offset += static_cast<std::int64_t>(size);
  }
  if (end != nullptr) *end = offset;
  return 0;
}

int plat_file_truncate(std::FILE* stream, std::int64_t length) {
  if (stream == nullptr || length < 0) return -1;
  return ops().truncate(stream, length);
}

int plat_file_sync(std::FILE* stream) {
  if (stream == nullptr) return -1;
  return ops().sync(stream);
}
