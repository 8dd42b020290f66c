// SPDX-License-Identifier: Apache-2.0
// The host contract across processes: two processes attached to one
// instance share one block per name and one lock, and a process killed while
// holding the lock does not wedge the others. Each child attaches on its own
// (a fresh shared-memory open and mapping), as a second host process would.
#include "host/host.h"
#include "store/store.h"
#include "tests/proc_state.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string unique_instance() {
  static int n = 0;
  static const unsigned seed = std::random_device{}();
  return "pt" + std::to_string(seed) + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// One byte through a pipe, so parent and child can wait for each other.
struct Channel {
  int to_parent[2], to_child[2];
  Channel() {
    EXPECT_EQ(pipe(to_parent), 0);
    EXPECT_EQ(pipe(to_child), 0);
  }
  ~Channel() {
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);
  }
  static bool put(int fd, char c) { return write(fd, &c, 1) == 1; }
  static char get(int fd) {
    char c = 0;
    return read(fd, &c, 1) == 1 ? c : '\0';
  }
  bool tell_parent(char c) { return put(to_parent[1], c); }
  char from_child() { return get(to_parent[0]); }
  bool tell_child(char c) { return put(to_child[1], c); }
  char from_parent() { return get(to_child[0]); }
};

// Runs body in a child process; its result is the child's exit status.
template <typename Body>
pid_t spawn(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

int exit_status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

class Processes : public ::testing::Test {
 protected:
  void SetUp() override {
    instance = unique_instance();
    qvhost::HostOptions options;
    options.instance = instance;
    options.log = &log;
    std::string error;
    host = qvhost::Host::create(options, &error);
    ASSERT_TRUE(host) << error;
  }
  void TearDown() override {
    host.reset();
    // A killed child was never uncounted, so its instance stays; tidy up.
    const std::string prefix = "qvhost." + qvhost::encode_name(instance) + ".";
    if (DIR* dir = opendir("/dev/shm")) {
      while (const dirent* e = readdir(dir))
        if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0)
          shm_unlink(("/" + std::string(e->d_name)).c_str());
      closedir(dir);
    }
  }
  // A child that takes the lock, says 'l' on ch, and holds it until it is
  // killed.
  pid_t spawn_holder_until_killed(Channel& ch) {
    return spawn([&] {
      qvhost::SharedStore store(instance, false);
      if (store.lock("#SPT\nTicket") != 0) return 10;
      ch.tell_parent('l');
      for (;;) pause();
    });
  }
  std::string instance;
  qvhost::CaptureSink log;
  std::unique_ptr<qvhost::Host> host;
};

TEST_F(Processes, OneBlockPerNameAcrossProcesses) {
  Channel ch;
  const pid_t child = spawn([&] {
    qvhost::SharedStore store(instance, false);
    void* p = nullptr;
    if (store.block("#QV--Stubs", 2048, &p) != 0) return 10;
    const auto* bytes = static_cast<unsigned char*>(p);
    for (int i = 0; i < 2048; ++i)
      if (bytes[i] != 0) return 11;  // a new block reads as zeros
    std::memcpy(p, "from the child", 15);
    ch.tell_parent('w');
    if (ch.from_parent() != 'r') return 12;
    return std::strcmp(static_cast<char*>(p) + 100, "from the parent") == 0 ? 0 : 13;
  });
  ASSERT_EQ(ch.from_child(), 'w');
  void* p = nullptr;
  ASSERT_EQ(host->shared_memory("#QV--Stubs", 2048, &p), 0);
  EXPECT_STREQ(static_cast<char*>(p), "from the child");
  std::memcpy(static_cast<char*>(p) + 100, "from the parent", 16);
  ch.tell_child('r');
  EXPECT_EQ(exit_status(child), 0);
}

TEST_F(Processes, AnotherInstanceInAnotherProcessNeverMeets) {
  void* p = nullptr;
  ASSERT_EQ(host->shared_memory("#QV--Stubs", 64, &p), 0);
  std::memset(p, 0x77, 64);
  const std::string other = instance + "x";
  const pid_t child = spawn([&] {
    qvhost::SharedStore store(other, true);
    void* q = nullptr;
    if (store.block("#QV--Stubs", 64, &q) != 0) return 10;
    return static_cast<unsigned char*>(q)[0] == 0 ? 0 : 11;
  });
  EXPECT_EQ(exit_status(child), 0);
}

