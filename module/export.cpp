// SPDX-License-Identifier: Apache-2.0
// The shared library's one export. (The Windows attach hook lives with the
// platform layer, platform/dllmain_win.cpp.)
#include "module/module.h"

#ifdef _WIN32
#define QVESM_EXPORT __declspec(dllexport)
#else
#define QVESM_EXPORT __attribute__((visibility("default")))
#endif

extern "C" QVESM_EXPORT const ModuleDescriptor* qvesm(void) { return module_descriptor(); }
