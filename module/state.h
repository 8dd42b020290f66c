// SPDX-License-Identifier: Apache-2.0
// The module's one instance of its state: its own settings (read by esm_init,
// then handed to every request as a const reference) and the passtoken
// facility. Written by esm_init only, before the host sends requests; read
// by every request thread afterwards (the facility's key slots under its lock).
#pragma once
#include "passtoken/facility/facility.h"
#include "request/request.h"

struct ModuleState {
  RequestSettings settings;
  PtFacility facility;
};

// The module-level instance, the only one there is.
ModuleState& module_state();
