// SPDX-License-Identifier: Apache-2.0
// Heap allocation for the module and the user-file library.
//
// Every allocation whose failure is a documented result ("no memory", 11) goes
// through here, so tests can make the n-th allocation fail and prove that each
// path reports it and releases what it already holds.
#pragma once
#include <cstddef>

// The caller owns a block plat_alloc hands out and gives it back with
// plat_free (never free(): one runtime allocates and releases it). Any thread
// may call; the injector below is atomic, and counts every thread's
// allocations.
void* plat_alloc(std::size_t size);  // malloc; null when refused
void plat_free(void* block);         // free; null is allowed

// A hint for a large block about to be filled a page at a time (a list of a
// million user names fills 88 MB, and taking it 4 KiB at a time costs more
// than reading the file): where the system offers large pages on request
// (Linux), the whole 2 MiB pages inside the block ask for them. The block
// stays its allocator's; nothing happens elsewhere, or for a block under
// 4 MiB. Any thread.
void plat_ask_for_large_pages(void* block, std::size_t size);

// Test hooks. Like the other plat_test_ and random_test_ hooks they are
// compiled into the shipped libraries, so the paths tests drive are the paths
// that ship, but they never leave them: every symbol is built with hidden
// visibility, the version scripts of the shared libraries (module/qvesm.map,
// userfile/vrbsec.map) make everything but their entry points local (nm lists
// the hooks as "t"), and the DLLs export only their named entry points. The
// export checks (tests/check_exports.cmake, run on both libraries on both
// systems) fail on any further exported name, a hook among them.
//
// plat_test_fail_alloc(n): the n-th allocation from now (1-based) fails, and every
// one after it succeeds again; 0 turns the injector off.
void plat_test_fail_alloc(long n);
// Allocations attempted since the last plat_test_fail_alloc call (refused ones included).
long plat_test_alloc_count();
