// The OS generator on Linux: getrandom(2) from the kernel's pool. Without
// flags it blocks only until the pool was first seeded, early in boot, and
// reads of up to 256 bytes are never cut short; longer ones and interrupted
// ones are resumed where they stopped.
#include "platform/os.h"

#include <sys/random.h>

#include <cerrno>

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
