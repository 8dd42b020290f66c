// SPDX-License-Identifier: Apache-2.0
// What the processor offers the digests.
#pragma once

// True on an x86 processor with the SHA extensions, SSSE3 and SSE4.1, all of
// them usable by programs: what the SHA-extension digest variants need.
// False on other processors. Asked once per process; any thread may call.
bool plat_cpu_has_sha_extensions();
