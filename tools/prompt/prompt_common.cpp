// SPDX-License-Identifier: Apache-2.0
#include "tools/prompt/prompt.h"

#include "platform/wiped.h"
#include <cstring>
#include <cstdlib>
#include <cstdio>
#include <cerrno>

namespace qvprompt {

SecretRead read_line(std::FILE* in, std::string& secret) {
  plat_wipe(secret);
  secret.reserve(SECRET_MAX + 1);
  bool any = false, too_long = false;
  for (;;) {
    char c = 0;
    const long n = read_raw(in, &c, 1);
    if (n < 0) {
      plat_wipe(secret);
      return SecretRead::ended;
    }
    if (n == 0) break;
    any = true;
    if (c == '\n') break;
    // One byte past SECRET_MAX is kept because the carriage return is dropped only after the loop:
    // 1023 characters plus "\r\n" store 1024 bytes and still pass. Later bytes are read but not
    // stored, so the stream ends up past the whole line.
    if (secret.size() < SECRET_MAX + 1) {
      secret.push_back(c);
    } else {
      too_long = true;
    }
  }
  // A lone line feed has set any, so an empty line returns ok with an empty secret.
  if (!any) return SecretRead::ended;
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  if (too_long || secret.size() > SECRET_MAX) {
    plat_wipe(secret);
    return SecretRead::too_long;
  }
  return SecretRead::ok;
}

namespace {
const char* stdout_program = "";
int stdout_failure_code = 1;

void check_stdout() {
  errno = 0;
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  // Taken before fclose can change errno; 0 here means the flush gave no cause, as when only an
  // earlier write failed.
  const int cause = errno;
  const bool closed = std::fclose(stdout) == 0;
  if (!failed && closed) return;
  const int error = cause != 0 ? cause : errno;
  std::fprintf(stderr, "%s: write error on standard output: %s\n", stdout_program,
               error != 0 ? std::strerror(error) : "the stream reports an error");
  // Already running inside exit, so the status can be replaced only by ending at once.
  std::_Exit(stdout_failure_code);
}
}  // namespace

void close_stdout_at_exit(const char* program, int code) {
  stdout_program = program;
  stdout_failure_code = code;
  std::atexit(check_stdout);
}

}  // namespace qvprompt
