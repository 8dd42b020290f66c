// SPDX-License-Identifier: Apache-2.0
// Every public routine of the user file library, with its 1st, 2nd, 3rd ...
// allocation refused in turn, until a run needs no more allocations than the
// refusal it was given. Each refused run must give "no memory" (11), hand
// nothing out, leave its outputs and the user file byte for byte as they were,
// and (under LeakSanitizer) leave no block behind. The run that is not refused
// must give the routine's ordinary result.
//
// The files are large enough that the writer's text buffer and the lister's
// block grow several times, so the refusals fall on every growth step and not
// only on the first allocation.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "platform/alloc.h"
#include "qvesm/vrbsec.h"
#include "search_dir.h"
#include "support.h"

#if defined(__SANITIZE_ADDRESS__)
#define SWEEP_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SWEEP_LEAK_CHECK 1
#endif
#endif
#if defined(SWEEP_LEAK_CHECK) && !defined(_WIN32)
#include <sanitizer/lsan_interface.h>
#else
#undef SWEEP_LEAK_CHECK
#endif

namespace {

constexpr const char* kHash = "AAECAwQF:WBiUcJMt6ilWTCaX/Mq+AQ==";  // "secret"

// A file of users u0 ... u(count-1), each with a password and two entries,
// with comments and blank lines between them as people write them.
std::string users_text(int count) {
  std::string text = "# generated for the sweep\n";
  for (int i = 0; i < count; ++i) {
    text += "[u" + std::to_string(i) + "]\npassword=" + kHash + "\n";
    text += "auth:SYS=read-only   # by hand\nauth:DEV=administer\n\n";
  }
  return text;
}

UserRecord record_for(const char* name) {
  UserRecord r;
  std::memset(&r, 0, sizeof r);
  std::strcpy(r.name, name);
  std::strcpy(r.password, kHash);
  std::strcpy(r.authorities[0].domain, "SYS");
  r.authorities[0].level = ZQ_AUTH_ALL;
  std::strcpy(r.authorities[1].domain, "DEV");
  r.authorities[1].level = ZQ_AUTH_NONE;
  return r;
}

bool leaks_found() {
#ifdef SWEEP_LEAK_CHECK
  return __lsan_do_recoverable_leak_check() != 0;
#else
  return false;
#endif
}

class AllocSweep : public testing::Test {
 protected:
  void TearDown() override { plat_test_fail_alloc(0); }

  // One routine under the sweep. run() calls it once and returns its result;
  // on a refusal refused() checks that nothing was handed out or written, and
  // done() looks at the successful run's outputs. reset() puts the file (and
  // any outputs) back before each run.
  struct Routine {
    const char* label;
    std::function<int()> run;
    int success = ZQ_OK;
    std::function<void()> refused = [] {};
    std::function<void()> done = [] {};
    std::function<void()> release = [] {};  // frees what a successful run handed out
  };

  // Returns the number of allocations the successful run made.
  long sweep(const std::string& content, const Routine& routine) {
    for (long n = 1;; ++n) {
      uftest::write_bytes(path_, content);
      plat_test_fail_alloc(n);
      const int result = routine.run();
      const long made = plat_test_alloc_count();
      plat_test_fail_alloc(0);
      if (made < n) {
        EXPECT_EQ(result, routine.success) << routine.label << ": without a refusal";
        routine.done();
        routine.release();
        EXPECT_FALSE(leaks_found()) << routine.label << ": after the successful run";
        return made;
      }
      EXPECT_EQ(result, ZQ_ERR_NO_MEMORY) << routine.label << ": allocation " << n;
      EXPECT_EQ(uftest::read_bytes(path_), content) << routine.label << ": allocation " << n;
      routine.refused();
      EXPECT_FALSE(leaks_found()) << routine.label << ": allocation " << n;
      if (result == routine.success) routine.release();
      if (n > 1000) {
        ADD_FAILURE() << routine.label << ": no end to the allocations";
        return made;
      }
    }
  }

