// SPDX-License-Identifier: Apache-2.0
// A fixture base that runs a suite once per compression path of a digest,
// through the codec's internal hook, and restores the run-time choice
// afterwards. One table row per digest with paths: its hook and its name.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "codec/sha1_compress.h"
#include "codec/sha256_compress.h"
#include "codec/x86_sha.h"

#if QVESM_X86_SHA
#include <cpuid.h>
#endif

namespace codec_test {

template <class Path>
struct PathHook;

template <>
struct PathHook<Sha1Path> {
  static constexpr const char* digest = "SHA-1";
  static bool force(Sha1Path path) { return sha1_test_force_path(path); }
  static Sha1Path active() { return sha1_active_path(); }
};

template <>
struct PathHook<Sha256Path> {
  static constexpr const char* digest = "SHA-256";
  static bool force(Sha256Path path) { return sha256_test_force_path(path); }
  static Sha256Path active() { return sha256_active_path(); }
};

template <class Path>
std::string path_name(Path path) {
  switch (path) {
    case Path::automatic: return "automatic";
    case Path::portable: return "portable";
    case Path::sha_extensions: return "sha_extensions";
  }
  return "unknown";
}

// Whether this processor can run the SHA-extension paths (none are built
// where the compiler cannot target x86), asked of the processor itself
// rather than through the codec's own check, which takes the C library's
// record: a check that wrongly said no would otherwise turn these tests
// into skips instead of failures.
inline bool processor_has_sha() {
#if QVESM_X86_SHA
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7 || !__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = (ecx & (1u << 9)) != 0, sse41 = (ecx & (1u << 19)) != 0;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return ssse3 && sse41 && (ebx & (1u << 29)) != 0;
#else
  return false;
#endif
}

template <class Path>
class OnEachPath : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    if (!PathHook<Path>::force(this->GetParam())) {
      // Only a processor without the SHA extensions may lack a path; a path
      // this processor could run but the codec will not take is a fault.
      const bool processor_lacks = this->GetParam() == Path::sha_extensions && !processor_has_sha();
      if (processor_lacks) {
        GTEST_SKIP() << "this processor has no SHA extensions for the " << PathHook<Path>::digest
                     << " sha_extensions path";
      }
      FAIL() << "the " << PathHook<Path>::digest << " " << path_name(this->GetParam())
             << " path could not be chosen on a processor that can run it";
    }
    ASSERT_EQ(PathHook<Path>::active(), this->GetParam());
  }
  void TearDown() override { PathHook<Path>::force(Path::automatic); }
};

using OnEachSha1Path = OnEachPath<Sha1Path>;
using OnEachSha256Path = OnEachPath<Sha256Path>;

template <class Path>
std::string param_name(const ::testing::TestParamInfo<Path>& info) {
  return path_name(info.param);
}

}  // namespace codec_test

// Instantiates suite (derived from OnEachPath<Path>) once per path of Path.
#define QVESM_ON_EACH_PATH(suite, Path)                                                  \
  INSTANTIATE_TEST_SUITE_P(Paths, suite, ::testing::Values(Path::portable, Path::sha_extensions), \
                           codec_test::param_name<Path>)
