// SPDX-License-Identifier: Apache-2.0
// The module's log lines go through the host's service 3, the one place the
// module speaks to the operator.
#include "module/module.h"
#include "request/settings.h"

#include <cstring>

void module_log(int number, int severity, const char* text) {
  auto log = service_fn<qv_log_fn>(g_settings.services, QV_SVC_LOG);
  if (log == nullptr) return;
  log(number, severity, text, static_cast<qv_word>(std::strlen(text)), 0);
}
