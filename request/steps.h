// SPDX-License-Identifier: Apache-2.0
// The steps of the request entry that live in files of their own.
#pragma once
#include "request/request_local.h"

// Verification by the operating system: the two logon attempts and the
// mapping of a refusal to result codes. Goes on to the success path itself.
void req_verify_by_os(void* request, RequestLocal& local);

// The common success path: codes 0/0/0, a password change when a new
// password came with the request, then the ACEE step.
void req_succeed(void* request, RequestLocal& local);

// Changes the password to the request's new password. True when changed
// (codes 0/0/4); false when refused (codes 8/16/0 and the reason in the
// message buffer), which ends the request.
bool req_change_password(void* request, RequestLocal& local);

// The ACEE step after a successful verification or change.
void req_after_success(void* request, RequestLocal& local);

// Whether a passtoken key is in force, installing first one that has waited
// since start for the host's lock (and telling the log, once).
bool req_key_in_force();
