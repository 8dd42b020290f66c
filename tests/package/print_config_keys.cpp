// SPDX-License-Identifier: Apache-2.0
// Prints the module's table of configuration names, one "Section Key" a line,
// so that the manual page's check reads the names the readers use rather than
// a list of its own.
#include <qvesm/config_keys.h>

#include <cstdio>

int main() {
  for (const qv_config::Key& key : qv_config::keys) {
    if (std::printf("%s %s\n", key.section, key.name) < 0) return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
