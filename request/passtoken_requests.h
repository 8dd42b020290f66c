// SPDX-License-Identifier: Apache-2.0
// The steps of the request path that deal with passtokens. Each works on the
// request, on the call's local storage (user, group, message, status) and on
// the facility, and returns what it came to. None holds the facility lock
// across calls: the ticket check and the token building each TAKE it by
// themselves, so a ticket may change between the two.
#pragma once
#include "passtoken/facility/facility.h"
#include "request/request_local.h"

// Request kind 3: generate a passtoken for a signed-on user against the
// ticket in the request's data field. Codes and status as set here.
void req_generate_passtoken(void* request, RequestLocal& local, PtFacility& f);

// Request kind 4: release a passtoken text made by generation (the text is
// freed and the request no longer points at it).
void req_release_passtoken(void* request, RequestLocal& local, PtFacility& f);

// Flags 0x08 or 0x10: verify the user by the passtoken in the data field
// instead of a password. True when the user is verified (no codes set yet);
// false when the request ends (codes as set here).
bool req_verify_passtoken(void* request, RequestLocal& local, PtFacility& f);

// After a successful verification with flag 0x04 while passtokens are on:
// have the host build an ACEE for user and group and attach a ticket to it.
// The success codes stand whatever happens; a failure sets status and message.
void req_build_acee(void* request, RequestLocal& local, PtFacility& f);

// Whether a passtoken key is in force, installing first one that has waited
// since start for the host's lock (and telling the log, once).
bool req_key_in_force(PtFacility& f);
