#include "module/module.h"

namespace {
const char version_text[] = "QV ESM version 1.6.2";
}

extern "C" int esm_version(const char** text, int* level) {
  if (text != nullptr) *text = version_text;
  if (level != nullptr) *level = 1;
  return 0;
}
