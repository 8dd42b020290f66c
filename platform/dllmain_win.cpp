// SPDX-License-Identifier: Apache-2.0
// Attach hook of the Windows module. The module keeps no per-thread state, so
// thread attach and detach notifications are only cost.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}
