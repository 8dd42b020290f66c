// SPDX-License-Identifier: Apache-2.0
// Locking, rewriting and syncing an open stdio stream through its operating-
// system handle.
//
// The user file is rewritten in place under a lock on its first byte, held on
// the stream the caller opened. The lock belongs to that open file (a Windows
// handle, an open file description on Linux), so two streams of one process
// exclude each other just as two processes do. Every lock request waits until
// it is granted.
//
// The rewrite bypasses the stream's buffer and goes straight to the handle at
// explicit offsets, so a failure is seen at the call that failed and nothing is
// left buffered behind it for fclose to write later. Callers must not mix
// buffered writes on the same stream with these calls.
//
// Results are PLAT_DONE or PLAT_FAILED (platform/status.h). The stream stays
// the caller's: nothing here closes it or keeps it. Threads: the calls keep
// no state of their own (the test table aside), so any thread may call them;
// two threads must not work on one stream at once, as with any stdio stream.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/status.h"

// Waits for a shared (exclusive false) or exclusive lock on byte 0 of the
// stream's file. PLAT_DONE granted, PLAT_FAILED refused (nothing held).
int plat_file_lock(std::FILE* stream, bool exclusive);
// Releases the lock on byte 0. PLAT_DONE released, PLAT_FAILED failed.
int plat_file_unlock(std::FILE* stream);

// Size of the file on disk in bytes. PLAT_DONE and *size set, or PLAT_FAILED.
int plat_file_size(std::FILE* stream, std::int64_t* size);
// Reads exactly size bytes from the file at offset, as they are on disk.
// PLAT_DONE read, PLAT_FAILED on an error or when the file ends early.
int plat_file_read_raw(std::FILE* stream, std::int64_t offset, void* data, std::size_t size);
// Writes exactly size bytes at offset, unchanged. PLAT_DONE written,
// PLAT_FAILED on an error or a short write.
int plat_file_write_raw(std::FILE* stream, std::int64_t offset, const void* data,
                        std::size_t size);
// Writes text at offset with the line ends of the platform's text mode (a line
// feed becomes a carriage return and a line feed on Windows). Stores the offset
// after the last byte written in *end when end is not null. PLAT_DONE written,
// PLAT_FAILED on an error or a short write.
int plat_file_write_text(std::FILE* stream, std::int64_t offset, const char* text,
                         std::size_t size, std::int64_t* end);
// Cuts (or extends) the file to length bytes. PLAT_DONE done, PLAT_FAILED failed.
int plat_file_truncate(std::FILE* stream, std::int64_t length);
// Writes out the stream's buffer and then forces the file's data to the disk
// (fsync / FlushFileBuffers). PLAT_DONE done, PLAT_FAILED failed.
int plat_file_sync(std::FILE* stream);

// Test hook: the three calls whose failure a rewrite must survive. A test
// installs its own table to make a write come up short, a truncation or a sync
// fail, without a real full disk; its functions may call the real ones.
// Install it while no other thread uses these calls.
struct PlatFileOps {
  // Writes up to size bytes at offset; returns the count written (possibly
  // fewer than size) or PLAT_FAILED.
  long long (*write_at)(std::FILE* stream, std::int64_t offset, const void* data,
                        std::size_t size);
  int (*truncate)(std::FILE* stream, std::int64_t length);  // PLAT_DONE or PLAT_FAILED
  int (*sync)(std::FILE* stream);                            // PLAT_DONE or PLAT_FAILED
};
// The real operations of this platform.
const PlatFileOps& plat_real_file_ops();
// Installs a table (copied); null restores the real operations.
void plat_test_set_file_ops(const PlatFileOps* ops);
