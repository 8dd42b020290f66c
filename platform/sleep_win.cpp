// SPDX-License-Identifier: Apache-2.0
// A pause on Windows.
#include "platform/os.h"

#include <windows.h>

void plat_os_sleep_ms(unsigned ms) { Sleep(ms); }
