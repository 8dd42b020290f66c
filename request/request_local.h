// SPDX-License-Identifier: Apache-2.0
// What one call of the request entry keeps in its own local storage. Nothing
// here outlives the call; the password texts are wiped before it returns.
#pragma once
#include "platform/accounts.h"

#include <cstddef>

inline constexpr std::size_t REQ_MESSAGE_SIZE = 120;
inline constexpr std::size_t REQ_TEXT_SIZE = 64;   // user, passwords, referenced domain
inline constexpr std::size_t REQ_GROUP_SIZE = 9;

struct RequestLocal {
  // The message and the domain start empty by their first byte alone; every
  // writer of either terminates what it writes. The texts the host fetches
  // start all zero, so that whatever the host leaves of a buffer is nothing.
  char message[REQ_MESSAGE_SIZE];  // logged at the end when not empty
  int status = 0;  // one of REQ_STATUS_* below
  char user[REQ_TEXT_SIZE] = {};
  char password[REQ_TEXT_SIZE] = {};
  char new_password[REQ_TEXT_SIZE] = {};
  char group[REQ_GROUP_SIZE] = {};
  char domain[REQ_TEXT_SIZE];  // the referenced domain; empty until a lookup names it
  AcctSession session;

  explicit RequestLocal(const char* account_service) : session(account_service) {
    message[0] = '\0';
    domain[0] = '\0';
  }
};

// Request statuses.
inline constexpr int REQ_STATUS_OK = 0;
inline constexpr int REQ_STATUS_NO_ACEE = 3;
inline constexpr int REQ_STATUS_UNSERVED = 5;  // also: a passtoken request with no key in force
// A passtoken could not be made: no memory, or its digest not computable.
inline constexpr int REQ_STATUS_TOKEN_BAD_GROUP = 6;
inline constexpr int REQ_STATUS_TOKEN_NO_MEMORY = 11;
inline constexpr int REQ_STATUS_TOKEN_NO_DIGEST = 20;
// A one-time passtoken was refused: presented again, the record is full, the
// token is older than the record, or its user holds his share of the record.
inline constexpr int REQ_STATUS_TOKEN_USED = 24;
inline constexpr int REQ_STATUS_TOKEN_RECORD_FULL = 32;
inline constexpr int REQ_STATUS_TOKEN_BEFORE_RECORD = 36;
inline constexpr int REQ_STATUS_TOKEN_SHARE_FULL = 40;
// A one-time passtoken was refused because the shared used-token store could
// not answer.
inline constexpr int REQ_STATUS_TOKEN_STORE_UNAVAILABLE = 48;

// Test hook: called at the very end of every req_serve call, after the log
// line and the wiping, with the call's local storage.
void req_test_set_exit_hook(void (*hook)(const RequestLocal& local));
