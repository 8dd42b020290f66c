#include "platform/memory.h"

#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <string.h>
#endif

void plat_secure_zero(void* block, std::size_t size) {
  if (block == nullptr || size == 0) return;
#ifdef _WIN32
  SecureZeroMemory(block, size);
#else
  explicit_bzero(block, size);
#endif
}

bool plat_ct_equal(const void* a, const void* b, std::size_t size) {
  const volatile std::uint8_t* x = static_cast<const volatile std::uint8_t*>(a);
  const volatile std::uint8_t* y = static_cast<const volatile std::uint8_t*>(b);
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < size; ++i) diff = static_cast<std::uint8_t>(diff | (x[i] ^ y[i]));
  return diff == 0;
}
