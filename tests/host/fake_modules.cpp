// SPDX-License-Identifier: Apache-2.0
// Stand-ins for broken module files: one whose qvesm export hands out a
// descriptor of another level, and (built without QVHOST_FAKE_EXPORT) one
// without the export at all.
#include <qvesm/host_abi.h>

#if defined(_WIN32)
#define FAKE_EXPORT __declspec(dllexport)
#else
#define FAKE_EXPORT __attribute__((visibility("default")))
#endif

#ifdef QVHOST_FAKE_EXPORT
namespace {
const ModuleDescriptor level_two = {{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
}
extern "C" FAKE_EXPORT const ModuleDescriptor* qvesm(void) { return &level_two; }
#else
extern "C" FAKE_EXPORT int not_the_entry(void) { return 0; }
#endif
