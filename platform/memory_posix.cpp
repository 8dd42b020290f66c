// SPDX-License-Identifier: Apache-2.0
// Wiping on POSIX systems: explicit_bzero is a call the optimiser must keep.
#include "platform/memory.h"

#include <string.h>

void plat_secure_zero(void* block, std::size_t size) {
  if (block == nullptr || size == 0) return;
  explicit_bzero(block, size);
}
