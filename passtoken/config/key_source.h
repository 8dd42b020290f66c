// SPDX-License-Identifier: Apache-2.0
// Where the passtoken key comes from: the SecretFile and Secret settings,
// turned into key bytes or into a named reason why there are none. Shared by
// every front end of the module (the host module, the PAM module), so each
// refuses the same mistakes in the same words.
#pragma once
#include "platform/wiped.h"

#include <cstddef>
#include <cstdint>

// A key file larger than this is not a key file.
inline constexpr std::size_t PT_KEY_FILE_MAX = 64 * 1024;

enum PtKeySourceResult : int {
  PT_KEY_SOURCE_OK = 0,
  PT_KEY_SOURCE_NONE = 1,             // neither setting given: no key configured
  PT_KEY_SOURCE_MISSING = 2,          // SecretFile: no such file
  PT_KEY_SOURCE_NOT_REGULAR = 3,      // SecretFile: a directory, FIFO or device
  PT_KEY_SOURCE_UNREADABLE = 4,       // SecretFile: cannot be opened for reading
  PT_KEY_SOURCE_READ_ERROR = 5,       // SecretFile: reading failed part-way
  PT_KEY_SOURCE_EMPTY = 6,            // the file or the text holds nothing
  PT_KEY_SOURCE_TOO_LARGE = 7,        // SecretFile: over PT_KEY_FILE_MAX bytes
  PT_KEY_SOURCE_NO_MEMORY = 8,
  PT_KEY_SOURCE_UNPROTECTED = 9,      // SecretFile: others may read or write it
  PT_KEY_SOURCE_FOREIGN_OWNER = 10,   // SecretFile: owned by another user
  PT_KEY_SOURCE_UNSAFE_LINK = 11,     // SecretFile: a link another user may have planted
};

struct PtKeySource {
  int result = PT_KEY_SOURCE_NONE;
  // The setting the key came from, or that failed: "SecretFile", "Secret", or
  // null when neither was given.
  const char* setting = nullptr;
  // Set when SecretFile was used and Secret was given too, so that the caller
  // can say that Secret was not taken.
  bool secret_ignored = false;
  WipedBlock key;          // the key bytes on PT_KEY_SOURCE_OK
  std::size_t length = 0;  // how many of them
};

// Reads the key. secret_file and secret are the settings' texts; null or empty
// means not given. SecretFile wins when given: if it gives no key, that is the
// result, and Secret is not tried (a key that silently changes with a broken
// file would split the modules that must share it). Secret's bytes are copied.
PtKeySource pt_read_key_source(const char* secret_file, const char* secret);

// A short lowercase text for a result, for log lines: "not a regular file".
const char* pt_key_source_text(int result);

// The key the build carries (QVESM_DEFAULT_KEY), 41 bytes, or none: a key
// source of its own, in force where no configured key replaces it.
// pt_builtin_key is null in a build without one.
const std::uint8_t* pt_builtin_key();
inline constexpr std::uint32_t PT_BUILTIN_KEY_LENGTH = 41;
// Whether k is the built-in key. Always false in a build without one, and for null.
bool pt_is_default_key(const std::uint8_t* k);
// Whether this build carries a built-in key.
bool pt_has_builtin_key();
// Test hook: acts as if the build carried this 41-byte built-in key (null: as
// if it carried none), for facilities reset from now on.
void pt_test_set_builtin_key(const std::uint8_t* key);
