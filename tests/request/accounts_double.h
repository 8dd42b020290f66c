// SPDX-License-Identifier: Apache-2.0
// A scripted stand-in for the account layer: each call is answered from a
// table the test sets, and every call is recorded with its arguments.
#pragma once
#include <string>
#include <vector>

namespace acct_double {

enum class Op { logon, lookup, change };

struct Call {
  Op op;
  std::string service;   // the session's service
  std::string user;
  bool has_domain = false;
  std::string domain;
  std::string password;  // logon: the password; change: the old one
  std::string new_password;
  int logon_type = -1;
  int provider = -1;
};

// Results no test asked for, so an unexpected call shows as a failure.
inline constexpr int UNSCRIPTED = 99999;

// Forgets the script and the recorded calls.
void reset();
// The n-th logon call gets results[n]; calls past the end get UNSCRIPTED.
void script_logon(std::vector<int> results);
// Every lookup: result, and on 0 the domain it names.
void script_lookup(int result, std::string domain = {});
// Every password change gets result.
void script_change(int result);

const std::vector<Call>& calls();
std::vector<Call> calls_of(Op op);

}  // namespace acct_double
