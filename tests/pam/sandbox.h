// SPDX-License-Identifier: Apache-2.0
// The PAM sandbox a test program runs in (see scripts/pam-sandbox): where it
// is, and how to put its accounts back as they were before a test changed
// them.
#pragma once
#include <string>

namespace pam_sandbox {

// The sandbox directory; empty outside a sandbox.
std::string dir();

// Restores the password file and the groups from the sandbox's sources and
// forgets the counted authentications.
void reset();

// How many times the stack authenticated user since the last reset.
int auth_count(const std::string& user);

// The password pam_matrix holds for user; empty when the user has none.
std::string stored_password(const std::string& user);

// Writes text to a file in the sandbox and returns its path.
std::string write_file(const std::string& name, const std::string& text);

// The host's short name as the sandbox shows it (up to the first dot).
std::string short_host_name();

}  // namespace pam_sandbox
