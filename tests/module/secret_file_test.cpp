// The secret file's bytes are the passtoken key: once the facility holds its
// own copy, no other copy may stay behind in memory that the process frees.
// Besides the module's own read buffer, the runtime's stream buffer would hold
// the file's bytes; this suite looks into it just before the stream is closed.
//
// The stream's buffer is only visible through glibc's FILE, and fclose is
// taken over in this executable alone (its own test program), forwarding to
// the real one.
#include "module_fixture.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__GLIBC__)
#include <dlfcn.h>
#include <unistd.h>

namespace {

// What the watched fclose saw: the secret file closed, and whether the stream's
// buffer still held the key's bytes at that moment.
std::string g_watched_path;
std::string g_watched_bytes;
bool g_saw_close = false;
bool g_left_in_buffer = false;

std::string path_of(FILE* stream) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(stream));
  char target[4096];
  const ssize_t n = readlink(link, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

extern "C" int fclose(FILE* stream) {
  using Fn = int (*)(FILE*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fclose"));
  if (!g_watched_path.empty() && path_of(stream) == g_watched_path) {
    g_saw_close = true;
    if (stream->_IO_buf_base != nullptr && stream->_IO_buf_end > stream->_IO_buf_base) {
      const std::string_view buffered(
          stream->_IO_buf_base, static_cast<std::size_t>(stream->_IO_buf_end - stream->_IO_buf_base));
      if (buffered.find(g_watched_bytes) != std::string_view::npos) g_left_in_buffer = true;
    }
  }
  return real(stream);
}

namespace {

class SecretFile : public ModuleFixture {
 protected:
  void TearDown() override {
    g_watched_path.clear();
    ModuleFixture::TearDown();
  }
};

TEST_F(SecretFile, NoCopyOfTheKeyStaysInTheStreamBuffer) {
  // Short and long files: one read, and reads across several chunks.
  for (const std::size_t size : {40u, 1500u, 9000u}) {
    SCOPED_TRACE(size);
    std::string key(size, '\0');
    for (std::size_t i = 0; i < size; ++i) key[i] = static_cast<char>('A' + (i * 31 + 7) % 57);
    const std::string path = write_file("secret.bin", key);
    configure("[Passtoken]\nEnable = self\nSecretFile = " + path + "\n");
    g_watched_path = std::filesystem::canonical(path).string();
    g_watched_bytes = key.substr(0, 32);
    g_saw_close = false;
    g_left_in_buffer = false;

    ASSERT_EQ(init(), 0);
    ASSERT_EQ(installed_key(), key);
    EXPECT_TRUE(g_saw_close);
    EXPECT_FALSE(g_left_in_buffer);
    g_watched_path.clear();
    pt_test_reset();
  }
}

}  // namespace
#endif
