// SPDX-License-Identifier: Apache-2.0
#include "sandbox.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace pam_sandbox {
namespace {

// Replaces a sandbox file by a fresh copy through a rename, so nss_wrapper,
// which re-reads a file whose identity changed, sees the new content.
void restore(const std::string& name) {
  const fs::path target = fs::path(dir()) / name;
  // Staged beside the target, so the rename stays within one directory and swaps in the whole file
  // at once.
  const fs::path staging = fs::path(dir()) / (name + ".restore");
  fs::copy_file(fs::path(QV_PAM_ACCOUNTS) / name, staging, fs::copy_options::overwrite_existing);
  fs::rename(staging, target);
}

// A file that cannot be opened yields no lines, so auth_count is 0 while auth.log does not exist.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

std::string dir() {
  const char* d = std::getenv("QVESM_PAM_SANDBOX");
  return d != nullptr ? d : "";
}

void reset() {
  // With an empty dir() the paths below would be relative, and files in the working directory
  // would be replaced or removed.
  if (dir().empty()) throw std::runtime_error("not inside scripts/pam-sandbox");
  restore("passdb");
  restore("group");
  fs::remove(fs::path(dir()) / "auth.log");
}

int auth_count(const std::string& user) {
  int n = 0;
  for (const std::string& line : lines_of(fs::path(dir()) / "auth.log"))
    if (line == user) ++n;
  return n;
}

std::string stored_password(const std::string& user) {
  for (const std::string& line : lines_of(fs::path(dir()) / "passdb")) {
    // Fields are split at the first two colons: in "alice:alice-secret:svc" they are at 5 and 18,
    // so the password is the 12 characters from 6. A line without a second colon is skipped.
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first != std::string::npos && second != std::string::npos &&
        line.compare(0, first, user) == 0 && first == user.size())
      return line.substr(first + 1, second - first - 1);
  }
  return {};
}

std::string write_file(const std::string& name, const std::string& text) {
  const fs::path path = fs::path(dir()) / name;
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the caller gets the path.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return path.string();
}

std::string short_host_name() {
  char name[256] = {};
  // The last byte stays zero, so even a cut-off name is terminated.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  std::string text(name);
  return text.substr(0, text.find('.'));
}

}  // namespace pam_sandbox
