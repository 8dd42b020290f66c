// SPDX-License-Identifier: Apache-2.0
// Password change, one step of the request path.
#pragma once
#include "request/request_local.h"

// Changes the password to the request's new password. True when changed
// (codes 0/0/4); false when refused (codes 8/16/0 and the reason in the
// message buffer), which ends the request.
bool req_change_password(void* request, RequestLocal& local);
