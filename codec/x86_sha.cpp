// SPDX-License-Identifier: Apache-2.0
// The processor check for the SHA-extension variants; compiles to nothing on
// processors other than x86.
#include "codec/x86_sha.h"

#if QVESM_X86_SHA

#include "platform/cpu.h"

bool x86_cpu_has_sha_extensions() { return plat_cpu_has_sha_extensions(); }

#endif  // QVESM_X86_SHA
