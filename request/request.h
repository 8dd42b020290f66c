// SPDX-License-Identifier: Apache-2.0
// The module's request entry, slot 3 of the descriptor.
#pragma once

// Always 0: outcomes go to the request's codes and fields and to the log.
extern "C" int esm_request(void* request);
