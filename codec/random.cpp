// SPDX-License-Identifier: Apache-2.0
#include "codec/random.h"

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "platform/alloc.h"
#include "platform/clock.h"
#include "platform/os_random.h"

namespace {
std::atomic<int (*)()> rand_hook{nullptr};
std::atomic<void (*)(unsigned)> srand_hook{nullptr};
std::atomic<std::int64_t (*)()> cpu_clock_hook{nullptr};

int draw() {
  auto fn = rand_hook.load(std::memory_order_relaxed);
  return fn != nullptr ? fn() : std::rand();
}

void reseed(unsigned seed) {
  auto fn = srand_hook.load(std::memory_order_relaxed);
  if (fn != nullptr) {
    fn(seed);
  } else {
    std::srand(seed);
  }
}

std::uint32_t low32(std::uint64_t value) { return static_cast<std::uint32_t>(value); }
std::uint32_t low32(std::int64_t value) { return static_cast<std::uint32_t>(value); }

// Where the heap puts a fresh block differs between processes and over the
// life of one; a refused allocation contributes 0.
std::uint32_t heap_address() {
  void* block = plat_alloc(1);
  auto address = reinterpret_cast<std::uintptr_t>(block);
  plat_free(block);
  return low32(static_cast<std::uint64_t>(address));
}

std::uint32_t cpu_clock() {
  auto fn = cpu_clock_hook.load(std::memory_order_relaxed);
  if (fn != nullptr) return low32(fn());
  return low32(static_cast<std::int64_t>(std::clock()));
}

// The operator's optional extra entropy, read as atol reads it: leading white
// space, an optional sign, digits up to the first non-digit, 0 without digits.
// strtol has the same grammar and, unlike atol, a defined result on overflow.
std::uint32_t operator_number() {
  const char* text = std::getenv("RANDOM");
  if (text == nullptr) return 0;
  long value = std::strtol(text, nullptr, 10);
  return low32(static_cast<std::int64_t>(value));
}

std::uint8_t fold(int r) {
  auto bits = static_cast<unsigned>(r);
  return static_cast<std::uint8_t>((bits ^ (bits >> 8) ^ (bits >> 16)) & 0xFFu);
}
}  // namespace

void random_bytes(void* buffer, std::uint32_t count) {
  if (buffer == nullptr || count == 0) return;
  if (plat_os_random(buffer, count)) return;

  // The OS generator failed: the runtime generator, reseeded for this call.
  // The generator's next value links this call to the previous one, so two
  // calls with identical time, clock and address still get different seeds.
  std::uint32_t r0 = static_cast<std::uint32_t>(draw());
  std::uint32_t address = heap_address();
  std::uint32_t t = low32(plat_now());
  std::uint32_t k = cpu_clock();
  std::uint32_t e = operator_number();
  reseed(r0 ^ address ^ t ^ k ^ e);

  for (int i = 0; i < 3; ++i) (void)draw();
  auto* out = static_cast<std::uint8_t*>(buffer);
  for (std::uint32_t i = 0; i < count; ++i) out[i] = fold(draw());
}

void random_test_set_generator(int (*rand_fn)(), void (*srand_fn)(unsigned seed)) {
  rand_hook.store(rand_fn);
  srand_hook.store(srand_fn);
}

void random_test_set_cpu_clock(std::int64_t (*clock_fn)()) { cpu_clock_hook.store(clock_fn); }
