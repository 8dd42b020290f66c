// SPDX-License-Identifier: Apache-2.0
// Preloaded into qvhost by the tests: the system log's entry points write
// each line to the file QVESM_SYSLOG_FILE names, as "FACILITY PRIORITY text"
// (the facility openlog chose, or the one in the priority), instead of to
// the system's logger, so a test reads exactly what qvhost sent there.
// This file stands in for C library calls; the fortified inline wrappers of
// those calls would clash with the definitions here.
#undef _FORTIFY_SOURCE
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <syslog.h>

namespace {

int facility = LOG_USER;

void put(int priority, const char* format, va_list args) {
  const char* path = std::getenv("QVESM_SYSLOG_FILE");
  if (path == nullptr) return;
  std::FILE* out = std::fopen(path, "a");
  if (out == nullptr) return;
  const int chosen = (priority & LOG_FACMASK) != 0 ? (priority & LOG_FACMASK) : facility;
  std::fprintf(out, "%d %d ", chosen >> 3, priority & LOG_PRIMASK);
  std::vfprintf(out, format, args);
  std::fputc('\n', out);
  std::fclose(out);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void openlog(const char*, int, int chosen) {
  if (chosen != 0) facility = chosen;
}

__attribute__((visibility("default"))) void closelog() {}

__attribute__((visibility("default"))) void vsyslog(int priority, const char* format,
                                                    va_list args) {
  put(priority, format, args);
}

__attribute__((visibility("default"))) void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  put(priority, format, args);
  va_end(args);
}

// What syslog becomes in a program built with _FORTIFY_SOURCE.
__attribute__((visibility("default"))) void __syslog_chk(int priority, int, const char* format,
                                                         ...) {
  va_list args;
  va_start(args, format);
  put(priority, format, args);
  va_end(args);
}

__attribute__((visibility("default"))) void __vsyslog_chk(int priority, int, const char* format,
                                                          va_list args) {
  put(priority, format, args);
}

}  // extern "C"
