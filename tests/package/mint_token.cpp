// SPDX-License-Identifier: Apache-2.0
// Makes a passtoken the way anyone who has read docs/passtokens.md can, from
// a key text or the bytes of a key file, stamped now, and prints it. The
// package checks hand it the key text that once shipped in the sample
// configuration, to show that nothing installed accepts what it makes.
// Usage: mint_token [--v2] USER GROUP (--key TEXT | --key-file PATH)
#include "token_maker.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  int i = 1;
  bool v2 = false;
  if (i < argc && std::strcmp(argv[i], "--v2") == 0) {
    v2 = true;
    ++i;
  }
  if (argc - i != 4) {
    std::fprintf(stderr, "usage: mint_token [--v2] USER GROUP (--key TEXT | --key-file PATH)\n");
    return 2;
  }
  const std::string user = argv[i], group = argv[i + 1], how = argv[i + 2], what = argv[i + 3];
  std::string key;
  if (how == "--key") {
    key = what;
  } else if (how == "--key-file") {
    std::ifstream in(what, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "mint_token: cannot open %s: %s\n", what.c_str(), std::strerror(errno));
      return 1;
    }
    key.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    std::fprintf(stderr, "mint_token: '%s' is neither --key nor --key-file\n", how.c_str());
    return 2;
  }
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  std::cout << (v2 ? token_maker::make_v2(user, group, now, 0, key)
                   : token_maker::make(user, group, now, 0, key))
            << "\n";
  return 0;
}
