// SPDX-License-Identifier: Apache-2.0
// Failures and crashes while the file is rewritten or put back, and refused
// allocations: the file holds its old or its new content byte for byte, the
// result says what is true, and nothing is handed out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/alloc.h"
#include "platform/filelock.h"
#include "platform/safefile.h"
#include "qvesm/vrbsec.h"
#include "lock_probe.h"
#include "support.h"
#include "userfile/internal.h"
#include "userfile/journal.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// Every operation a rewrite or a recovery makes on the disk, in order, as
// the hooks see it.
enum class Op { write, truncate, sync, remove, sync_dir };

// Counts the operations and fails (or, in a child process, ends the process
// at) the one a case asks for; the others go to the real platform.
struct Faults {
  int count = 0;           // operations so far
  int fail_at = 0;         // this operation (1-based) fails; 0 never
  int fail_from = 0;       // this one and every later one fails; 0 never
  long short_by = -1;      // a failing write first writes all but short_by bytes (>= 0)
  int crash_at = 0;        // the process ends at this operation ...
  bool crash_after = false;  // ... after doing it, rather than before
  std::vector<Op> seen;
  std::size_t written = 0;  // bytes the writes passed on
  const std::string* path = nullptr;  // the file, to look at its lock
  int syncs_unlocked = 0;  // syncs made while no exclusive lock was held
};
Faults faults;

// True when the operation about to be made is to fail; ends the process when
// a crash is asked for before it.
bool next(Op op) {
  faults.seen.push_back(op);
  const int n = ++faults.count;
  if (n == faults.crash_at && !faults.crash_after) std::_Exit(77);
  return n == faults.fail_at || (faults.fail_from > 0 && n >= faults.fail_from);
}
template <typename T>
T done(T result) {
  if (faults.count == faults.crash_at && faults.crash_after) std::_Exit(77);
  return result;
}

long long hooked_write(std::FILE* stream, std::int64_t offset, const void* data,
                       std::size_t size) {
  if (!next(Op::write)) {
    faults.written += size;
    return done(plat_real_file_ops().write_at(stream, offset, data, size));
  }
  if (faults.short_by < 0 || static_cast<std::size_t>(faults.short_by) >= size) return -1;
  // Part of the data reaches the file, as on a disk that fills up; the write
  // after it is refused.
  long long part = plat_real_file_ops().write_at(stream, offset, data,
                                                 size - static_cast<std::size_t>(faults.short_by));
  if (faults.fail_from == 0) faults.fail_at = faults.count + 1;
  return part;
}
int hooked_truncate(std::FILE* stream, std::int64_t length) {
  if (next(Op::truncate)) return -1;
  return done(plat_real_file_ops().truncate(stream, length));
}
int hooked_sync(std::FILE* stream) {
  if (faults.path != nullptr && !uftest::lock_would_conflict(*faults.path, false)) {
    ++faults.syncs_unlocked;
  }
  if (next(Op::sync)) return -1;
  return done(plat_real_file_ops().sync(stream));
}
int hooked_remove(const char* path) {
  if (next(Op::remove)) return -1;
  return done(plat_real_path_ops().remove(path));
}
int hooked_sync_dir(const char* path) {
  if (next(Op::sync_dir)) return -1;
  return done(plat_real_path_ops().sync_dir(path));
}

