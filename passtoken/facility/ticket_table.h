// SPDX-License-Identifier: Apache-2.0
// The shared ticket table: a ticket ties a host-built ACEE to the passtoken
// facility, so that a later generation request can prove it comes from the
// same signed-on user. Slots live in the host's named shared memory
// (f.table, mapped by pt_init) and are seen by every process attached to the
// host; the layout is passtoken/tables/ticket_layout.h.
#pragma once
#include "passtoken/codes.h"
#include "passtoken/facility/facility.h"

#include <cstdint>

// Takes a slot for the ACEE and puts the slot's ticket block into the request's
// data field. PT_TICKET_CREATED; PT_TICKET_BAD_ARGUMENT null request or null
// ACEE; PT_TICKET_NO_TABLE the table was not mapped (pt_init did not run or
// failed; the data field is left as it was); PT_TICKET_NO_BLOCK the host gave
// no ticket block; PT_TICKET_NO_LOCK the host's lock could not be had (nothing
// changed). The block stays the host's. TAKES the facility lock.
int pt_create_ticket(PtFacility& f, void* request, const void* acee, std::int32_t delegation);

// 1 when the ticket block still belongs to its slot and to that ACEE; the slot's
// last use is then refreshed and its delegation value stored through delegation
// (when not null). 0 otherwise, also when the lock was refused. TAKES the
// facility lock.
int pt_check_ticket(PtFacility& f, const void* block, const void* acee, std::int32_t* delegation);
