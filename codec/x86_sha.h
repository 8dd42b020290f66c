// SPDX-License-Identifier: Apache-2.0
// Internal to the codec: what the SHA-1 and SHA-256 variants built on the x86
// SHA extensions share. They are built wherever the compiler can target x86 (32
// or 64 bit) with function-level target attributes; the rest of the code stays
// at the baseline instruction set, and a variant runs only when cpuid says so.
#pragma once

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define QVESM_X86_SHA 1
#else
#define QVESM_X86_SHA 0
#endif

// The SHA-extension variant `fn` where it is built, else null.
#if QVESM_X86_SHA
#define QVESM_X86_SHA_OR_NULL(fn) fn
#else
#define QVESM_X86_SHA_OR_NULL(fn) nullptr
#endif

#if QVESM_X86_SHA

// Marks a function that may use the SHA instructions and SSE4.1.
#define QVESM_SHANI_TARGET __attribute__((target("sha,sse4.1")))

// 32-bit Windows promises only 4-byte stack alignment, and with eight vector
// registers the compiler spills, possibly as a memory operand of a SHA
// instruction, which (outside AMD's misaligned-SSE mode) must be 16-byte
// aligned. Each variant's entry point therefore realigns its own stack.
#if defined(__i386__)
#define QVESM_SHANI_ENTRY QVESM_SHANI_TARGET __attribute__((force_align_arg_pointer))
#else
#define QVESM_SHANI_ENTRY QVESM_SHANI_TARGET
#endif

// True when the processor has the SHA extensions, SSSE3 and SSE4.1 (cpuid):
// what both variants need.
bool x86_cpu_has_sha_extensions();

#endif  // QVESM_X86_SHA