#ifndef _WIN32
// Runs body in a child process that ends (as if killed) at operation n,
// before or after it. Returns the child's exit status.
template <typename Body>
int run_until_crash(int n, bool after, Body body) {
  pid_t child = fork();
  if (child == 0) {
    faults.count = 0;
    faults.seen.clear();
    faults.crash_at = n;
    faults.crash_after = after;
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

class Rewrite : public testing::Test {
 protected:
  void SetUp() override {
    faults = Faults{};
    faults.path = &path_;
    const PlatFileOps ops{hooked_write, hooked_truncate, hooked_sync};
    plat_test_set_file_ops(&ops);
    const PlatPathOps path_ops{hooked_remove, hooked_sync_dir};
    plat_test_set_path_ops(&path_ops);
    std::string text = "# users\n[bob]\npassword=b\n[alice]\npassword=old\nauth:SYS=read-only\n\n";
    for (int i = 0; i < 50; ++i) text += "[u" + std::to_string(i) + "]\npassword=p\n";
    before_ = uftest::disk(text);
    uftest::write_bytes(path_, before_);
  }
  void TearDown() override {
    plat_test_set_file_ops(nullptr);
    plat_test_set_path_ops(nullptr);
  }
  // Puts the old file back and clears the counts, for the next case.
  void reset() {
    const std::string* path = faults.path;
    faults = Faults{};
    faults.path = path;
    uftest::write_bytes(path_, before_);
    std::remove(journal_.c_str());
  }

  static UserRecord alice(const std::string& password) {
    UserRecord r;
    std::memset(&r, 0, sizeof r);
    std::strcpy(r.name, "alice");
    std::strncpy(r.password, password.c_str(), sizeof r.password - 1);
    std::strcpy(r.authorities[0].domain, "SYS");
    r.authorities[0].level = 2;
    return r;
  }

  // The kinds of rewrite: a section replaced by a longer one, one replaced in
  // place by one of its length, one appended, one removed.
  struct Change {
    const char* label;
    int (*run)(const char* path);
  };
  static constexpr Change kChanges[] = {
      {"replace", [](const char* path) {
         UserRecord r = alice(std::string(40, 'n'));
         return zQt_WriteUserInfo(&r, path);
       }},
      {"in place", [](const char* path) {
         UserRecord r = alice("new");
         return zQt_WriteUserInfo(&r, path);
       }},
      {"append", [](const char* path) {
         UserRecord r = alice("x");
         std::strcpy(r.name, "zed");
         return zQt_WriteUserInfo(&r, path);
       }},
      {"remove", [](const char* path) { return zQt_DeleteUser("alice", path); }},
  };

  // The file as the next call finds it: opened (which puts back a journal
  // left behind) and then read as it is on disk.
  std::string next_open() {
    char** list = nullptr;
    EXPECT_EQ(zQt_ListUsers(path_.c_str(), &list), 0);
    std::free(list);
    EXPECT_FALSE(std::filesystem::exists(journal_)) << "a journal outlived the next open";
    return uftest::read_bytes(path_);
  }

#ifndef _WIN32
  // Ends change (as if killed) before and after each of its first `steps`
  // operations in turn, each time from the old file: the next open finds the
  // old content or `after`, never anything else. For each run, in that order,
  // whether it found the old content.
  std::vector<bool> crash_at_each_step(const Change& change, int steps, const std::string& after) {
    std::vector<bool> old;
    for (int n = 1; n <= steps; ++n) {
      for (bool crash_after : {false, true}) {
        reset();
        const std::string label = std::string(change.label) + ", step " + std::to_string(n) +
                                  (crash_after ? " done" : " not done");
        EXPECT_EQ(run_until_crash(n, crash_after, [&] { return change.run(path_.c_str()); }), 77)
            << label;
        const std::string found = next_open();
        EXPECT_TRUE(found == before_ || found == after) << label;
        old.push_back(found == before_);
      }
    }
    return old;
  }
#endif

  uftest::TempDir dir_;
  std::string path_ = dir_.file("users.dat");
  std::string journal_ = path_ + "-journal";
  std::string before_;
};

// The order of a rewrite: the journal written and forced to disk with its
// name before the file is touched; the file written, cut and forced to disk;
// the journal emptied and that forced to disk, then removed; all under the
// exclusive lock.
TEST_F(Rewrite, TheJournalIsOnDiskBeforeTheFileIsTouched) {
  UserRecord r = alice("newer");
  ASSERT_EQ(zQt_WriteUserInfo(&r, path_.c_str()), 0);
  const std::vector<Op> expected{Op::write,    Op::write, Op::sync,     Op::sync_dir,
                                 Op::write,    Op::write, Op::truncate, Op::sync,
                                 Op::truncate, Op::sync,  Op::remove};
  EXPECT_EQ(faults.seen, expected);
  EXPECT_EQ(faults.syncs_unlocked, 0);
  EXPECT_FALSE(std::filesystem::exists(journal_));
  EXPECT_NE(uftest::read_bytes(path_), before_);
}

// A section replaced by one of its length is written over the old one: the
// journal holds that section's old bytes and nothing of the rest, the file
// is written once there and not cut.
TEST_F(Rewrite, ASectionOfTheSameLengthIsWrittenInPlace) {
  const std::string old_section = uftest::disk("[alice]\npassword=old\nauth:SYS=read-only\n\n");
  UserRecord r = alice("new");
  ASSERT_EQ(zQt_WriteUserInfo(&r, path_.c_str()), 0);
  const std::vector<Op> expected{Op::write, Op::write,    Op::sync, Op::sync_dir, Op::write,
                                 Op::sync,  Op::truncate, Op::sync, Op::remove};
  EXPECT_EQ(faults.seen, expected);
  // The old section and a 40-byte trailer into the journal, the new one into
  // the file.
  EXPECT_EQ(faults.written, 2 * old_section.size() + 40);
  std::string after = before_;
  after.replace(after.find("password=old"), 12, "password=new");
  EXPECT_EQ(uftest::read_bytes(path_), after);
  EXPECT_FALSE(std::filesystem::exists(journal_));
}

// A journal as the release before this one wrote it (the file from the
// changed offset to its end, then "QVJRNL01", that offset and the old length
// as 64-bit little-endian numbers, and the checksum): the writer still writes
// this trailer for a rewrite that changes the file's length, and the next
// open puts such a journal back.
TEST_F(Rewrite, AJournalOfThePreviousReleaseIsPutBack) {
  const std::size_t from = before_.find("[alice]");
  const std::string saved = before_.substr(from);
  unsigned char trailer[kJournalTrailer];
  ASSERT_EQ(uf_journal_trailer(saved.data(), saved.size(), static_cast<std::int64_t>(from),
                               static_cast<std::int64_t>(before_.size()), trailer),
            32u);
  const std::string text(reinterpret_cast<const char*>(trailer), 32);
  EXPECT_EQ(text.substr(0, 8), "QVJRNL01");
  std::string numbers;
  for (std::uint64_t value : {static_cast<std::uint64_t>(from),
                              static_cast<std::uint64_t>(before_.size())}) {
    for (int i = 0; i < 8; ++i) numbers += static_cast<char>(value >> (8 * i));
  }
  EXPECT_EQ(text.substr(8, 16), numbers);
  // The file as a crash after the rewrite's first write of the file left it:
  // a longer section, and the rest not yet moved.
  std::string damaged = before_.substr(0, from) + "[alice]\npassword=" + std::string(40, 'n');
  damaged += before_.substr(damaged.size());
  uftest::write_bytes(path_, damaged);
  uftest::write_bytes(journal_, saved + text);
  EXPECT_EQ(next_open(), before_);
}

// Each operation of each kind of rewrite fails in turn, as a refusal or as a
// short write: up to the journal's emptying the result is 8, and the file
// holds its old bytes at once and after the next open. Once the journal is
// emptied the change stands: a failure to force that to disk or to remove the
// journal's name gives 0 and the new bytes, and the next open drops the empty
// journal.
TEST_F(Rewrite, AFailureAtAnyStepLeavesTheOldContent) {
  for (const Change& change : kChanges) {
    reset();
    ASSERT_EQ(change.run(path_.c_str()), 0) << change.label;
    const std::string after = uftest::read_bytes(path_);
    const int steps = faults.count;
    // 11 for a replace; an append saves no old bytes and keeps no tail (9), a
    // remove writes no section (10), a replace in place neither moves a tail
    // nor cuts the file (9).
    ASSERT_GE(steps, 9) << change.label;
    for (long short_by : {-1L, 3L}) {
      for (int n = 1; n <= steps; ++n) {
        reset();
        faults.fail_at = n;
        faults.short_by = short_by;
        const std::string label = std::string(change.label) + ", step " + std::to_string(n) +
                                  (short_by < 0 ? " refused" : " short");
        const bool stands = n >= steps - 1;  // the sync of the emptied journal, its removal
        EXPECT_EQ(change.run(path_.c_str()), stands ? 0 : 8) << label;
        EXPECT_EQ(uftest::read_bytes(path_), stands ? after : before_) << label;
        EXPECT_EQ(faults.syncs_unlocked, 0) << label;
        faults.fail_at = 0;
        EXPECT_EQ(next_open(), stands ? after : before_) << label;
      }
    }
  }
}

// The file was touched and putting the old bytes back fails too: the result
// says so (13, not 8), the journal stays, the readers refuse to read while it
// cannot be put back, and the first open that can put it back does.
TEST_F(Rewrite, ARestoreThatFailsIsReportedAndFinishedByTheNextOpen) {
  for (const Change& change : kChanges) {
    reset();
    ASSERT_EQ(change.run(path_.c_str()), 0) << change.label;
    reset();
    // Steps 1 to 4 save the journal; from the file's first write on, all fail.
    faults.fail_from = 5;
    EXPECT_EQ(change.run(path_.c_str()), ZQ_ERR_NOT_RESTORED) << change.label;
    EXPECT_TRUE(std::filesystem::exists(journal_)) << change.label;
    char** list = nullptr;
    EXPECT_EQ(zQt_ListUsers(path_.c_str(), &list), ZQ_ERR_NOT_RESTORED) << change.label;
    EXPECT_EQ(list, nullptr);
    UserRecord* record = nullptr;
    EXPECT_EQ(zQt_ReadUserInfo("bob", path_.c_str(), &record), ZQ_ERR_NOT_RESTORED);
    faults.fail_from = 0;
    EXPECT_EQ(next_open(), before_) << change.label;
  }
}

#ifndef _WIN32
// The process ends before or after each operation of each kind of rewrite:
// the next open finds the old content or the new one, byte for byte, never
// anything else; before the file's first write it is always the old one.
TEST_F(Rewrite, ACrashAtAnyStepLeavesTheOldOrTheNewContent) {
  for (const Change& change : kChanges) {
    reset();
    ASSERT_EQ(change.run(path_.c_str()), 0) << change.label;
    const std::string after = uftest::read_bytes(path_);
    const std::vector<bool> old =
        crash_at_each_step(change, static_cast<int>(faults.seen.size()), after);
    // Runs 2n - 2 and 2n - 1 end at step n: the first four steps come before
    // the file's first write.
    for (std::size_t run = 0; run < old.size() && run < 8; ++run) {
      EXPECT_TRUE(old[run]) << change.label << ", step " << run / 2 + 1;
    }
    EXPECT_GT(std::count(old.begin(), old.end(), true), 0) << change.label;
    EXPECT_GT(std::count(old.begin(), old.end(), false), 0) << change.label;
  }
}

// A crash while a journal of either kind is being put back: the recovery is only ever
// repeated, and the open after it still finds the old content.
TEST_F(Rewrite, ACrashWhileRecoveringIsRecoveredAgain) {
  for (const Change& change : {kChanges[0], kChanges[1]}) {
    reset();
    // A hot journal: the rewrite ends after the file's first write.
    ASSERT_EQ(run_until_crash(5, true, [&] { return change.run(path_.c_str()); }), 77);
    ASSERT_TRUE(std::filesystem::exists(journal_));
    const std::string journal = uftest::read_bytes(journal_);
    const std::string damaged = uftest::read_bytes(path_);
    ASSERT_NE(damaged, before_) << change.label;
    // The recovery's own steps: write, truncate, sync, remove.
    for (int n = 1; n <= 4; ++n) {
      for (bool crash_after : {false, true}) {
        uftest::write_bytes(path_, damaged);
        uftest::write_bytes(journal_, journal);
        const std::string label =
            std::string(change.label) + ", recovery step " + std::to_string(n);
        EXPECT_EQ(run_until_crash(n, crash_after,
                                  [&] {
                                    char** list = nullptr;
                                    return zQt_ListUsers(path_.c_str(), &list);
                                  }),
                  77)
            << label;
        EXPECT_EQ(next_open(), before_) << label;
      }
    }
  }
}
#endif

// The trailers the release before this one wrote for a fixed text, taken
// from it: the checksum, now taken piece by piece as a tail is copied a block
// at a time, must still give them, however the bytes are cut.
TEST(JournalSum, PiecesOfAnyLengthGiveThePreviousReleasesTrailer) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>((i * 37 + 11) & 0xff);
  struct Case {
    std::int64_t old_size;
    std::string trailer;
  };
  const Case cases[] = {
      {1005, std::string("QVJRNL01\x05\0\0\0\0\0\0\0\xed\x03\0\0\0\0\0\0"
                         "\xe0\x52\x05\x5f\x38\x58\x43\xb8",
                         32)},
      {2000, std::string("QVJRNL02\x05\0\0\0\0\0\0\0\xd0\x07\0\0\0\0\0\0"
                         "\xe8\x03\0\0\0\0\0\0\xc4\x71\x77\x94\x35\x9e\xc2\x42",
                         40)},
  };
  for (const Case& c : cases) {
    unsigned char whole[kJournalTrailer];
    const std::size_t size = uf_journal_trailer(bytes.data(), bytes.size(), 5, c.old_size, whole);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(whole), size), c.trailer) << c.old_size;
    for (std::size_t piece : {1u, 3u, 15u, 16u, 17u, 100u, 999u}) {
      UfJournalSum sum(5, c.old_size);
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        sum.add(bytes.data() + at, piece < bytes.size() - at ? piece : bytes.size() - at);
      }
      unsigned char pieces[kJournalTrailer];
      const std::size_t got = uf_journal_trailer(sum, 5, c.old_size, pieces);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(pieces), got), c.trailer)
          << c.old_size << ", pieces of " << piece;
    }
  }
}

