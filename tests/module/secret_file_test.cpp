// SPDX-License-Identifier: Apache-2.0
// The secret file's bytes are the passtoken key: they are read once, straight
// into storage sized from the file, and no runtime stream buffer (which fclose
// frees without wiping) ever holds them.
//
// read, fopen and fclose are taken over in this executable alone (its own test
// program), each forwarding to the real one, to see how the file is read.
// This file stands in for C library calls; the fortified inline wrappers of
// those calls would clash with the definitions here.
#undef _FORTIFY_SOURCE
#include "tests/passtoken/test_key.h"
#include "module_fixture.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <dlfcn.h>
#include <unistd.h>

namespace {

std::string g_watched_path;
std::vector<std::size_t> g_reads;  // the sizes asked for by each read of the file
bool g_stream_opened = false;

std::string path_of_fd(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = readlink(link, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  using Fn = ssize_t (*)(int, void*, size_t);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "read"));
  if (!g_watched_path.empty() && path_of_fd(fd) == g_watched_path) g_reads.push_back(count);
  return real(fd, buffer, count);
}

extern "C" FILE* fopen(const char* path, const char* mode) {
  using Fn = FILE* (*)(const char*, const char*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fopen"));
  FILE* stream = real(path, mode);
  if (stream != nullptr && !g_watched_path.empty() && path_of_fd(fileno(stream)) == g_watched_path)
    g_stream_opened = true;
  return stream;
}

namespace {

class SecretFile : public ModuleFixture {
 protected:
  void TearDown() override {
    g_watched_path.clear();
    ModuleFixture::TearDown();
  }
};

TEST_F(SecretFile, ReadOnceIntoStorageSizedFromTheFileWithoutAStream) {
  // Short and long files, up to the 64 KiB limit.
  for (const std::size_t size : {40u, 1500u, 9000u, 65536u}) {
    SCOPED_TRACE(size);
    std::string key(size, '\0');
    for (std::size_t i = 0; i < size; ++i) key[i] = static_cast<char>('A' + (i * 31 + 7) % 57);
    const std::string path = write_file("secret.bin", key);
    configure("[Passtoken]\nEnable = self\nSecretFile = " + path + "\n");
    g_watched_path = std::filesystem::canonical(path).string();
    g_reads.clear();
    g_stream_opened = false;

    ASSERT_EQ(init(), 0);
    ASSERT_EQ(installed_key(), key);
    EXPECT_EQ(g_reads, std::vector<std::size_t>{size});
    EXPECT_FALSE(g_stream_opened);
    g_watched_path.clear();
    reset_with_test_builtin_key();
  }
}

}  // namespace
#endif
