// SPDX-License-Identifier: Apache-2.0
#include "platform/cpu.h"

#include <climits>  // any C library header: it tells which library this is

#if defined(__x86_64__) || defined(__i386__)
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
// The header's inline functions return the C type _Bool, which GCC's C++
// accepts and Clang's does not.
#if defined(__clang__)
#define _Bool bool
#endif
#include <sys/platform/x86.h>
#if defined(__clang__)
#undef _Bool
#endif
#define QVESM_LIBC_CPU_FEATURES 1
#else
#include <cpuid.h>
#define QVESM_LIBC_CPU_FEATURES 0
#endif
#endif

namespace {

bool ask_processor() {
#if !defined(__x86_64__) && !defined(__i386__)
  return false;
#elif QVESM_LIBC_CPU_FEATURES
  // The C library asked the processor when the process started and keeps
  // the answer, with what the system lets a program use.
  return CPU_FEATURE_ACTIVE(SHA) && CPU_FEATURE_ACTIVE(SSSE3) && CPU_FEATURE_ACTIVE(SSE4_1);
#else
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  const bool sha = (ebx & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
#endif
}

}  // namespace

// Asked once per process. In a virtual machine each cpuid instruction is a
// trip to the hypervisor (6.5 microseconds on the machine the benchmarks ran
// on), and a process that signs one user on and ends, as a PAM service's
// does, paid more for asking, once per digest and three instructions each
// time, than for the digests themselves.
bool plat_cpu_has_sha_extensions() {
  static const bool has = ask_processor();
  return has;
}
