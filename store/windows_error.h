// SPDX-License-Identifier: Apache-2.0
// The system's own text for a Windows error number, so a message names the
// cause as well as the object.
#pragma once
#include <string>

namespace qvhost {

// "Access is denied." for 5; "error N" when the system has no text for it.
std::string windows_error_text(unsigned long code);

}  // namespace qvhost
