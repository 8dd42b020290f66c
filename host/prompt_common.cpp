// SPDX-License-Identifier: Apache-2.0
#include "host/prompt.h"

#include "platform/wiped.h"

namespace qvprompt {

SecretRead read_line(std::FILE* in, std::string& secret) {
  plat_wipe(secret);
  // Reserved up front so that the string never grows while reading, which would leave unwiped
  // copies behind. The extra byte is for a '\r' after a secret of full length.
  secret.reserve(SECRET_MAX + 1);
  bool any = false, too_long = false;
  for (;;) {
    char c = 0;
    const long n = read_raw(in, &c, 1);
    if (n < 0) {
      plat_wipe(secret);
      return SecretRead::ended;
    }
    if (n == 0) break;
    any = true;
    if (c == '\n') break;
    if (secret.size() < SECRET_MAX + 1) {
      secret.push_back(c);
    } else {
      // Reading goes on to the line end, so the next call starts at the next line.
      too_long = true;
    }
  }
  if (!any) return SecretRead::ended;
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  if (too_long || secret.size() > SECRET_MAX) {
    plat_wipe(secret);
    return SecretRead::too_long;
  }
  return SecretRead::ok;
}

}  // namespace qvprompt
