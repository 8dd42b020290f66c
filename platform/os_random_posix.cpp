// SPDX-License-Identifier: Apache-2.0
// The OS generator on Linux: getrandom(2) from the kernel's pool. Without
// flags it blocks only until the pool was first seeded, early in boot, and
// reads of up to 256 bytes are never cut short; longer ones and interrupted
// ones are resumed where they stopped.
//
// The store of bytes drawn ahead lives in a page of its own that the kernel
// empties in a child at fork (MADV_WIPEONFORK, Linux 4.14 and later), and a
// fork handler empties it as well, so a child never hands out the bytes its
// parent will. The handler also keeps the lock usable in the child.
#include "platform/os.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>

#include <cerrno>

#include "platform/memory.h"

bool plat_os_random_system(void* buffer, std::size_t size) {
  if (size == 0) return true;
  if (buffer == nullptr) return false;
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t n = getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // ENOSYS on an old kernel, EFAULT, ...
    }
    if (n == 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

namespace {
pthread_mutex_t pool_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t pool_once = PTHREAD_ONCE_INIT;
PlatRandomPool* pool = nullptr;  // guarded by pool_mutex once set up

void before_fork() { pthread_mutex_lock(&pool_mutex); }
void after_fork_parent() { pthread_mutex_unlock(&pool_mutex); }
void after_fork_child() {
  // Only the forking thread lives on in the child, and it holds the lock.
  if (pool != nullptr) {
    plat_secure_zero(pool->bytes, sizeof pool->bytes);
    pool->left = 0;
  }
  pthread_mutex_unlock(&pool_mutex);
}

void set_up_pool() {
  void* page = mmap(nullptr, sizeof(PlatRandomPool), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return;
  // An older kernel refuses the advice; the fork handler alone then empties
  // the child's store. The page is not swapped out, so drawn bytes do not
  // reach the disk.
#ifdef MADV_WIPEONFORK
  (void)madvise(page, sizeof(PlatRandomPool), MADV_WIPEONFORK);
#endif
  (void)mlock(page, sizeof(PlatRandomPool));
  if (pthread_atfork(before_fork, after_fork_parent, after_fork_child) != 0) {
    munmap(page, sizeof(PlatRandomPool));
    return;
  }
  pool = static_cast<PlatRandomPool*>(page);  // fresh anonymous pages are zero: left is 0
}

// Wipes the store when the process ends or the library is unloaded; a later
// request reads the generator directly.
struct PoolWiper {
  ~PoolWiper() {
    pthread_mutex_lock(&pool_mutex);
    if (pool != nullptr) {
      plat_secure_zero(pool, sizeof *pool);
      munmap(pool, sizeof *pool);
      pool = nullptr;
    }
    pthread_mutex_unlock(&pool_mutex);
  }
} pool_wiper;
}  // namespace

PlatRandomPool* plat_os_random_pool_lock() {
  pthread_once(&pool_once, set_up_pool);
  pthread_mutex_lock(&pool_mutex);
  if (pool == nullptr) {
    pthread_mutex_unlock(&pool_mutex);
    return nullptr;
  }
  return pool;
}

void plat_os_random_pool_unlock() { pthread_mutex_unlock(&pool_mutex); }
