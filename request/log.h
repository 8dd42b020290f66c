// SPDX-License-Identifier: Apache-2.0
// The one way a line reaches the host's log: service 3 of the facility's copy
// of the host's vector. Module start-up and requests alike write through it.
#pragma once
#include <qvesm/records.h>

// Logs text (its length counted here) with the host's message number and
// severity; nothing when the host offers no log service. Any thread.
void req_log(const ManagerServices& services, int number, int severity, const char* text);
