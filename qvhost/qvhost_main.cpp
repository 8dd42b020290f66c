// SPDX-License-Identifier: Apache-2.0
#include "qvhost/cli.h"
#include "tools/prompt/prompt.h"
#include "platform/memory.h"

#include <cstdlib>
#include <new>

#ifdef _WIN32
#include <malloc.h>
#define QVHOST_BLOCK_SIZE(p) _msize(p)
#else
#include <malloc.h>
#define QVHOST_BLOCK_SIZE(p) malloc_usable_size(p)
#endif

// Every block this program frees is zeroed first. Passwords pass through
// strings, JSON values and the parser's buffers; each time one of them grows,
// the old block would otherwise be left in the heap with its copy of the text.
void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  plat_secure_zero(p, QVHOST_BLOCK_SIZE(p));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

int main(int argc, char** argv) {
  // Output asked for and lost (qvhost --help >/dev/full) is a failed command.
  qvprompt::close_stdout_at_exit("qvhost", 1);
  return qvhost::cli::run(argc, argv);
}
