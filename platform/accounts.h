// The operating system's account services, as the request code needs them:
// a logon, an account lookup that names the account's domain, and a password
// change.
//
// Every failure is reported as a Windows error number on every OS (1326 logon
// failure, 1907 password must change, 2245 password too short, ...), so the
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
#pragma once
#include <cstddef>

inline constexpr int LOGON32_PROVIDER_DEFAULT = 0;
inline constexpr int LOGON32_PROVIDER_WINNT50 = 3;

// Sizes the request's buffers have; texts longer than this are still served,
// the session only keeps copies of texts that fit.
inline constexpr std::size_t ACCT_TEXT_SIZE = 64;

struct AcctSession {
  // PAM service the Linux source starts its handle with; null means "qvesm".
  // Not used on Windows.
  const char* service = nullptr;

  // Everything below belongs to the platform source.
  void* handle = nullptr;          // the PAM handle while one is open
  int last_status = 0;             // the last result PAM gave on it, for pam_end
  bool logon_done = false;         // a logon ran on this handle ...
  int logon_result = 0;            // ... with this result ...
  bool expired = false;            // ... and it found the password expired
  char user[ACCT_TEXT_SIZE] = {};  // the user the handle was started for
  char password[ACCT_TEXT_SIZE] = {};  // the password that logon was made with
  // Answers the conversation gives, and how many it gave during one call.
  const char* first_answer = nullptr;
  const char* later_answer = nullptr;
  int answers_given = 0;

  explicit AcctSession(const char* service_name = nullptr) : service(service_name) {}
  ~AcctSession();
  AcctSession(const AcctSession&) = delete;
  AcctSession& operator=(const AcctSession&) = delete;
};

// Ends whatever the session holds and wipes its copies; the session may be
// used again afterwards. The destructor calls it.
void acct_session_close(AcctSession* session);

// Verifies user and password. domain may be null (no domain). logon_type is
// LOGON32_LOGON_NETWORK (3) or LOGON32_LOGON_INTERACTIVE (2); provider one of
// the LOGON32_PROVIDER_ values. 0 when the credentials were accepted (any
// token is released before returning), else a Windows error number, among
// them 1330 and 1907 for a password that has expired or must be changed.
int acct_logon(AcctSession* session, const char* user, const char* domain, const char* password,
               int logon_type, int provider);

// Looks the account up. 0 when it exists, with the name of its domain in
// domain (domain_size bytes, always NUL-terminated when domain_size > 0);
// else a Windows error number and domain left as it was.
int acct_lookup(AcctSession* session, const char* user, char* domain, std::size_t domain_size);

// Changes the password of user from old_password to new_password. domain may
// be null (the local account database). 0 when changed, else a Windows or
// network error number (1323 wrong old password, 2245 password does not meet
// the rules, ...).
int acct_change_password(AcctSession* session, const char* domain, const char* user,
                         const char* old_password, const char* new_password);
