// SPDX-License-Identifier: Apache-2.0
// esm_terminate: the host is done with the module. Key, prefix and shared
// blocks stay where they are: other processes of the host may still use the
// shared ones, and the process ends soon after.
#include "module/module.h"

extern "C" int esm_terminate(void) {
  module_log(QV_MSG_EXITING, QV_SEV_INFO, "QV ESM exiting");
  return 0;
}