TEST_F(Processes, LockExcludesAcrossProcesses) {
  Channel ch;
  const pid_t child = spawn([&] {
    qvhost::SharedStore store(instance, false);
    const std::string name = std::string("#SPT\nTicket");
    if (store.lock(name) != 0) return 10;
    ch.tell_parent('l');
    if (ch.from_parent() != 'u') return 11;
    if (store.unlock(name) != 0) return 12;
    ch.tell_parent('f');
    return 0;
  });
  ASSERT_EQ(ch.from_child(), 'l');
  EXPECT_EQ(host->try_lock("#SPT", "Ticket", 6), 0);
  ch.tell_child('u');
  ASSERT_EQ(ch.from_child(), 'f');
  EXPECT_EQ(host->try_lock("#SPT", "Ticket", 6), 1);
  host->unlock("#SPT", "Ticket", 6);
  EXPECT_EQ(exit_status(child), 0);
}

// A wait is a short first part and then, with the holder's record stamped,
// the rest of the bound: the holder lets go, or dies, in either part.
constexpr int HOLD_PAST_FIRST_PART_MS[] = {0, 40};

TEST_F(Processes, WaitingForTheLockEndsWhenTheHolderReleasesIt) {
  // The child blocks in lock() while the parent holds it, and marks the block
  // once it has the lock: the mark shows only after the release.
  void* p = nullptr;
  ASSERT_EQ(host->shared_memory("#mark", 8, &p), 0);
  auto* mark = static_cast<volatile char*>(p);
  for (const int hold_ms : HOLD_PAST_FIRST_PART_MS) {
    SCOPED_TRACE("held " + std::to_string(hold_ms) + " ms after the child waits");
    *mark = 0;
    ASSERT_EQ(host->lock("#SPT", "Ticket", 6), 0);
    const pid_t child = spawn([&] {
      qvhost::SharedStore store(instance, false);
      void* q = nullptr;
      if (store.block("#mark", 8, &q) != 0) return 10;
      const std::string name = "#SPT\nTicket";
      if (store.lock(name) != 0) return 11;
      *static_cast<volatile char*>(q) = 1;
      return store.unlock(name) == 0 ? 0 : 12;
    });
    std::string seen;
    EXPECT_TRUE(proc_state::wait_until_blocked_on_a_lock(child, &seen))
        << "the child did not wait for the lock the parent holds: " << seen;
    usleep(static_cast<useconds_t>(hold_ms) * 1000);
    EXPECT_EQ(*mark, 0) << "the child went past the lock the parent holds";
    ASSERT_EQ(host->unlock("#SPT", "Ticket", 6), 0);
    EXPECT_EQ(exit_status(child), 0);
    EXPECT_EQ(*mark, 1);
  }
}

TEST_F(Processes, HolderKilledWhileHoldingTheLockDoesNotWedgeThem) {
  Channel ch;
  const pid_t child = spawn_holder_until_killed(ch);
  ASSERT_EQ(ch.from_child(), 'l');
  EXPECT_EQ(host->try_lock("#SPT", "Ticket", 6), 0);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  EXPECT_EQ(exit_status(child), 128 + SIGKILL);
  // The dead holder's lock is taken over, and works as before afterwards.
  ASSERT_EQ(host->try_lock("#SPT", "Ticket", 6), 1);
  EXPECT_EQ(host->unlock("#SPT", "Ticket", 6), 0);
  EXPECT_EQ(host->lock("#SPT", "Ticket", 6), 0);
  EXPECT_EQ(host->unlock("#SPT", "Ticket", 6), 0);
  const pid_t next = spawn([&] {
    qvhost::SharedStore store(instance, false);
    if (store.try_lock("#SPT\nTicket") != 1) return 10;
    return store.unlock("#SPT\nTicket") == 0 ? 0 : 11;
  });
  EXPECT_EQ(exit_status(next), 0);
}

TEST_F(Processes, KilledHolderOfABlockingWaitIsTakenOverToo) {
  // A waiter is already blocked in lock() when the holder dies.
  for (const int hold_ms : HOLD_PAST_FIRST_PART_MS) {
    SCOPED_TRACE("killed " + std::to_string(hold_ms) + " ms after the waiter waits");
    Channel ch;
    const pid_t holder = spawn_holder_until_killed(ch);
    ASSERT_EQ(ch.from_child(), 'l');
    const pid_t waiter = spawn([&] {
      qvhost::SharedStore store(instance, false);
      if (store.lock("#SPT\nTicket") != 0) return 10;
      return store.unlock("#SPT\nTicket") == 0 ? 0 : 11;
    });
    std::string seen;
    EXPECT_TRUE(proc_state::wait_until_blocked_on_a_lock(waiter, &seen))
        << "the waiter did not wait for the lock the holder keeps: " << seen;
    usleep(static_cast<useconds_t>(hold_ms) * 1000);
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    EXPECT_EQ(exit_status(holder), 128 + SIGKILL);
    EXPECT_EQ(exit_status(waiter), 0);
    // Taken over and given back: the lock works as before.
    EXPECT_EQ(host->lock("#SPT", "Ticket", 6), 0);
    EXPECT_EQ(host->unlock("#SPT", "Ticket", 6), 0);
  }
}

}  // namespace

