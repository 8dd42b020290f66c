// Failures while the file is rewritten, and refused allocations: the old file
// survives byte for byte, the result says 8 (or 11), and nothing is handed out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/alloc.h"
#include "platform/filelock.h"
#include "qvesm/vrbsec.h"
#include "lock_probe.h"
#include "support.h"
#include "userfile/internal.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// Counts the operations and fails the ones a case asks for; the others go to
// the real platform.
struct Faults {
  int writes = 0;
  int truncates = 0;
  int syncs = 0;
  int fail_write = 0;      // the n-th write (1-based) fails; 0 never
  long short_by = -1;      // that write comes short_by bytes short (>= 0), or fails (-1)
  int fail_truncate = 0;   // the n-th truncation fails
  int fail_sync = 0;       // the n-th sync fails
  const std::string* path = nullptr;  // the file, to look at its lock
  int syncs_unlocked = 0;  // syncs made while no exclusive lock was held
};
Faults faults;

long long hooked_write(std::FILE* stream, std::int64_t offset, const void* data,
                       std::size_t size) {
  ++faults.writes;
  if (faults.writes != faults.fail_write) {
    return plat_real_file_ops().write_at(stream, offset, data, size);
  }
  if (faults.short_by < 0) return -1;
  std::size_t cut = static_cast<std::size_t>(faults.short_by);
  if (cut >= size) return 0;  // no progress at all
  long long done = plat_real_file_ops().write_at(stream, offset, data, size - cut);
  // A short write is followed by a refusal, as on a full disk.
  faults.fail_write = faults.writes + 1;
  faults.short_by = -1;
  return done;
}
int hooked_truncate(std::FILE* stream, std::int64_t length) {
  ++faults.truncates;
  if (faults.truncates == faults.fail_truncate) return -1;
  return plat_real_file_ops().truncate(stream, length);
}
int hooked_sync(std::FILE* stream) {
  ++faults.syncs;
  if (faults.path != nullptr && !uftest::lock_would_conflict(*faults.path, false)) {
    ++faults.syncs_unlocked;
  }
  if (faults.syncs == faults.fail_sync) return -1;
  return plat_real_file_ops().sync(stream);
}

class Rewrite : public testing::Test {
 protected:
  void SetUp() override {
    faults = Faults{};
    faults.path = &path_;
    const PlatFileOps ops{hooked_write, hooked_truncate, hooked_sync};
    plat_test_set_file_ops(&ops);
    std::string text = "# users\n[bob]\npassword=b\n[alice]\npassword=old\nauth:SYS=all\n";
    for (int i = 0; i < 50; ++i) text += "[u" + std::to_string(i) + "]\npassword=p\n";
    before_ = uftest::disk(text);
    uftest::write_bytes(path_, before_);
  }
  void TearDown() override { plat_test_set_file_ops(nullptr); }

  static UserRecord alice(const std::string& password) {
    UserRecord r;
    std::memset(&r, 0, sizeof r);
    std::strcpy(r.name, "alice");
    std::strncpy(r.password, password.c_str(), sizeof r.password - 1);
    std::strcpy(r.authorities[0].domain, "SYS");
    r.authorities[0].level = 2;
    return r;
  }

  uftest::TempDir dir_;
  std::string path_ = dir_.file("users.dat");
  std::string before_;
};

TEST_F(Rewrite, SuccessTruncatesThroughTheHandleAndSyncsBeforeTheLockGoes) {
  UserRecord r = alice("new");
  ASSERT_EQ(zQt_WriteUserInfo(&r, path_.c_str()), 0);
  EXPECT_EQ(faults.truncates, 1);
  EXPECT_EQ(faults.syncs, 1);
  EXPECT_EQ(faults.syncs_unlocked, 0);
  EXPECT_GE(faults.writes, 1);
  EXPECT_NE(uftest::read_bytes(path_), before_);
}

// Emptying the file is refused: reported as 8 before a byte is written.
TEST_F(Rewrite, FailureToEmptyTheFileGives8BeforeWriting) {
  faults.fail_truncate = 1;
  UserRecord r = alice("new");
  EXPECT_EQ(zQt_WriteUserInfo(&r, path_.c_str()), 8);
  EXPECT_EQ(faults.writes, 0);
  EXPECT_EQ(uftest::read_bytes(path_), before_);
  EXPECT_EQ(zQt_DeleteUser("bob", path_.c_str()), 0);  // the file is still usable
}

TEST_F(Rewrite, FailurePartWayRestoresTheOldContent) {
  const struct {
    const char* label;
    int fail_write;
    long short_by;
    int fail_sync;
    bool remove;
  } cases[] = {
      {"a short first write", 1, 10, 0, false},
      {"the first write refused", 1, -1, 0, false},
      {"a write with nothing written", 1, 0x7fffffff, 0, true},
      {"a failed flush to disk", 0, -1, 1, false},
      {"a short write while removing", 1, 1, 0, true},
  };
  for (const auto& c : cases) {
    SetUp();
    faults.fail_write = c.fail_write;
    faults.short_by = c.short_by;
    faults.fail_sync = c.fail_sync;
    UserRecord r = alice(std::string(40, 'n'));
    int result = c.remove ? zQt_DeleteUser("alice", path_.c_str())
                          : zQt_WriteUserInfo(&r, path_.c_str());
    EXPECT_EQ(result, 8) << c.label;
    EXPECT_EQ(uftest::read_bytes(path_), before_) << c.label;
    // The restored text is on disk before the lock is released.
    EXPECT_EQ(faults.syncs, c.fail_sync ? 2 : 1) << c.label;
    EXPECT_EQ(faults.syncs_unlocked, 0) << c.label;
  }
}

