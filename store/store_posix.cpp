// SPDX-License-Identifier: Apache-2.0
// Named shared memory and locks on POSIX systems: one shm object per name,
// "/qvhost.<instance>.<m|l>.<name>" with both parts encoded, so names of
// different instances and of blocks and locks never meet.
#include "store/store.h"
#include "store/store_common.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace qvhost {

namespace {

constexpr std::uint32_t lock_ready = 0x51564C4B;  // "QVLK": the mutex was initialised

struct LockCell {
  std::uint32_t ready;
  pthread_mutex_t mutex;
  // Written by no one now. Processes of an earlier build spun on it as a hint
  // of a held mutex; it stays so the cell keeps the layout they map, and
  // such a process that finds it 0 only tries the mutex sooner.
  std::atomic<std::uint32_t> held;
  // Who holds the mutex, written by each holder once it has the mutex and
  // cleared before it lets go, and since when (milliseconds of the system's
  // monotonic clock): 0 from the holder, stamped by the first waiter that
  // has waited UNSTAMPED_WAIT_MS for it. A waiter that gives up can then
  // name the process it waited for and how long that one has held it at
  // least. A free lock is thus taken without reading the clock, which on
  // some systems takes longer now and then than the rest of the lock. Only
  // ever read for that line, never trusted for the lock itself.
  std::atomic<std::uint32_t> holder;
  std::atomic<std::int64_t> since_ms;
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<std::int64_t>::is_always_lock_free,
              "the hint and the holder's record are shared between processes");

// The process's pid, asked of the kernel once and again after a fork:
// getpid is a system call, and the lock is taken and given back on every
// request.
std::atomic<std::uint32_t> cached_pid{0};
[[maybe_unused]] const int pid_reset_on_fork =
    pthread_atfork(nullptr, nullptr, [] { cached_pid.store(0, std::memory_order_relaxed); });

std::uint32_t own_pid() {
  std::uint32_t pid = cached_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<std::uint32_t>(getpid());
    cached_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// The coarse clock: read from memory the kernel keeps up to date, without a
// system call or a time-stamp read, and ticking every few milliseconds,
// which is fine for saying how long a lock has been held.
std::int64_t monotonic_ms() {
#if defined(CLOCK_MONOTONIC_COARSE)
  const clockid_t clock = CLOCK_MONOTONIC_COARSE;
#else
  const clockid_t clock = CLOCK_MONOTONIC;
#endif
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The record shares the mutex's cache line, which the holder owns already,
// so writing it costs no transfer.
void note_holder(LockCell* c) {
  c->since_ms.store(0, std::memory_order_relaxed);
  c->holder.store(own_pid(), std::memory_order_relaxed);
}

// How long a waiter waits before it stamps the holder's record. Nearly every
// wait ends within microseconds, and a stamp before the first sleep (a clock
// read and a write to the lock's own line) made each wait longer by more than
// a tenth, and with it the time between two handovers, in which every other
// waiter waits. A failure line's time held is short by at most this much.
constexpr std::int64_t UNSTAMPED_WAIT_MS = 10;

// A waiter's stamp of a time the lock was held, taken once it has waited
// UNSTAMPED_WAIT_MS, unless an earlier waiter of the same holding stamped it
// first. The stamp is read before it is written: a compare-exchange takes
// the line from the holder even when it fails, and every waiter after the
// first would otherwise do that to the line the holder needs back to let go.
void note_found_held(LockCell* c) {
  if (c->since_ms.load(std::memory_order_relaxed) != 0) return;
  std::int64_t none = 0;
  c->since_ms.compare_exchange_strong(none, monotonic_ms(), std::memory_order_relaxed);
}

void forget_holder(LockCell* c) { c->holder.store(0, std::memory_order_relaxed); }

// The lock's record of its holder, for a waiter's failure line, with a word
// when the recorded process does not run (then the record, or the lock, is
// not what it should be).
std::string recorded_holder(const LockCell* c) {
  const std::uint32_t pid = c->holder.load(std::memory_order_relaxed);
  const std::int64_t since = c->since_ms.load(std::memory_order_relaxed);
  std::string text =
      holder_text(pid, pid == 0 || since == 0 ? -1 : monotonic_ms() - since, own_pid());
  if (pid != 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
    text += " (no process " + std::to_string(pid) + " runs here)";
  return text;
}

struct Mapping {
  void* address;
  std::size_t size;
};

// A failed call's errno in words and as its number, as the operator looks it up.
std::string cause(int error) {
  return std::string(std::strerror(error)) + " (errno " + std::to_string(error) + ")";
}

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// What the store sees of an object: its owner, its mode and its size.
std::string object_text(const struct stat& st) {
  return "owner uid " + std::to_string(st.st_uid) + ", mode " + mode_text(st.st_mode) + ", size " +
         std::to_string(static_cast<long long>(st.st_size)) + " bytes";
}

// The same for an object that could not be opened, through its file in
// /dev/shm where the system keeps them there; empty when it cannot be seen.
std::string object_text(const std::string& os_name) {
  struct stat st{};
  if (stat(("/dev/shm" + os_name).c_str(), &st) != 0) return {};
  return " (" + object_text(st) + ")";
}

// Opens the object, creating it only when absent (O_EXCL), so a name another
// user made first is never adopted unawares. An object that already exists
// is used only when it belongs to this process's effective user and grants
// no one else any access; otherwise anyone who can write it could read the
// ticket table or forge its lock. -1 and *error when refused.
// *made (when given) tells whether this call created the object.
int open_own(const std::string& os_name, std::string* error, bool* made = nullptr) {
  int fd = -1;
  if (made != nullptr) *made = false;
  // Between a failed exclusive create and the open, the last process of the
  // instance may remove the name; then it is created afresh.
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = shm_open(os_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 && made != nullptr) *made = true;
    if (fd < 0 && errno == EEXIST) fd = shm_open(os_name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0 && errno != ENOENT) break;
  }
  if (fd < 0) {
    const int open_error = errno;
    *error = "cannot open shared memory " + os_name + object_text(os_name) + ": " +
             cause(open_error) + " (this process's user is " + std::to_string(geteuid()) + ")";
    return -1;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    *error = "cannot inspect shared memory " + os_name + ": " + cause(errno);
    close(fd);
    return -1;
  }
  if (st.st_uid != geteuid()) {
    *error = "shared memory " + os_name + " belongs to user " + std::to_string(st.st_uid) +
             ", not to this process's user " + std::to_string(geteuid()) + " (" +
             object_text(st) + "); refusing to use it (remove it, or choose another --instance)";
    close(fd);
    return -1;
  }
  if ((st.st_mode & 077) != 0) {
    *error = "shared memory " + os_name + " has mode " + mode_text(st.st_mode) +
             ", which lets other users in (" + object_text(st) +
             "); refusing to use it (remove it, or choose another --instance)";
    close(fd);
    return -1;
  }
  return fd;
}

// The object is created and sized under an flock of its own descriptor, so two
// processes opening a new name at once never shrink it below what either asked
// for, and an initialiser runs exactly once.
template <typename Init>
int map_object(const std::string& os_name, std::size_t size, void** address, Init init,
               std::string* error, bool* made) {
  const int fd = open_own(os_name, error, made);
  if (fd < 0) return 3;
  int result = 3;
  if (flock(fd, LOCK_EX) != 0) {
    *error = "cannot flock shared memory " + os_name + ": " + cause(errno);
  } else {
    struct stat st{};
    if (fstat(fd, &st) != 0) {
      *error = "cannot inspect shared memory " + os_name + ": " + cause(errno);
    } else if (static_cast<std::size_t>(st.st_size) < size &&
               ftruncate(fd, static_cast<off_t>(size)) != 0) {
      *error = "cannot size shared memory " + os_name + " (" + object_text(st) + ") to " +
               std::to_string(size) + " bytes: " + cause(errno);
    } else {
      void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p == MAP_FAILED) {
        *error = "cannot map " + std::to_string(size) + " bytes of shared memory " + os_name + " (" +
                 object_text(st) + "): " + cause(errno);
      } else if (!init(p)) {
        *error = "cannot set up the lock in shared memory " + os_name + " (" + object_text(st) + ")";
        munmap(p, size);
      } else {
        *address = p;
        result = 0;
      }
    }
    flock(fd, LOCK_UN);
  }
  close(fd);
  return result;
}

bool init_lock_cell(void* p) {
  auto* cell = static_cast<LockCell*>(p);
  if (cell->ready == lock_ready) return true;
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
            pthread_mutex_init(&cell->mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  if (ok) cell->ready = lock_ready;
  return ok;
}

}  // namespace

struct SharedStore::Impl : StoreState {
  bool remove_on_close;
  BlockTable<Mapping> blocks;
  LockTable<LockCell*> locks;
  std::set<std::string> used;
  std::set<std::string> made;  // the names this process created
  std::string registry;
  int registry_fd = -1;
  bool foreign_registry = false;

  // The lock of that name, opened the first time; null with error set.
  LockCell* cell(std::string_view name) {
    if (const auto* entry = locks.recent(name)) [[likely]]
      return entry->second;
    return open_cell(name);
  }

  LockCell* open_cell(std::string_view name) {
    std::lock_guard guard(mutex);
    if (const auto* entry = locks.find(name)) return entry->second;
    const std::string os = os_name('l', name);
    if (os.size() > 255) {
      error = "the lock name " + os + " is longer than 255 bytes";
      return nullptr;
    }
    void* p = nullptr;
    bool created = false;
    if (map_object(os, sizeof(LockCell), &p, init_lock_cell, &error, &created) != 0) return nullptr;
    used.insert(os);
    if (created) made.insert(os);
    auto* c = static_cast<LockCell*>(p);
    locks.add(name, c);
    return c;
  }
};

// Every process attached to an instance is counted in the instance's
// registry object, "/qvhost.<instance>.r". Names are removed only when the
// last attached process ends, so a process that ends never takes the table
// or the lock away from the ones still running (a later process would
// otherwise make new, separate ones). A process that dies uncounted leaves
// the names in place, which errs on the side of sharing.
namespace {

// Changes the count under the registry's flock; the count after the change,
// or -1 when the registry cannot be had.
long change_count(int fd, long delta) {
  std::uint64_t count = 0;
  if (pread(fd, &count, sizeof count, 0) != static_cast<ssize_t>(sizeof count)) count = 0;
  if (delta < 0 && count == 0) return 0;
  count = delta < 0 ? count - 1 : count + 1;
  if (pwrite(fd, &count, sizeof count, 0) != static_cast<ssize_t>(sizeof count)) return -1;
  return static_cast<long>(count);
}

// Opens and locks the registry, retrying when the one opened was removed by
// a last process in the meantime.
int lock_registry(const std::string& name, std::string* error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = open_own(name, error);
    if (fd < 0) return -1;
    struct stat st{};
    if (flock(fd, LOCK_EX) == 0 && fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    close(fd);
  }
  *error = "cannot lock shared memory " + name;
  return -1;
}

// Whether an object outlives the instance's processes: a block whose name
// ends in "-Used" is a record of what was used (one-time passtokens), which
// a later process must still see; it ends with a reboot or when an
// administrator removes it. Everything else, the ticket table with its
// addresses in processes now gone among it, goes with the last process.
bool kept(const std::string& os_name, const std::string& prefix) {
  static constexpr std::string_view suffix = "-Used";
  const std::string_view name(os_name);
  const std::string_view blocks = "m.";
  return name.size() >= prefix.size() + blocks.size() + suffix.size() &&
         name.compare(prefix.size(), blocks.size(), blocks) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Removes every name of the instance but the kept ones: all shared-memory
// objects whose file name starts with the instance's prefix. Without a
// listing of the objects (no /dev/shm), the names this process used.
void remove_instance(const std::string& prefix, const std::set<std::string>& used,
                     const std::string& registry) {
  if (DIR* dir = opendir("/dev/shm")) {
    const std::string file_prefix = prefix.substr(1);  // without the leading "/"
    while (const dirent* entry = readdir(dir)) {
      std::string name(1, '/');
      name += entry->d_name;
      if (name.compare(1, file_prefix.size(), file_prefix) == 0 && !kept(name, prefix))
        shm_unlink(name.c_str());
    }
    closedir(dir);
    return;
  }
  for (const auto& os : used)
    if (!kept(os, prefix)) shm_unlink(os.c_str());
  shm_unlink(registry.c_str());
}

}  // namespace

SharedStore::SharedStore(const std::string& instance, bool remove_on_close)
    : impl_(std::make_unique<Impl>()) {
  impl_->prefix = "/qvhost." + encode_name(instance) + ".";
  impl_->remove_on_close = remove_on_close;
  impl_->registry = impl_->prefix + "r";
  const int fd = lock_registry(impl_->registry, &impl_->error);
  if (fd >= 0) {
    if (change_count(fd, +1) > 0) {
      impl_->registry_fd = fd;
      flock(fd, LOCK_UN);
    } else {
      close(fd);
    }
  } else {
    // Another user's registry: this process never counts itself, never
    // removes that user's names, and each of its own objects is checked
    // again where it is opened.
    impl_->foreign_registry = impl_->remove_on_close;
    impl_->remove_on_close = false;
  }
}

SharedStore::~SharedStore() {
  for (auto& [name, maps] : impl_->blocks)
    for (auto& m : maps) munmap(m.address, m.size);
  for (auto& [name, c] : impl_->locks.entries()) munmap(c, sizeof(LockCell));
  if (impl_->registry_fd < 0) {
    // Beside another user's registry no process of ours is ever counted, so
    // none would ever be the last: what this one created goes with it (what
    // it found there stays, and so does a kept record).
    if (impl_->foreign_registry)
      for (const auto& os : impl_->made)
        if (!kept(os, impl_->prefix)) shm_unlink(os.c_str());
    // Never counted: all this process can do safely is what it always did.
    if (impl_->remove_on_close)
      for (const auto& os : impl_->used)
        if (!kept(os, impl_->prefix)) shm_unlink(os.c_str());
    return;
  }
  const int fd = impl_->registry_fd;
  if (flock(fd, LOCK_EX) == 0) {
    if (change_count(fd, -1) == 0 && impl_->remove_on_close)
      remove_instance(impl_->prefix, impl_->used, impl_->registry);
    flock(fd, LOCK_UN);
  }
  close(fd);
}

std::string SharedStore::take_error() { return impl_->take_error(); }

int SharedStore::block(const char* name, std::size_t size, void** address) {
  std::lock_guard guard(impl_->mutex);
  auto& maps = block_entry(impl_->blocks, name);
  if (reuse_mapping(maps, size, address)) return 0;
  const std::string os = impl_->os_name('m', name);
  if (os.size() > 255) {
    impl_->error = "the shared-memory name " + os + " is longer than 255 bytes";
    return 2;
  }
  void* p = nullptr;
  bool created = false;
  if (map_object(os, size, &p, [](void*) { return true; }, &impl_->error, &created) != 0) return 3;
  if (created) impl_->made.insert(os);
  impl_->used.insert(os);
  maps.push_back({p, size});
  *address = p;
  return 0;
}

namespace {

// Its holder died: the state it guarded is as that process left it, which
// the module's own short critical sections tolerate; the mutex is made
// consistent and taken over. Any other outcome leaves the lock not held.
int settle(pthread_mutex_t* mutex, int rc) {
  if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(mutex);
  return rc;
}

#if defined(__SANITIZE_THREAD__)
void note_taken_over(pthread_mutex_t* mutex) {
  __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
  __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock, 0);
}
#else
void note_taken_over(pthread_mutex_t*) {}
#endif

}  // namespace

namespace {

int take_held(StoreState& store, LockCell* c, std::string_view name, int rc);
int refused(StoreState& store, LockCell* c, std::string_view name, int rc, std::int64_t wait_ms);
int not_released(StoreState& store, LockCell* c, std::string_view name, int rc, std::uint32_t holder);

// Takes the cell's lock; the service's result, with the cause in the store
// on a failure. A free lock is taken with the one atomic step of trylock,
// on a path that sets up no frame of its own: a process that has just let go
// and asks again keeps the lock only if it comes back before a waiter does,
// so each instruction between the two calls is a chance more for the lock,
// and the table's lines with it, to move to another processor.
inline int take(StoreState& store, LockCell* c, std::string_view name) {
  const int rc = pthread_mutex_trylock(&c->mutex);
  if (rc == 0) [[likely]] {
    note_holder(c);
    return 0;
  }
  return take_held(store, c, name, rc);
}

// The time ms after from, for the timed wait's deadline.
timespec deadline_after(const timespec& from, std::int64_t ms) {
  timespec deadline = from;
  const std::int64_t nanoseconds = from.tv_nsec + ms % 1000 * 1000000;
  deadline.tv_sec += static_cast<time_t>(ms / 1000 + nanoseconds / 1000000000);
  deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  return deadline;
}

// The rest of take(): a held lock is slept on in the kernel (the robust
// mutex's futex) until its holder lets go, at most the bounded wait, and only
// that wait reads the clocks. There is no spinning: waiters that spin and
// retry take the lock from each other far more often than a queue in the
// kernel hands it over, and each handover moves the table's cache lines to
// another processor.
//
// The wait is in two parts: UNSTAMPED_WAIT_MS, then, if the lock is still
// held, the holder's record stamped and the rest of the bounded wait.
[[gnu::noinline]] int take_held(StoreState& store, LockCell* c, std::string_view name, int rc) {
  std::int64_t wait_ms = 0;
  if (rc == EBUSY) {
    wait_ms = lock_wait_ms();
    timespec asked{};
    clock_gettime(CLOCK_REALTIME, &asked);
    const std::int64_t unstamped_ms = wait_ms < UNSTAMPED_WAIT_MS ? wait_ms : UNSTAMPED_WAIT_MS;
    timespec deadline = deadline_after(asked, unstamped_ms);
    rc = pthread_mutex_timedlock(&c->mutex, &deadline);
    if (rc == ETIMEDOUT && wait_ms > unstamped_ms) {
      note_found_held(c);
      deadline = deadline_after(asked, wait_ms);
      rc = pthread_mutex_timedlock(&c->mutex, &deadline);
    }
    // ThreadSanitizer follows a dead owner's mutex only through lock and
    // trylock; it is told here that this thread holds it now.
    if (rc == EOWNERDEAD) note_taken_over(&c->mutex);
  }
  rc = settle(&c->mutex, rc);
  if (rc == 0) {
    note_holder(c);
    return 0;
  }
  return refused(store, c, name, rc, wait_ms);
}

// The failure line of take(), out of its way: building it needs a frame and
// strings that the path of a lock taken should not pay for.
[[gnu::noinline, gnu::cold]] int refused(StoreState& store, LockCell* c, std::string_view name,
                                         int rc, std::int64_t wait_ms) {
  const std::string os = store.os_name('l', name);
  if (rc == ETIMEDOUT) {
    store.fail("the lock " + os + " was not released within " + seconds_text(wait_ms) + ": " +
                recorded_holder(c) +
                "; that holder is stuck (the lock is freed when it ends) or the lock is damaged");
  } else {
    store.fail("cannot take the lock " + os + ": " + cause(rc) + ", " + recorded_holder(c) +
               " (the lock is damaged; remove it, or choose another --instance)");
  }
  return 1;
}

inline int give_back(StoreState& store, LockCell* c, std::string_view name) {
  // The record is cleared while the mutex is still held, so the next holder
  // never has its own record wiped; an unlock the mutex refuses (this thread
  // never held it) puts back what it cleared.
  const std::uint32_t holder = c->holder.load(std::memory_order_relaxed);
  forget_holder(c);
  const int rc = pthread_mutex_unlock(&c->mutex);
  if (rc == 0) [[likely]]
    return 0;
  return not_released(store, c, name, rc, holder);
}

[[gnu::noinline, gnu::cold]] int not_released(StoreState& store, LockCell* c,
                                              std::string_view name, int rc, std::uint32_t holder) {
  if (holder != 0) c->holder.store(holder, std::memory_order_relaxed);
  store.fail("cannot release the lock " + store.os_name('l', name) + ": " + cause(rc) + ", " +
             recorded_holder(c));
  return 1;
}

}  // namespace

int SharedStore::lock(std::string_view name) {
  LockCell* c = impl_->cell(name);
  return c == nullptr ? 3 : take(*impl_, c, name);
}

namespace {

// A lock other than the one used last: its name is built (on a stack frame
// of its own, so the common path sets up none) and looked up in full.
[[gnu::noinline]] int lock_by_name(SharedStore& store, const char* queue, const char* resource,
                                   std::size_t resource_length) {
  return store.lock(LockName(queue, resource, resource_length).view());
}

[[gnu::noinline]] int unlock_by_name(SharedStore& store, const char* queue, const char* resource,
                                     std::size_t resource_length) {
  return store.unlock(LockName(queue, resource, resource_length).view());
}

}  // namespace

int SharedStore::lock(const char* queue, const char* resource, std::size_t resource_length) {
  if (const auto* entry = impl_->locks.recent(queue, resource, resource_length)) [[likely]]
    return take(*impl_, entry->second, entry->first);
  return lock_by_name(*this, queue, resource, resource_length);
}

int SharedStore::unlock(std::string_view name) {
  LockCell* c = impl_->cell(name);
  return c == nullptr ? 3 : give_back(*impl_, c, name);
}

int SharedStore::unlock(const char* queue, const char* resource, std::size_t resource_length) {
  if (const auto* entry = impl_->locks.recent(queue, resource, resource_length)) [[likely]]
    return give_back(*impl_, entry->second, entry->first);
  return unlock_by_name(*this, queue, resource, resource_length);
}

int SharedStore::try_lock(std::string_view name) {
  LockCell* c = impl_->cell(name);
  if (c == nullptr) return -1;
  const int rc = settle(&c->mutex, pthread_mutex_trylock(&c->mutex));
  if (rc == 0) {
    note_holder(c);
    return 1;
  }
  if (rc == EBUSY || rc == EDEADLK) return 0;
  impl_->fail("cannot take the lock " + impl_->os_name('l', name) + ": " + cause(rc) + ", " +
              recorded_holder(c));
  return -1;
}

// ---- Instances as this user's objects show them ---------------------------------

namespace {

constexpr std::string_view kObjectPrefix = "qvhost.";

// The instance part of an object's file name in /dev/shm ("qvhost.<instance>.<rest>"),
// or empty for a name that is none of ours.
std::string_view instance_part(std::string_view file) {
  if (file.substr(0, kObjectPrefix.size()) != kObjectPrefix) return {};
  file.remove_prefix(kObjectPrefix.size());
  const std::size_t dot = file.find('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view() : file.substr(0, dot);
}

// The count in an instance's registry (which the caller has locked, or not).
long registry_count(int fd) {
  std::uint64_t count = 0;
  if (pread(fd, &count, sizeof count, 0) != static_cast<ssize_t>(sizeof count)) return 0;
  return static_cast<long>(count);
}

}  // namespace

std::vector<InstanceObjects> list_instances() {
  std::map<std::string, InstanceObjects> found;
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return {};
  while (const dirent* entry = readdir(dir)) {
    const std::string file = entry->d_name;
    const std::string_view encoded = instance_part(file);
    std::string instance;
    if (encoded.empty() || !decode_name(encoded, &instance)) continue;
    struct stat st {};
    if (fstatat(dirfd(dir), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_uid != geteuid() || !S_ISREG(st.st_mode)) {
      continue;
    }
    InstanceObjects& item = found[instance];
    item.instance = instance;
    ++item.objects;
    item.bytes += static_cast<std::uint64_t>(st.st_size);
    const std::string os = "/" + file;
    const std::string prefix = "/qvhost." + std::string(encoded) + ".";
    if (kept(os, prefix)) item.record = true;
    if (os == prefix + "r") {
      const int fd = shm_open(os.c_str(), O_RDONLY | O_CLOEXEC, 0);
      if (fd >= 0) {
        item.processes = registry_count(fd);
        close(fd);
      }
    }
  }
  closedir(dir);
  std::vector<InstanceObjects> out;
  for (auto& [name, item] : found) out.push_back(std::move(item));
  return out;
}

int remove_instance_objects(const std::string& instance, std::string* error) {
  const std::string encoded = encode_name(instance);
  const std::string prefix = "/qvhost." + encoded + ".";
  const std::string registry = prefix + "r";
  // Held while the objects go, so no process joins the instance meanwhile.
  int fd = shm_open(registry.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd >= 0) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
      close(fd);
      *error = "the registry " + registry + " of instance \"" + instance +
               "\" belongs to another user (" + object_text(st) + ")";
      return 3;
    }
    if (flock(fd, LOCK_EX) != 0) {
      *error = "cannot lock the registry " + registry + ": " + cause(errno);
      close(fd);
      return 3;
    }
    const long processes = registry_count(fd);
    if (processes > 0) {
      *error = "instance \"" + instance + "\" is in use: " + std::to_string(processes) +
               " process" + (processes == 1 ? " is" : "es are") +
               " counted in its registry " + registry +
               " (a process that was killed stays counted; if none of the instance runs, "
               "remove its objects in /dev/shm by hand)";
      close(fd);
      return 2;
    }
  }
  std::vector<std::string> names;
  if (DIR* dir = opendir("/dev/shm")) {
    while (const dirent* entry = readdir(dir)) {
      const std::string file = entry->d_name;
      if (instance_part(file) != encoded) continue;
      struct stat st {};
      if (fstatat(dirfd(dir), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          st.st_uid != geteuid()) {
        continue;
      }
      names.push_back("/" + file);
    }
    closedir(dir);
  }
  int result = names.empty() ? 1 : 0;
  for (const std::string& os : names) {
    if (os == registry) continue;  // last, once the others are gone
    if (shm_unlink(os.c_str()) != 0 && errno != ENOENT) {
      *error = "cannot remove " + os + ": " + cause(errno);
      result = 3;
    }
  }
  if (fd >= 0) {
    if (result != 3 && shm_unlink(registry.c_str()) != 0 && errno != ENOENT) {
      *error = "cannot remove " + registry + ": " + cause(errno);
      result = 3;
    }
    close(fd);
  }
  return result;
}

}  // namespace qvhost
