// SPDX-License-Identifier: Apache-2.0
// esm_request: slot 3 of the descriptor, the module's settings and facility
// handed to the request path.
#include "module/module.h"
#include "module/state.h"
#include "request/request.h"

extern "C" int esm_request(void* request) {
  ModuleState& state = module_state();
  req_serve(request, state.settings, state.facility);
  return 0;
}
