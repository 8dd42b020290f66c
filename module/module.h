// SPDX-License-Identifier: Apache-2.0
// The module's entry points, as the descriptor hands them to the host.
#pragma once
#include <qvesm/host_abi.h>

extern "C" {
// QV_INIT_OK; QV_INIT_BAD_SERVICES services null or not level 1;
// QV_INIT_NO_RESOURCE storage or shared memory not available;
// QV_INIT_BAD_LOGON_TYPE the configured logon type is not recognised.
// instance is unused. Writes the module's state (module/state.h): called
// once, before the host sends requests, never beside one.
int esm_init(void* instance, void* init_block, void* services);
// 0; *text = "QV ESM version " and the release number (static), *level = 1.
int esm_version(const char** text, int* level);
// Always 0: outcomes go to the request's codes and fields and to the log.
// Any number of host threads at once (request/request.h).
int esm_request(void* request);
// 0; logs "QV ESM exiting". Releases nothing: key, prefix and shared blocks stay.
int esm_terminate(void);
}

// The static 12-slot table that the qvesm export returns.
const ModuleDescriptor* module_descriptor();

// Logs through the facility's copy of service 3 (request/log.h); nothing
// when the host has none. Any thread.
void module_log(int number, int severity, const char* text);