namespace {

// The instance's objects as /dev/shm lists them.
std::vector<std::string> objects_of(const std::string& instance) {
  std::vector<std::string> names;
  const std::string prefix = "qvhost." + qvhost::encode_name(instance) + ".";
  if (DIR* dir = opendir("/dev/shm")) {
    while (const dirent* e = readdir(dir))
      if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0) names.push_back(e->d_name);
    closedir(dir);
  }
  return names;
}

TEST_F(Processes, AProcessThatEndsLeavesTheBlocksToTheOthers) {
  void* p = nullptr;
  ASSERT_EQ(host->shared_memory("#QV--Stubs", 64, &p), 0);
  // One process writes and ends (removing what it may), a later one must
  // still find the same block and the same lock.
  const pid_t first = spawn([&] {
    qvhost::SharedStore store(instance, true);
    void* q = nullptr;
    if (store.block("#QV--Stubs", 64, &q) != 0) return 10;
    std::memcpy(q, "first", 6);
    if (store.lock("#SPT\nTicket") != 0 || store.unlock("#SPT\nTicket") != 0) return 11;
    return 0;
  });
  ASSERT_EQ(exit_status(first), 0);
  ASSERT_EQ(host->lock("#SPT", "Ticket", 6), 0);
  const pid_t second = spawn([&] {
    qvhost::SharedStore store(instance, true);
    void* q = nullptr;
    if (store.block("#QV--Stubs", 64, &q) != 0) return 10;
    if (std::strcmp(static_cast<char*>(q), "first") != 0) return 11;
    return store.try_lock("#SPT\nTicket") == 0 ? 0 : 12;  // the parent holds it
  });
  EXPECT_EQ(exit_status(second), 0);
  host->unlock("#SPT", "Ticket", 6);
  EXPECT_STREQ(static_cast<char*>(p), "first");
}

TEST_F(Processes, TheLastProcessRemovesTheInstance) {
  void* p = nullptr;
  ASSERT_EQ(host->shared_memory("#QV--Stubs", 64, &p), 0);
  host->lock("#SPT", "Ticket", 6);
  host->unlock("#SPT", "Ticket", 6);
  EXPECT_GE(objects_of(instance).size(), 3u);  // block, lock, registry
  host.reset();
  EXPECT_TRUE(objects_of(instance).empty());
}

TEST_F(Processes, KeepingHostLeavesTheInstanceForLaterProcesses) {
  host.reset();
  qvhost::HostOptions options;
  options.instance = instance;
  options.remove_shared_on_close = false;
  std::string error;
  host = qvhost::Host::create(options, &error);
  ASSERT_TRUE(host) << error;
  void* p = nullptr;
  ASSERT_EQ(host->shared_memory("#kept", 8, &p), 0);
  std::memcpy(p, "kept", 5);
  host.reset();
  EXPECT_FALSE(objects_of(instance).empty());
  options.remove_shared_on_close = true;
  host = qvhost::Host::create(options, &error);
  ASSERT_TRUE(host) << error;
  ASSERT_EQ(host->shared_memory("#kept", 8, &p), 0);
  EXPECT_STREQ(static_cast<char*>(p), "kept");
  host.reset();
  EXPECT_TRUE(objects_of(instance).empty());
}

}  // namespace

// ---- Objects another user made first ----------------------------------------------

