// SPDX-License-Identifier: Apache-2.0
// Wiping on Windows: SecureZeroMemory writes through a volatile pointer, so
// the optimiser keeps it.
#include "platform/memory.h"

#include <windows.h>

void plat_secure_zero(void* block, std::size_t size) {
  if (block == nullptr || size == 0) return;
  SecureZeroMemory(block, size);
}
