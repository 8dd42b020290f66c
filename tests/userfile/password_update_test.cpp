// SPDX-License-Identifier: Apache-2.0
// The password setter vrbusers passwd uses: the section is read and written
// back under one lock, only its password field changed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qvesm/vrbsec.h"
#include "support.h"
#include "userfile/internal.h"

namespace {

UserRecord password_for(const char* name, const char* password) {
  UserRecord r;
  std::memset(&r, 0, sizeof r);
  std::strcpy(r.name, name);
  std::strcpy(r.password, password);
  // Ignored: the authorities come from the file.
  std::strcpy(r.authorities[0].domain, "NOT");
  r.authorities[0].level = ZQ_AUTH_ALL;
  return r;
}

TEST(PasswordUpdate, ReplacesThePasswordAndKeepsTheEntriesAsTheFileHasThem) {
  uftest::TempDir dir;
  const std::string path = dir.file("users.dat");
  const struct {
    const char* label;
    std::string before;
    int result;
    std::string after;  // the file afterwards; empty: unchanged
  } cases[] = {
      {"in place", "# top\n[bob]\npassword=old\nauth:SYS=all\n\n[carol]\n", ZQ_OK,
       "# top\n[bob]\npassword=new\nauth:SYS=all\n\n[carol]\n"},
      // A comment inside the section goes with it, as in every rewrite.
      {"longer", "[bob]\npassword=o # c\nauth:DEV=update\nauth:SYS=none\n[carol]\n", ZQ_OK,
       "[bob]\npassword=new\nauth:DEV=update\nauth:SYS=none\n\n[carol]\n"},
      // The first section of the name, as the reader finds it.
      {"first of two", "[bob]\npassword=a\n[bob]\npassword=b\n", ZQ_OK,
       "[bob]\npassword=new\n\n[bob]\npassword=b\n"},
      {"missing", "[carol]\npassword=c\n", ZQ_ERR_NOT_FOUND, ""},
      // A body the reader refuses is not rewritten.
      {"bad body line", "[bob]\npassword=old\nnonsense\n[carol]\n", ZQ_ERR_CONTENT, ""},
      {"unknown level word", "[bob]\nauth:SYS=most\n", ZQ_ERR_CONTENT, ""},
  };
  for (const auto& c : cases) {
    uftest::write_bytes(path, uftest::disk(c.before));
    const UserRecord record = password_for("bob", "new");
    EXPECT_EQ(zQt_UpdateUserFile(kUpdatePassword, &record, path.c_str()), c.result) << c.label;
    EXPECT_EQ(uftest::read_bytes(path), uftest::disk(c.after.empty() ? c.before : c.after))
        << c.label;
  }
}

// A password the file cannot hold is refused before anything is written.
TEST(PasswordUpdate, RefusesAPasswordThatWouldNotReadBack) {
  uftest::TempDir dir;
  const std::string path = dir.file("users.dat");
  const std::string before = uftest::disk("[bob]\npassword=old\n");
  uftest::write_bytes(path, before);
  const UserRecord record = password_for("bob", "x\nauth:SYS=all");
  EXPECT_EQ(zQt_UpdateUserFile(kUpdatePassword, &record, path.c_str()), ZQ_ERR_CONTENT);
  EXPECT_EQ(uftest::read_bytes(path), before);
}

}  // namespace
