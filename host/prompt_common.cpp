#include "host/prompt.h"

#include "platform/wiped.h"

namespace qvprompt {

SecretRead read_line(std::FILE* in, std::string& secret) {
  secret.clear();
  int c;
  bool any = false;
  while ((c = std::fgetc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    secret.push_back(static_cast<char>(c));
  }
  if (std::ferror(in) || !any) {
    plat_wipe(secret);
    return SecretRead::ended;
  }
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return SecretRead::ok;
}

}  // namespace qvprompt
