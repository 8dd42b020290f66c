// SPDX-License-Identifier: Apache-2.0
#include "platform/os_random.h"

#include <atomic>
#include <cstring>

#include "platform/memory.h"
#include "platform/os.h"

namespace {
std::atomic<bool (*)(void*, std::size_t)> hook{nullptr};
std::atomic<bool (*)(void*, std::size_t)> source_hook{nullptr};

bool read_source(void* buffer, std::size_t size) {
  auto fn = source_hook.load(std::memory_order_relaxed);
  return (fn != nullptr ? fn : plat_os_random_system)(buffer, size);
}

// Hands out size bytes from the pool, refilling it in one large read when it
// holds fewer. What is left of an old fill when a request does not fit in it
// is wiped and never handed out, so a request's bytes come from one read.
bool take_from_pool(PlatRandomPool& pool, unsigned char* out, std::size_t size) {
  if (pool.left < size) {
    plat_secure_zero(pool.bytes, pool.left);
    pool.left = 0;
    if (!read_source(pool.bytes, sizeof pool.bytes)) {
      plat_secure_zero(pool.bytes, sizeof pool.bytes);
      return false;
    }
    pool.left = sizeof pool.bytes;
  }
  unsigned char* from = pool.bytes + pool.left - size;
  std::memcpy(out, from, size);
  plat_secure_zero(from, size);
  pool.left -= size;
  return true;
}
}  // namespace

bool plat_os_random(void* buffer, std::size_t size) {
  auto fn = hook.load(std::memory_order_relaxed);
  if (fn != nullptr) return fn(buffer, size);
  if (size == 0) return true;
  if (buffer == nullptr) return false;
  // Nonces and salts are a few bytes; a large request gains nothing from the
  // pool and would only empty it.
  if (size > plat_os_random_pool_largest) return read_source(buffer, size);
  PlatRandomPool* pool = plat_os_random_pool_lock();
  if (pool == nullptr) return read_source(buffer, size);
  const bool ok = take_from_pool(*pool, static_cast<unsigned char*>(buffer), size);
  plat_os_random_pool_unlock();
  return ok;
}

void plat_test_set_os_random(bool (*fn)(void*, std::size_t)) { hook.store(fn); }

void plat_test_set_os_random_source(bool (*fn)(void*, std::size_t)) {
  // Bytes read from the previous source are dropped, so a test sees only
  // bytes from its own.
  PlatRandomPool* pool = plat_os_random_pool_lock();
  source_hook.store(fn);
  if (pool == nullptr) return;
  plat_secure_zero(pool->bytes, sizeof pool->bytes);
  pool->left = 0;
  plat_os_random_pool_unlock();
}
