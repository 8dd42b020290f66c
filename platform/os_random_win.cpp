// SPDX-License-Identifier: Apache-2.0
// The OS generator on Windows: BCryptGenRandom with the system's preferred
// generator, which needs no algorithm handle of ours.
//
// The store of bytes drawn ahead is a static block of the library under a
// slim reader/writer lock; Windows has no fork, so no other process ever
// starts with a copy of it.
#include "platform/os.h"

#include <windows.h>
#include <bcrypt.h>

#include "platform/memory.h"

bool plat_os_random_system(void* buffer, std::size_t size) {
  if (size == 0) return true;
  if (buffer == nullptr) return false;
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ULONG chunk = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
    const NTSTATUS status =
        BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return false;  // not NT_SUCCESS
    out += chunk;
    size -= chunk;
  }
  return true;
}

namespace {
SRWLOCK pool_lock = SRWLOCK_INIT;
PlatRandomPool pool_block;
bool pool_wiped = false;  // guarded by pool_lock

// Wipes the store when the process ends or the library is unloaded; a later
// request reads the generator directly.
struct PoolWiper {
  ~PoolWiper() {
    AcquireSRWLockExclusive(&pool_lock);
    plat_secure_zero(&pool_block, sizeof pool_block);
    pool_wiped = true;
    ReleaseSRWLockExclusive(&pool_lock);
  }
} pool_wiper;
}  // namespace

PlatRandomPool* plat_os_random_pool_lock() {
  AcquireSRWLockExclusive(&pool_lock);
  if (pool_wiped) {
    ReleaseSRWLockExclusive(&pool_lock);
    return nullptr;
  }
  return &pool_block;
}

void plat_os_random_pool_unlock() { ReleaseSRWLockExclusive(&pool_lock); }
