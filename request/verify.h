// SPDX-License-Identifier: Apache-2.0
// Verification by the operating system, one step of the request path.
#pragma once
#include "request/request.h"
#include "request/request_local.h"

// What the verification came to, for the request path to go on with.
enum class OsVerdict {
  verified,     // a logon attempt succeeded; no codes set yet
  must_change,  // the password has expired and a new one came: change it now
  ended,        // refused (codes set), or an account the lookup cannot find (codes left)
};

// The two logon attempts and the mapping of a refusal to result codes.
OsVerdict req_verify_by_os(void* request, RequestLocal& local, const RequestSettings& settings);
