// SPDX-License-Identifier: Apache-2.0
// Secrets in memory: wiping that the optimiser may not remove, and comparison
// whose time does not depend on where two buffers first differ.
#pragma once
#include <cstddef>

void plat_secure_zero(void* block, std::size_t size);
// True when the two buffers hold the same bytes; time depends only on size.
bool plat_ct_equal(const void* a, const void* b, std::size_t size);
