// SPDX-License-Identifier: Apache-2.0
// The passtoken facility's result codes, one set for the layer. The token
// codes are also the reason codes a refused verification reports (8/104/r),
// so their values are fixed.
#pragma once

// pt_take_services, pt_init, pt_open_used_table (passtoken/facility/facility.h).
inline constexpr int PT_INIT_OK = 0;
inline constexpr int PT_INIT_BAD_SERVICES = 2;  // services null or not level 1
inline constexpr int PT_INIT_NO_TABLE = 3;      // the ticket table was not available
// pt_open_used_table: the lock could not be had, or the block holds another
// layout (the shared block itself missing is PT_INIT_NO_TABLE).
inline constexpr int PT_INIT_NO_LOCK = 4;
inline constexpr int PT_INIT_BAD_RECORD = 5;

// pt_set_key, pt_set_previous_key.
inline constexpr int PT_KEY_OK = 0;
inline constexpr int PT_KEY_EMPTY = 1;      // null key or count 0
inline constexpr int PT_KEY_NO_MEMORY = 2;
inline constexpr int PT_KEY_NO_LOCK = 3;    // the host's lock could not be had

// pt_create_ticket (passtoken/facility/ticket_table.h; pt_check_ticket answers 1 or 0).
inline constexpr int PT_TICKET_CREATED = 0;
inline constexpr int PT_TICKET_BAD_ARGUMENT = 1;  // null request or null ACEE
inline constexpr int PT_TICKET_NO_TABLE = 2;      // the table was not mapped (pt_init did not run)
inline constexpr int PT_TICKET_NO_BLOCK = 3;      // the host gave no ticket block
inline constexpr int PT_TICKET_NO_LOCK = 4;       // the host's lock could not be had

// pt_create_token, pt_check_token(_detail), pt_record_used, pt_claim_used and
// pt_token_digest (passtoken/token/token.h, passtoken/facility/claim.h).
inline constexpr int PT_TOKEN_OK = 0;
inline constexpr int PT_TOKEN_BAD_ARGUMENT = 2;
inline constexpr int PT_DIGEST_NO_MEMORY = 3;   // pt_token_digest: no memory for the input
inline constexpr int PT_TOKEN_MALFORMED = 4;
inline constexpr int PT_TOKEN_BAD_GROUP = 6;    // pt_create_token: a group no token can carry
inline constexpr int PT_TOKEN_EXPIRED = 8;
inline constexpr int PT_TOKEN_NO_MEMORY = 11;   // pt_create_token
inline constexpr int PT_TOKEN_NO_LOCK = 12;     // the host's lock could not be had; no
                                                // token made or checked (reported as 20)
inline constexpr int PT_TOKEN_MISMATCH = 16;
inline constexpr int PT_TOKEN_NO_DIGEST = 20;
inline constexpr int PT_TOKEN_USED = 24;        // one-time use: verified before within its life
inline constexpr int PT_TOKEN_AHEAD = 28;       // stamped further ahead of now than MaxAhead
inline constexpr int PT_TOKEN_USED_FULL = 32;   // one-time use: the record holds no more live tokens
inline constexpr int PT_TOKEN_BEFORE_RECORD = 36;  // one-time use: made before the record was
                                                   // (it may have been used in one that is gone)
inline constexpr int PT_TOKEN_SHARE_FULL = 40;  // one-time use: the user holds his share of the
                                                // record
inline constexpr int PT_TOKEN_UNKNOWN_KEY = 44;  // version 2: its key id names no key held
inline constexpr int PT_TOKEN_STORE_UNAVAILABLE = 48;  // one-time use: the shared used-token
                                                       // store gave no answer to trust (down,
                                                       // slow, refusing, or not usable as set)
