#include "module/module.h"
#include "request/settings.h"

#include <qvesm/version.h>

#include <cstring>

namespace {
const char version_text[] = QVESM_VERSION_TEXT;
}

void module_log(int number, int severity, const char* text) {
  auto log = service_fn<qv_log_fn>(g_settings.services, QV_SVC_LOG);
  if (log == nullptr) return;
  log(number, severity, text, static_cast<qv_word>(std::strlen(text)), 0);
}

extern "C" int esm_version(const char** text, int* level) {
  if (text != nullptr) *text = version_text;
  if (level != nullptr) *level = 1;
  return 0;
}

extern "C" int esm_terminate(void) {
  module_log(QV_MSG_EXITING, QV_SEV_INFO, "QV ESM exiting");
  return 0;
}
