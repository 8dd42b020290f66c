// SPDX-License-Identifier: Apache-2.0
#include "module/module.h"

#include <qvesm/version.h>

namespace {
// Static storage, so the pointer esm_version hands out stays valid after the call returns.
const char version_text[] = QVESM_VERSION_TEXT;
}

extern "C" int esm_version(const char** text, int* level) {
  if (text != nullptr) *text = version_text;
  if (level != nullptr) *level = 1;
  return 0;
}
