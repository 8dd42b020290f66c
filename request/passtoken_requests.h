// SPDX-License-Identifier: Apache-2.0
// The branches of the request entry that deal with passtokens. Each works on
// the request and on the call's local storage (user, group, message, status).
#pragma once
#include "request/request_local.h"

// Request kind 3: generate a passtoken for a signed-on user against the
// ticket in the request's data field.
void req_generate_passtoken(void* request, RequestLocal& local);

// Request kind 4: release a passtoken text made by generation.
void req_release_passtoken(void* request, RequestLocal& local);

// Flags 0x08 or 0x10: verify the user by the passtoken in the data field
// instead of a password. True when the user is verified and the request goes
// on to the success path; false when the request ends (codes as set here).
bool req_verify_passtoken(void* request, RequestLocal& local);

// After a successful verification with flag 0x04 while passtokens are on:
// have the host build an ACEE for user and group and attach a ticket to it.
void req_build_acee(void* request, RequestLocal& local);
