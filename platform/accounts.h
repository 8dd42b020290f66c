// SPDX-License-Identifier: Apache-2.0
// The operating system's account services, as the request code needs them:
// a logon, an account lookup that names the account's domain, and a password
// change.
//
// Every failure is reported as a Windows error number on every OS (the
// PLAT_ERR_ and PLAT_NERR_ names of platform/account_codes.h), so the
// request code maps one set of numbers to its result codes wherever it runs.
// The Linux source is PAM; docs/platforms.md lists how PAM results become
// these numbers.
//
// All three operations work inside an AcctSession that the request keeps in
// its own local storage for the length of one request. On Linux it holds one
// PAM handle across both logon attempts and the password change, so that an
// expired password is changed on the handle that found it expired and a
// lockout module sees one failed sign-on once, not twice. The session owns no
// heap memory of the caller; closing it (or its destructor) ends the PAM
// handle and wipes the password copy it keeps.
//
// Threads: the calls share no state of their own and take no lock, so
// requests on several threads may each use their own session at once; one
// session belongs to one thread at a time. What the system's account source
// serialises (a PAM module's own files, the Windows logon service) it
// serialises itself.
#pragma once
#include <cstddef>

#include "platform/account_codes.h"

// Sizes the request's buffers have; texts longer than this are still served,
// the session only keeps copies of texts that fit.
inline constexpr std::size_t ACCT_TEXT_SIZE = 64;

// Room for what an account source keeps for one session.
inline constexpr std::size_t ACCT_SESSION_STORAGE = 256;

struct AcctSession {
  // PAM service the Linux source starts its handle with; null means "qvesm".
  // Not used on Windows.
  const char* service = nullptr;

  // Whether an account source has laid its state over the bytes below. Until
  // it has, they are not even cleared: most requests (passtokens) never reach
  // the account services, and clearing and wiping the storage on each of them
  // would cost more than the rest of their entry does.
  bool started = false;

  // The account source's own state, laid over these bytes by that source
  // alone through acct_session_storage (it checks at compile time that its
  // state fits and needs no constructor). No other code reads them.
  alignas(void*) unsigned char opaque[ACCT_SESSION_STORAGE];

  explicit AcctSession(const char* service_name = nullptr) : service(service_name) {}
  ~AcctSession();
  AcctSession(const AcctSession&) = delete;
  AcctSession& operator=(const AcctSession&) = delete;
};

// For an account source: the session's storage, all zero (a fresh state)
// the first time it is asked for.
inline unsigned char* acct_session_storage(AcctSession* session) {
  if (!session->started) {
    for (unsigned char& byte : session->opaque) byte = 0;
    session->started = true;
  }
  return session->opaque;
}

// Ends whatever the session holds and wipes its copies; the session may be
// used again afterwards. The destructor calls it.
void acct_session_close(AcctSession* session);

// Verifies user and password. domain may be null (no domain). logon_type is
// PLAT_LOGON_NETWORK or PLAT_LOGON_INTERACTIVE; provider one of the
// PLAT_LOGON_PROVIDER_ values. PLAT_ERR_NONE when the credentials were
// accepted (any token is released before returning), else a Windows error
// number, among
// them PLAT_ERR_PASSWORD_EXPIRED and PLAT_ERR_PASSWORD_MUST_CHANGE for a
// password that has expired or must be changed.
int acct_logon(AcctSession* session, const char* user, const char* domain, const char* password,
               int logon_type, int provider);

// Looks the account up. PLAT_ERR_NONE when it exists, with the name of its domain in
// domain (domain_size bytes, always NUL-terminated when domain_size > 0);
// else a Windows error number and domain left as it was.
int acct_lookup(AcctSession* session, const char* user, char* domain, std::size_t domain_size);

// Changes the password of user from old_password to new_password. domain may
// be null (the local account database). PLAT_ERR_NONE when changed, else a Windows or
// network error number (PLAT_ERR_WRONG_PASSWORD, PLAT_NERR_PASSWORD_TOO_SHORT
// for a password that does not meet the rules, PLAT_ERR_INTERNAL_ERROR or
// PLAT_ERR_NOT_ENOUGH_MEMORY when the system itself failed, ...).
int acct_change_password(AcctSession* session, const char* domain, const char* user,
                         const char* old_password, const char* new_password);
