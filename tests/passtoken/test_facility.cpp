// SPDX-License-Identifier: Apache-2.0
#include "tests/passtoken/test_facility.h"

// One facility for the whole binary, constructed on first use.
PtFacility& test_pt() {
  static PtFacility facility;
  return facility;
}
