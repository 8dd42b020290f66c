#include "host/prompt.h"
#include "platform/memory.h"

namespace qvhost::cli {

bool read_line(std::FILE* in, std::string* line) {
  line->clear();
  int c;
  bool any = false;
  while ((c = std::fgetc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    line->push_back(static_cast<char>(c));
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return any;
}

void wipe(std::string& secret) {
  plat_secure_zero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace qvhost::cli