// A change of length near the start of a file whose tail spans several of
// the blocks it is copied through: the journal is the tail and the trailer
// the release before this one writes, byte for byte, when the file is first
// touched; every failure leaves the old content, and a crash at any operation
// the old or the new one.
TEST_F(Rewrite, ATailOfSeveralBlocksMovesThroughTheJournal) {
  std::string text = "# users\n[alice]\npassword=old\nauth:SYS=read-only\n\n";
  for (int i = 0; text.size() < 700000; ++i) {
    text += "[u" + std::to_string(i) + "]\npassword=p" + std::to_string(i) + "\nauth:DEV=update\n\n";
  }
  before_ = uftest::disk(text);
  const std::string old_section = uftest::disk("[alice]\npassword=old\nauth:SYS=read-only\n\n");
  const std::size_t at = before_.find(old_section);
  ASSERT_NE(at, std::string::npos);
  const std::string longer =
      uftest::disk("[alice]\npassword=" + std::string(40, 'n') + "\nauth:SYS=read-only\n\n");
  for (const Change& change : {kChanges[0], kChanges[3]}) {  // longer, removed
    reset();
    ASSERT_EQ(change.run(path_.c_str()), 0) << change.label;
    const std::string after = uftest::read_bytes(path_);
    std::string expected = before_;
    expected.replace(at, old_section.size(), change.run == kChanges[0].run ? longer : "");
    ASSERT_TRUE(after == expected) << change.label;
    const std::vector<Op> order = faults.seen;
    // The journal's writes: at least three blocks of the tail and the trailer.
    std::size_t first_sync = 0;
    while (first_sync < order.size() && order[first_sync] != Op::sync) ++first_sync;
    ASSERT_GE(first_sync, 4u) << change.label;

    // Stopped after the journal is on disk with its name: as the release
    // before this one would have written it.
    reset();
#ifndef _WIN32
    ASSERT_EQ(run_until_crash(static_cast<int>(first_sync) + 2, true,
                              [&] { return change.run(path_.c_str()); }),
              77);
    const std::size_t from = before_.find("[alice]");
    const std::string tail = before_.substr(from);
    unsigned char trailer[kJournalTrailer];
    const std::size_t trailer_size =
        uf_journal_trailer(tail.data(), tail.size(), static_cast<std::int64_t>(from),
                           static_cast<std::int64_t>(before_.size()), trailer);
    ASSERT_EQ(trailer_size, 32u);
    EXPECT_TRUE(uftest::read_bytes(journal_) ==
                tail + std::string(reinterpret_cast<const char*>(trailer), trailer_size))
        << change.label;
    EXPECT_EQ(uftest::read_bytes(path_), before_) << change.label;
    EXPECT_EQ(next_open(), before_) << change.label;

    crash_at_each_step(change, static_cast<int>(order.size()), after);
#endif
    for (int n = 1; n <= static_cast<int>(order.size()); ++n) {
      reset();
      faults.fail_at = n;
      const std::string label = std::string(change.label) + ", step " + std::to_string(n);
      const bool stands = n >= static_cast<int>(order.size()) - 1;
      EXPECT_EQ(change.run(path_.c_str()), stands ? 0 : 8) << label;
      EXPECT_TRUE(uftest::read_bytes(path_) == (stands ? after : before_)) << label;
      faults.fail_at = 0;
      EXPECT_TRUE(next_open() == (stands ? after : before_)) << label;
    }
  }
}

// A journal that was never completed (cut short, or its checksum wrong) was
// never followed by a change to the file: it is removed and the file is left
// as it is.
TEST_F(Rewrite, AnIncompleteJournalIsDroppedAndTheFileLeftAlone) {
  const std::string saved = before_.substr(10) + std::string(32, 'Q');
  for (const std::string& journal :
       {std::string(), std::string("QVJRNL01"), saved, before_.substr(10)}) {
    reset();
    uftest::write_bytes(journal_, journal);
    EXPECT_EQ(next_open(), before_);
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
  EXPECT_GE(tried, 2);  // the old text and the new section
}

TEST_F(RefusedAllocations, Remover) {
  std::string current = uftest::read_bytes(path_);
  int tried = each_refusal([&] {
    int result = zQt_DeleteUser("alice", path_.c_str());
    if (result == 0) uftest::write_bytes(path_, current);
    return result;
  });
  EXPECT_GE(tried, 1);  // the old text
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
  EXPECT_EQ(tried, 2);  // the names as the one pass finds them, and the list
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
