// SPDX-License-Identifier: Apache-2.0
// The processor check for the SHA-extension variants; compiles to nothing on
// processors other than x86.
#include "codec/x86_sha.h"

#if QVESM_X86_SHA

#include <cpuid.h>

bool x86_cpu_has_sha_extensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  const bool sha = (ebx & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}

#endif  // QVESM_X86_SHA
