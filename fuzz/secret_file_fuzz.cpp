// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: the key-source reader on any file.
//
// Input: the first byte picks the file's mode (and whether Secret is given
// too), the rest is the file's content. The reader takes the file exactly when
// it is a protected regular file of 1..64 KiB, and then gives its bytes, all
// of them and nothing else; otherwise no key and a named cause.
#include "fuzz_check.h"
#include "passtoken/config/key_source.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const mode_t modes[] = {0600, 0400, 0640, 0644, 0700, 0604, 0200, 0000};
  const mode_t mode = modes[data[0] & 7];
  const bool with_secret = (data[0] & 8) != 0;
  const std::uint8_t* content = data + 1;
  const std::size_t length = size - 1;

  static const std::string path = "/tmp/qvesm-fuzz-key-" + std::to_string(getpid());
  std::remove(path.c_str());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(content, 1, length, f);
  std::fclose(f);
  chmod(path.c_str(), mode);

  PtKeySource source = pt_read_key_source(path.c_str(), with_secret ? "text key" : nullptr);
  FUZZ_CHECK(source.setting != nullptr && std::strcmp(source.setting, "SecretFile") == 0);
  FUZZ_CHECK(source.secret_ignored == with_secret);
  FUZZ_CHECK(pt_key_source_text(source.result) != nullptr);

  // Root reads a file whatever its owner bits say; the mode check is the
  // module's own and applies to everyone.
  const bool protected_mode = (mode & 0177) == 0;
  const bool readable = geteuid() == 0 || (mode & 0400) != 0;
  if (!protected_mode && readable) {
    FUZZ_CHECK(source.result == PT_KEY_SOURCE_UNPROTECTED);
  } else if (!readable) {
    FUZZ_CHECK(source.result == PT_KEY_SOURCE_UNREADABLE);
  } else if (length == 0) {
    FUZZ_CHECK(source.result == PT_KEY_SOURCE_EMPTY);
  } else if (length > PT_KEY_FILE_MAX) {
    FUZZ_CHECK(source.result == PT_KEY_SOURCE_TOO_LARGE);
  } else {
    FUZZ_CHECK(source.result == PT_KEY_SOURCE_OK);
  }
  if (source.result == PT_KEY_SOURCE_OK) {
    FUZZ_CHECK(source.length == length);
    FUZZ_CHECK(std::memcmp(source.key.data(), content, length) == 0);
  } else {
    FUZZ_CHECK(source.key.empty() && source.length == 0);
  }
  std::remove(path.c_str());
  return 0;
}
