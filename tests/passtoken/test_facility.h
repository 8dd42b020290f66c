// SPDX-License-Identifier: Apache-2.0
// The facility a test binary works on: a facility of the tests' own
// (tests/passtoken/test_facility.cpp) for the passtoken and request suites,
// the module's own (tests/module/module_facility.cpp) for suites that start
// the module through esm_init.
#pragma once
#include "passtoken/facility/facility.h"
#include "passtoken/config/key_source.h"

#include <cstdint>

PtFacility& test_pt();

// The facility as made, for a test's start.
inline void pt_test_reset() { pt_reset(test_pt()); }
// The used-token record pt_open_used_table asks for holds this many entries
// from now on (0 restores PT_USED_TABLE_ENTRIES).
inline void pt_test_set_used_entries(std::uint32_t entries) {
  test_pt().used_entries = entries != 0 ? entries : PT_USED_TABLE_ENTRIES;
}
