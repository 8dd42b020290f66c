// SPDX-License-Identifier: Apache-2.0
// The request path: one call serves one request of the host, straight
// through verify -> change -> ACEE -> ticket (request/esm_request.cpp). The
// module's entry (slot 3 of the descriptor, module/) calls it with the
// module's settings and its facility.
#pragma once
#include "passtoken/facility/facility.h"
#include "platform/account_codes.h"

// The settings a request reads: the module's own (module/ reads and owns
// them, once, at esm_init), handed to each request as a const reference.
struct RequestSettings {
  const char* default_domain = ".";  // the host's configuration text, not copied
  int logon_type = PLAT_LOGON_NETWORK;
  const char* pam_service = "qvesm";  // Linux: the PAM service of the account layer
};

// Serves one request. Outcomes go to the request's codes and fields and to
// the host's log (through f.services); nothing is returned. Any thread; the
// facility's own functions take its lock where they need it.
void req_serve(void* request, const RequestSettings& settings, PtFacility& f);
