// SPDX-License-Identifier: Apache-2.0
#include "request/log.h"

#include <cstring>

// Looks the log service up on each call and measures text with strlen, so text must be non-null
// and NUL-terminated.
void req_log(const ManagerServices& services, int number, int severity, const char* text) {
  const auto log = service_fn<qv_log_fn>(services, QV_SVC_LOG);
  if (log == nullptr) return;
  log(number, severity, text, static_cast<qv_word>(std::strlen(text)), 0);
}
