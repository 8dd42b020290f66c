// SPDX-License-Identifier: Apache-2.0
// The module's log lines go through the host's service 3 (request/log.h, the
// one log path), from the facility's copy of the host's vector.
#include "module/module.h"
#include "module/state.h"
#include "request/log.h"

void module_log(int number, int severity, const char* text) {
  req_log(module_state().facility.services, number, severity, text);
}
