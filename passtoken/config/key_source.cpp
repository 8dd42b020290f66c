// SPDX-License-Identifier: Apache-2.0
#include "passtoken/config/key_source.h"

#include "passtoken/default_key.h"  // generated at configure time from QVESM_DEFAULT_KEY
#include "platform/secret_file.h"

#include <cstring>
#include <utility>

namespace {

// Turns the key settings into owned key bytes or a named reason why there are none, and holds the
// pointer to the build's own key. A given path goes through the platform's secret-file reader,
// whose result is translated here, an unlisted one becoming a read error; otherwise the secret
// text is copied. The built-in key is no fallback inside pt_read_key_source: a caller sees
// PT_KEY_SOURCE_NONE and asks for it separately.
int from_platform(int result) {
  switch (result) {
    case PLAT_SECRET_OK: return PT_KEY_SOURCE_OK;
    case PLAT_SECRET_MISSING: return PT_KEY_SOURCE_MISSING;
    case PLAT_SECRET_NOT_REGULAR: return PT_KEY_SOURCE_NOT_REGULAR;
    case PLAT_SECRET_UNREADABLE: return PT_KEY_SOURCE_UNREADABLE;
    case PLAT_SECRET_EMPTY: return PT_KEY_SOURCE_EMPTY;
    case PLAT_SECRET_TOO_LARGE: return PT_KEY_SOURCE_TOO_LARGE;
    case PLAT_SECRET_NO_MEMORY: return PT_KEY_SOURCE_NO_MEMORY;
    case PLAT_SECRET_UNPROTECTED: return PT_KEY_SOURCE_UNPROTECTED;
    case PLAT_SECRET_FOREIGN_OWNER: return PT_KEY_SOURCE_FOREIGN_OWNER;
    case PLAT_SECRET_UNSAFE_LINK: return PT_KEY_SOURCE_UNSAFE_LINK;
    default: return PT_KEY_SOURCE_READ_ERROR;
  }
}

bool given(const char* text) { return text != nullptr && text[0] != '\0'; }

// The build's key; a test may stand another in (pt_test_set_builtin_key).
#if QVESM_HAS_DEFAULT_KEY
const std::uint8_t* builtin_key = QVESM_DEFAULT_KEY_BYTES;
#else
const std::uint8_t* builtin_key = nullptr;
#endif

}  // namespace

PtKeySource pt_read_key_source(const char* secret_file, const char* secret) {
  PtKeySource source;
  if (given(secret_file)) {
    source.setting = "SecretFile";
    // Tests for null only, so an empty Secret beside a file is reported as ignored too.
    source.secret_ignored = secret != nullptr;
    source.result = from_platform(
        plat_read_secret_file(secret_file, PT_KEY_FILE_MAX, &source.key, &source.length));
    return source;
  }
  // An empty Secret passes this test and ends as PT_KEY_SOURCE_EMPTY, which pt_read_settings
  // refuses; as NONE it would leave the built-in key in force.
  if (secret == nullptr) return source;  // PT_KEY_SOURCE_NONE

  source.setting = "Secret";
  const std::size_t length = std::strlen(secret);
  if (length == 0) {
    source.result = PT_KEY_SOURCE_EMPTY;
    return source;
  }
  if (!source.key.allocate(length)) {
    source.result = PT_KEY_SOURCE_NO_MEMORY;
    return source;
  }
  // The terminating zero is left out: "abc" gives a key of 3 bytes.
  std::memcpy(source.key.data(), secret, length);
  source.length = length;
  source.result = PT_KEY_SOURCE_OK;
  return source;
}

const char* pt_key_source_text(int result) {
  switch (result) {
    case PT_KEY_SOURCE_OK: return "key read";
    case PT_KEY_SOURCE_NONE: return "no key configured";
    case PT_KEY_SOURCE_MISSING: return "no such file";
    case PT_KEY_SOURCE_NOT_REGULAR: return "not a regular file";
    case PT_KEY_SOURCE_UNREADABLE: return "cannot be opened for reading";
    case PT_KEY_SOURCE_READ_ERROR: return "read error";
    case PT_KEY_SOURCE_EMPTY: return "empty";
    // Repeats the value of PT_KEY_FILE_MAX, so the two change together.
    case PT_KEY_SOURCE_TOO_LARGE: return "larger than 64 KiB";
    case PT_KEY_SOURCE_NO_MEMORY: return "no memory";
    case PT_KEY_SOURCE_UNPROTECTED: return "group or others may access it (mode must be 0600 or 0400)";
    case PT_KEY_SOURCE_FOREIGN_OWNER: return "owned by another user";
    case PT_KEY_SOURCE_UNSAFE_LINK:
      return "reached through a link of another user in a directory others may write, not followed";
    default: return "unknown";
  }
}

const std::uint8_t* pt_builtin_key() { return builtin_key; }
// Compares addresses, not bytes: a copy of the built-in key does not match. The null test keeps a
// null k from matching when the build has no key.
bool pt_is_default_key(const std::uint8_t* k) { return k != nullptr && k == builtin_key; }
bool pt_has_builtin_key() { return builtin_key != nullptr; }
// Keeps the pointer without copying, so the bytes must outlive its use.
void pt_test_set_builtin_key(const std::uint8_t* key) { builtin_key = key; }
