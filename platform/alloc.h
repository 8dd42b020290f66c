// Heap allocation for the module and the user-file library.
//
// Every allocation whose failure is a documented result ("no memory", 11) goes
// through here, so tests can make the n-th allocation fail and prove that each
// path reports it and releases what it already holds.
#pragma once
#include <cstddef>

void* plat_alloc(std::size_t size);                  // malloc; null when refused
void* plat_realloc(void* block, std::size_t size);   // realloc; null when refused, block kept
void plat_free(void* block);                         // free; null is allowed

// Test hooks, never exported from a shared library.
// plat_test_fail_alloc(n): the n-th allocation from now (1-based) fails, and every
// one after it succeeds again; 0 turns the injector off.
void plat_test_fail_alloc(long n);
// Allocations attempted since the last plat_test_fail_alloc call (refused ones included).
long plat_test_alloc_count();
