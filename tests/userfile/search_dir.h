// SPDX-License-Identifier: Apache-2.0
// Points the library's bare-name search at a test's own folder, for the tests
// that link the static library.
#pragma once
#include <string>

#include "support.h"
#include "userfile/internal.h"

namespace uftest {

// The directory the bare-name search starts from, while the object lives.
// On Windows it goes through SystemRoot, as the system names its directory,
// so the tests there also prove that the variable is read. Elsewhere no
// variable moves the search, and the library's test hook stands in for the
// directory it was built with.
class SearchDir {
 public:
  SearchDir() = default;
  SearchDir(const SearchDir&) = delete;
  SearchDir& operator=(const SearchDir&) = delete;
  ~SearchDir() { uf_test_set_search_dir(nullptr); }
  void set(const std::string& dir) {
    dir_ = dir;
#ifdef _WIN32
    set_env("SystemRoot", dir_);
#else
    uf_test_set_search_dir(dir_.c_str());
#endif
  }

 private:
  EnvGuard root_{"SystemRoot"};
  EnvGuard windir_{"windir"};
  std::string dir_;
};

}  // namespace uftest