namespace {

// The OS name the host gives a block ('m') or lock ('l') of an instance.
std::string os_name(const std::string& instance, char kind, const std::string& name) {
  return "/qvhost." + qvhost::encode_name(instance) + "." + kind + "." + qvhost::encode_name(name);
}

// Makes the object first, as the user `uid` would, with the given mode; true
// when it was made. Runs in a child, so this process keeps its own user.
bool squat(const std::string& os, uid_t uid, mode_t mode) {
  const pid_t pid = spawn([&] {
    if (uid != geteuid() && setresuid(uid, uid, uid) != 0) return 10;
    const int fd = shm_open(os.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return 11;
    if (fchmod(fd, mode) != 0 || ftruncate(fd, 4096) != 0) return 12;
    close(fd);
    return 0;
  });
  return exit_status(pid) == 0;
}

constexpr uid_t nobody = 65534;

struct Squat {
  const char* what;
  uid_t uid;  // 0: this process's user
  mode_t mode;
  const char* message;
  const char* seen;  // the owner, mode and size the line names
};

const Squat squats[] = {
    {"another user's, private to it", nobody, 0600, "belongs to user 65534",
     "owner uid 65534, mode 0600, size 4096 bytes"},
    {"another user's, open to all", nobody, 0666, "belongs to user 65534",
     "owner uid 65534, mode 0666, size 4096 bytes"},
    {"ours, but others may write it", 0, 0666, "has mode 0666",
     "owner uid 0, mode 0666, size 4096 bytes"},
    {"ours, but the group may read it", 0, 0640, "has mode 0640",
     "owner uid 0, mode 0640, size 4096 bytes"},
};

TEST_F(Processes, SquattedBlockIsRefusedWithTheReason) {
  ASSERT_EQ(geteuid(), 0u) << "making another user's objects needs root";
  int n = 0;
  for (const Squat& s : squats) {
    const std::string name = "#squat" + std::to_string(++n);
    const std::string os = os_name(instance, 'm', name);
    ASSERT_TRUE(squat(os, s.uid == 0 ? geteuid() : s.uid, s.mode)) << s.what;
    void* p = nullptr;
    EXPECT_EQ(host->shared_memory(name.c_str(), 64, &p), 3) << s.what;
    const std::string why = host->take_service_error();
    EXPECT_NE(why.find(os), std::string::npos) << s.what << ": " << why;
    EXPECT_NE(why.find(s.message), std::string::npos) << s.what << ": " << why;
    EXPECT_NE(why.find(s.seen), std::string::npos) << s.what << ": " << why;
  }
  // A name nobody made first is still ours to create.
  void* p = nullptr;
  EXPECT_EQ(host->shared_memory("#fresh", 64, &p), 0);
  EXPECT_EQ(host->take_service_error(), "");
}

// A user who cannot even open another user's object is told whose it is and
// the errno of the open that failed.
TEST_F(Processes, BlockThisUserCannotOpenNamesItsOwnerAndTheErrno) {
  ASSERT_EQ(geteuid(), 0u) << "running as another user needs root";
  const std::string os = os_name(instance, 'm', "#private");
  ASSERT_TRUE(squat(os, geteuid(), 0600));
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = spawn([&] {
    close(out[0]);
    if (setresuid(nobody, nobody, nobody) != 0) return 10;
    qvhost::SharedStore store(instance, false);
    void* p = nullptr;
    if (store.block("#private", 64, &p) != 3) return 11;
    const std::string why = store.take_error();
    return write(out[1], why.data(), why.size()) == static_cast<ssize_t>(why.size()) ? 0 : 12;
  });
  close(out[1]);
  std::string why;
  char buffer[512];
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;)
    why.append(buffer, static_cast<std::size_t>(got));
  close(out[0]);
  EXPECT_EQ(exit_status(child), 0);
  EXPECT_NE(why.find("cannot open shared memory " + os), std::string::npos) << why;
  EXPECT_NE(why.find("(owner uid 0, mode 0600, size 4096 bytes)"), std::string::npos) << why;
  EXPECT_NE(why.find("(errno " + std::to_string(EACCES) + ")"), std::string::npos) << why;
  EXPECT_NE(why.find("this process's user is 65534"), std::string::npos) << why;
}

TEST_F(Processes, SquattedLockIsRefusedNeverTaken) {
  ASSERT_EQ(geteuid(), 0u) << "making another user's objects needs root";
  for (const Squat& s : squats) {
    host.reset();
    instance = unique_instance();
    ASSERT_TRUE(squat(os_name(instance, 'l', "#SPT\nTicket"), s.uid == 0 ? geteuid() : s.uid,
                      s.mode))
        << s.what;
    qvhost::HostOptions options;
    options.instance = instance;
    std::string error;
    host = qvhost::Host::create(options, &error);
    ASSERT_TRUE(host) << error;
    EXPECT_NE(host->lock("#SPT", "Ticket", 6), 0) << s.what;
    EXPECT_NE(host->take_service_error().find(s.message), std::string::npos) << s.what;
    EXPECT_LT(host->try_lock("#SPT", "Ticket", 6), 0) << s.what;
  }
}

// Beside another user's registry this host never counts itself in it and
// never removes that user's names; and since no process of ours is ever the
// last one there, each takes away what it made itself: nothing of ours stays.
TEST_F(Processes, AnotherUsersRegistryNeitherCountsNorRemovesItsNames) {
  ASSERT_EQ(geteuid(), 0u) << "making another user's objects needs root";
  host.reset();
  instance = unique_instance();
  const std::string registry = "/qvhost." + qvhost::encode_name(instance) + ".r";
  ASSERT_TRUE(squat(registry, nobody, 0600));
  qvhost::HostOptions options;
  options.instance = instance;
  std::string error;
  host = qvhost::Host::create(options, &error);
  ASSERT_TRUE(host) << error;
  void* block = nullptr;
  ASSERT_EQ(host->shared_memory("#QV--Stubs", 2048, &block), 0) << host->take_service_error();
  ASSERT_EQ(host->lock("#SPT", "Ticket", 6), 0);
  ASSERT_EQ(host->unlock("#SPT", "Ticket", 6), 0);
  EXPECT_EQ(objects_of(instance).size(), 3u);  // the registry, the block, the lock
  host.reset();
  // The squatter's object is left alone, and it alone is left.
  const auto left = objects_of(instance);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ("/" + left.front(), registry);
  const int fd = shm_open(registry.c_str(), O_RDONLY, 0);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  shm_unlink(registry.c_str());
}

// ---- A damaged lock ---------------------------------------------------------------

TEST_F(Processes, DamagedLockCellIsAnErrorNotAnOpenDoor) {
  ASSERT_EQ(host->lock("#SPT", "Ticket", 6), 0);
  ASSERT_EQ(host->unlock("#SPT", "Ticket", 6), 0);
  // Scribble over the mutex but leave the cell's "initialised" mark, as a
  // stray write of the owning user would.
  const std::string os = os_name(instance, 'l', "#SPT\nTicket");
  const int fd = shm_open(os.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  void* p = mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(p, MAP_FAILED);
  std::memset(static_cast<char*>(p) + 4, 0xFF, 40);
  munmap(p, 64);

  EXPECT_NE(host->lock("#SPT", "Ticket", 6), 0);
  const std::string why = host->take_service_error();
  EXPECT_NE(why.find(os), std::string::npos) << why;
  EXPECT_NE(why.find("damaged"), std::string::npos) << why;
  EXPECT_LT(host->try_lock("#SPT", "Ticket", 6), 0);
}

}  // namespace

// ---- A holder that never lets go ----------------------------------------------

namespace {

// The seconds in "... for 1.2 seconds" after `after` in text; -1 when absent.
double seconds_after(const std::string& text, const std::string& after) {
  const auto at = text.find(after);
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + after.size(), nullptr);
}

class StuckHolder : public Processes {
 protected:
  void TearDown() override {
    qvhost::store_test_set_lock_wait(0);
    Processes::TearDown();
  }
};

TEST_F(StuckHolder, WaiterNamesTheHoldingPidAndHowLongItHeld) {
  qvhost::store_test_set_lock_wait(300);
  Channel ch;
  const pid_t child = spawn([&] {
    qvhost::SharedStore store(instance, false);
    if (store.lock("#SPT\nTicket") != 0) return 10;
    ch.tell_parent('l');
    if (ch.from_parent() != 'u') return 11;
    return store.unlock("#SPT\nTicket") == 0 ? 0 : 12;
  });
  ASSERT_EQ(ch.from_child(), 'l');
  EXPECT_EQ(host->lock("#SPT", "Ticket", 6), 1);
  const std::string why = host->take_service_error();
  EXPECT_NE(why.find(os_name(instance, 'l', "#SPT\nTicket")), std::string::npos) << why;
  EXPECT_NE(why.find("not released within 0.3 seconds"), std::string::npos) << why;
  const std::string holder = "held by process " + std::to_string(child) + " for ";
  // Held at least as long as this process waited for it (the holder's clock
  // ticks every few milliseconds).
  EXPECT_GE(seconds_after(why, holder), 0.2) << why;
  EXPECT_EQ(why.find("no process"), std::string::npos) << why;
  ch.tell_child('u');
  EXPECT_EQ(exit_status(child), 0);
  // Released, the lock is had again, and no stale holder is named after it.
  ASSERT_EQ(host->lock("#SPT", "Ticket", 6), 0);
  EXPECT_EQ(host->unlock("#SPT", "Ticket", 6), 0);
  EXPECT_EQ(host->take_service_error(), "");
}

}  // namespace