  uftest::TempDir dir_;
  std::string path_ = dir_.file("users.dat");
};

TEST_F(AllocSweep, ReaderAllocatingTheRecord) {
  const std::string content = uftest::disk(users_text(50));
  UserRecord* record = nullptr;
  Routine r{"zQt_ReadUserInfo", [&] {
              record = nullptr;
              return zQt_ReadUserInfo("u49", path_.c_str(), &record);
            }};
  r.refused = [&] { EXPECT_EQ(record, nullptr); };
  r.done = [&] {
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->password, kHash);
    EXPECT_STREQ(record->authorities[1].domain, "DEV");
    EXPECT_EQ(record->authorities[1].level, ZQ_AUTH_ADMINISTER);
  };
  r.release = [&] {
    std::free(record);
    record = nullptr;
  };
  EXPECT_EQ(sweep(content, r), 1);
}

// The lookup and the reader into the caller's record allocate nothing, so no
// refusal can touch them; the sweep proves that by ending at once.
TEST_F(AllocSweep, LookupAndOwnRecordNeedNoMemory) {
  const std::string content = uftest::disk(users_text(50));
  UserRecord own;
  Routine read{"zQt_ReadUserInfo into the caller's record", [&] {
                 UserRecord* target = &own;
                 return zQt_ReadUserInfo("u10", path_.c_str(), &target);
               }};
  EXPECT_EQ(sweep(content, read), 0);

  char password[ZQ_PASSWORD_SIZE];
  std::int32_t level = -1;
  Routine cred{"zQt_GetUserCred", [&] {
                 return zQt_GetUserCred("u10", "DEV", path_.c_str(), password, &level);
               }};
  cred.done = [&] {
    EXPECT_STREQ(password, kHash);
    EXPECT_EQ(level, ZQ_AUTH_ADMINISTER);
  };
  EXPECT_EQ(sweep(content, cred), 0);
}

TEST_F(AllocSweep, Lister) {
  // 70 names: the block is grown past 16, 32, 48 and 64 names.
  const std::string content = uftest::disk(users_text(70));
  char** list = nullptr;
  Routine r{"zQt_ListUsers", [&] {
              list = reinterpret_cast<char**>(&list);  // must be set to null on failure
              return zQt_ListUsers(path_.c_str(), &list);
            }};
  r.refused = [&] { EXPECT_EQ(list, nullptr); };
  r.done = [&] {
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < 70; ++i) ASSERT_STREQ(list[i], ("u" + std::to_string(i)).c_str());
    const char* slots = reinterpret_cast<const char*>(list + 81);
    EXPECT_EQ(list[0], slots);
    for (int i = 70; i <= 80; ++i) EXPECT_EQ(list[i], nullptr) << i;
  };
  r.release = [&] {
    std::free(list);
    list = nullptr;
  };
  EXPECT_GE(sweep(content, r), 1);
}

// Writing, replacing and removing in a file of some 9 KiB, which the text
// buffer does not hold at its first size. The successful run's file is
// compared whole, so a refusal that was retried silently, or a line that lost
// bytes on the way through the buffer, would show.
TEST_F(AllocSweep, WriterAndRemover) {
  // NUL bytes in lines before the section, in the next header and after it
  // are carried through unchanged.
  std::string text = users_text(120);
  text.insert(text.find("[u3]"), std::string("# odd\0bytes\n", 12));
  text.insert(text.find("[u61]") + 5, std::string("\0 kept", 6));
  text.insert(text.find("[u100]"), std::string("#\0\n", 3));
  const std::string content = uftest::disk(text);

  const UserRecord middle = record_for("u60");
  const std::string section =
      std::string("[u60]\npassword=") + kHash + "\nauth:SYS=all\nauth:DEV=none\n\n";
  const std::size_t begin = text.find("[u60]");
  const std::size_t end = text.find("[u61]");
  const std::string replaced = text.substr(0, begin) + section + text.substr(end);
  const std::string removed = text.substr(0, begin) + text.substr(end);

  Routine write{"zQt_WriteUserInfo replacing", [&] { return zQt_WriteUserInfo(&middle, path_.c_str()); }};
  write.done = [&] { EXPECT_EQ(uftest::read_bytes(path_), uftest::disk(replaced)); };
  EXPECT_GE(sweep(content, write), 2);  // the old text and the new section

  const UserRecord fresh = record_for("new");
  Routine append{"zQt_WriteUserInfo appending", [&] { return zQt_WriteUserInfo(&fresh, path_.c_str()); }};
  append.done = [&] {
    std::string expected = text + "[new]\npassword=" + kHash + "\nauth:SYS=all\nauth:DEV=none\n\n";
    EXPECT_EQ(uftest::read_bytes(path_), uftest::disk(expected));
  };
  EXPECT_GE(sweep(content, append), 2);

  Routine remove{"zQt_DeleteUser", [&] { return zQt_DeleteUser("u60", path_.c_str()); }};
  remove.done = [&] { EXPECT_EQ(uftest::read_bytes(path_), uftest::disk(removed)); };
  EXPECT_GE(sweep(content, remove), 1);  // the old text
}

