// SPDX-License-Identifier: Apache-2.0
#include "tests/passtoken/test_facility.h"

#include "module/state.h"

// Hands tests the module state's own facility by reference, not a copy.
PtFacility& test_pt() { return module_state().facility; }