#ifndef _WIN32
// A real short write: the file size limit stops the new text part-way.
TEST_F(Rewrite, FileSizeLimitLeavesTheOldFile) {
  plat_test_set_file_ops(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = before_.size() + 20;
    limit.rlim_max = RLIM_INFINITY;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(50);
    UserRecord r = alice(std::string(47, 'n'));
    for (int i = 0; i < 10; ++i) {
      std::snprintf(r.authorities[i].domain, sizeof r.authorities[i].domain, "DOMAIN%d", i);
      r.authorities[i].level = 127;
    }
    _exit(zQt_WriteUserInfo(&r, path_.c_str()));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 8);
  EXPECT_EQ(uftest::read_bytes(path_), before_);
}
#endif

// Every allocation of a call is refused in turn: the call gives 11 (or, where
// a refused copy only costs a detail, 0), hands nothing out, and leaves the
// file as it was.
class RefusedAllocations : public testing::Test {
 protected:
  void SetUp() override {
    uftest::write_bytes(path_, uftest::disk("[bob]\npassword=b\n[alice]\npassword=a\n[c]\n"));
  }
  void TearDown() override { plat_test_fail_alloc(0); }
  // Runs body with the n-th allocation refused, for n = 1, 2, ... until a run
  // makes no more allocations than n - 1. Returns the number of refusals tried.
  template <typename Body>
  int each_refusal(Body body) {
    int n = 1;
    for (;; ++n) {
      const std::string before = uftest::read_bytes(path_);
      plat_test_fail_alloc(n);
      int result = body();
      long made = plat_test_alloc_count();
      plat_test_fail_alloc(0);
      if (made < n) {
        EXPECT_EQ(result, 0) << "without a refusal";
        return n - 1;
      }
      EXPECT_EQ(result, 11) << "allocation " << n;
      EXPECT_EQ(uftest::read_bytes(path_), before) << "allocation " << n;
      if (n > 100) break;
    }
    return n;
  }
  uftest::TempDir dir_;
  std::string path_ = dir_.file("users.dat");
};

TEST_F(RefusedAllocations, Writer) {
  UserRecord r;
  std::memset(&r, 0, sizeof r);
  std::strcpy(r.name, "alice");
  std::strcpy(r.password, "p");
  std::string current = uftest::read_bytes(path_);
  int tried = each_refusal([&] {
    int result = zQt_WriteUserInfo(&r, path_.c_str());
    if (result == 0) uftest::write_bytes(path_, current);  // the next run starts alike
    return result;
  });
  EXPECT_GE(tried, 2);  // the text buffer and the copy of the old bytes at least
}

TEST_F(RefusedAllocations, Remover) {
  std::string current = uftest::read_bytes(path_);
  int tried = each_refusal([&] {
    int result = zQt_DeleteUser("alice", path_.c_str());
    if (result == 0) uftest::write_bytes(path_, current);
    return result;
  });
  EXPECT_GE(tried, 3);  // the text buffer, the next header and the old bytes
}

TEST_F(RefusedAllocations, ReaderAndLister) {
  UserRecord* record = reinterpret_cast<UserRecord*>(&record);
  int tried = each_refusal([&] {
    record = nullptr;
    int result = zQt_ReadUserInfo("alice", path_.c_str(), &record);
    if (result == 0) {
      std::free(record);
    } else {
      EXPECT_EQ(record, nullptr);
    }
    return result;
  });
  EXPECT_EQ(tried, 1);

  char** list = nullptr;
  tried = each_refusal([&] {
    int result = zQt_ListUsers(path_.c_str(), &list);
    if (result == 0) {
      std::free(list);
    } else {
      EXPECT_EQ(list, nullptr);
    }
    return result;
  });
  EXPECT_EQ(tried, 1);
}

// The seed of the random bytes may use an allocation whose refusal costs only
// a detail of the seed; every other refusal gives 11 and writes nothing.
TEST_F(RefusedAllocations, HashStrings) {
  const char* stored = "AAECAwQF:WBiUcJMt6ilWTCaX/Mq+AQ==";
  int refused = 0;
  for (long n = 1;; ++n) {
    char text[ZQ_HASH_SIZE];
    std::memset(text, '*', sizeof text);
    plat_test_fail_alloc(n);
    int result = zQt_MakePasswordHash("secret", text);
    long made = plat_test_alloc_count();
    plat_test_fail_alloc(0);
    if (made < n) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(zQt_CheckPasswordHash("secret", text), 0);
      break;
    }
    if (result == 0) {
      EXPECT_EQ(zQt_CheckPasswordHash("secret", text), 0) << "allocation " << n;
    } else {
      EXPECT_EQ(result, 11) << "allocation " << n;
      EXPECT_EQ(text[0], '*') << "allocation " << n;
      ++refused;
    }
    ASSERT_LT(n, 100);
  }
  EXPECT_GE(refused, 1);
  EXPECT_GE(each_refusal([&] { return zQt_CheckPasswordHash("secret", stored); }), 1);
}

}  // namespace
