// The OS generator on Windows: BCryptGenRandom with the system's preferred
// generator, which needs no algorithm handle of ours.
#include "platform/os.h"

#include <windows.h>
#include <bcrypt.h>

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
