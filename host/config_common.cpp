// What the configuration store says the same way on every OS, whichever
// reader looked at the file.
#include "host/store.h"

namespace qvhost {

bool ConfigStore::check(const std::string& path, std::string* error) {
  std::string why;
  int line = 0;
  const int rc = inspect(path, &why, &line);
  if (rc == 0) return true;
  if (error != nullptr) {
    if (rc == 2 && why.rfind("is not a regular file", 0) == 0)
      *error = "configuration file " + path + " " + why;
    else if (rc == 2)
      *error = "cannot read configuration file " + path + ": " + why;
    else
      *error = "configuration file " + path + " is not well formed (line " + std::to_string(line) + ")";
  }
  return false;
}

}  // namespace qvhost