// The failures that come before any allocation keep their own codes under
// the sweep: a user who has no section, a level without a word. The search
// reads the file without holding it in memory, so both are known before the
// first allocation and the sweep ends at once.
TEST_F(AllocSweep, EarlierResultsArePassedOnUnderRefusals) {
  const std::string content = uftest::disk(users_text(30));
  Routine missing{"zQt_DeleteUser of a missing user",
                  [&] { return zQt_DeleteUser("nobody", path_.c_str()); }};
  missing.success = ZQ_ERR_NOT_FOUND;
  EXPECT_EQ(sweep(content, missing), 0);

  UserRecord bad = record_for("u5");
  bad.authorities[2] = bad.authorities[0];
  bad.authorities[2].level = 7;
  Routine wordless{"zQt_WriteUserInfo with level 7",
                   [&] { return zQt_WriteUserInfo(&bad, path_.c_str()); }};
  wordless.success = ZQ_ERR_CONTENT;
  EXPECT_EQ(sweep(content, wordless), 0);
}

// A bare name found through the Windows-directory search: the search itself
// keeps no copy here, so the refusals are those of the rewrite.
TEST_F(AllocSweep, WriterThroughTheDirectorySearch) {
  uftest::SearchDir search;
  search.set(dir_.path());
  path_ = dir_.file("vrbusers.dat");
  const std::string content = uftest::disk(users_text(40));
  const UserRecord r = record_for("u7");
  Routine write{"zQt_WriteUserInfo on vrbusers.dat", [&] { return zQt_WriteUserInfo(&r, nullptr); }};
  write.done = [&] {
    UserRecord back;
    UserRecord* target = &back;
    ASSERT_EQ(zQt_ReadUserInfo("u7", nullptr, &target), ZQ_OK);
    EXPECT_EQ(back.authorities[0].level, ZQ_AUTH_ALL);
  };
  EXPECT_GE(sweep(content, write), 2);
}

// The hash routines: the work area and the digest's context. The maker's
// random seed may take an allocation of its own whose refusal only changes the
// seed; such a run succeeds with a string that checks. No other refusal may
// write the output.
TEST_F(AllocSweep, HashStrings) {
  char text[ZQ_HASH_SIZE];
  int refused_runs = 0;
  for (long n = 1;; ++n) {
    std::memset(text, '*', sizeof text);
    plat_test_fail_alloc(n);
    const int result = zQt_MakePasswordHash("secret", text);
    const long made = plat_test_alloc_count();
    plat_test_fail_alloc(0);
    EXPECT_FALSE(leaks_found()) << "allocation " << n;
    if (result == ZQ_OK) {
      EXPECT_EQ(zQt_CheckPasswordHash("secret", text), ZQ_OK) << "allocation " << n;
    } else {
      EXPECT_EQ(result, ZQ_ERR_NO_MEMORY) << "allocation " << n;
      EXPECT_EQ(std::string(text, sizeof text), std::string(sizeof text, '*')) << n;
      ++refused_runs;
    }
    if (made < n) {
      EXPECT_EQ(result, ZQ_OK);
      break;
    }
    ASSERT_LT(n, 100);
  }
  EXPECT_GE(refused_runs, 2);  // the work area and the digest's context

  for (const char* password : {"secret", "wrong"}) {
    Routine check{"zQt_CheckPasswordHash", [&] { return zQt_CheckPasswordHash(password, kHash); }};
    check.success = std::strcmp(password, "secret") == 0 ? ZQ_OK : ZQ_ERR_MISMATCH;
    EXPECT_GE(sweep("", check), 2);
  }
}

}  // namespace
