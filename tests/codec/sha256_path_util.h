// SPDX-License-Identifier: Apache-2.0
// A fixture base that runs a suite once per SHA-256 compression path, through
// the codec's internal hook, and restores the run-time choice afterwards.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "codec/sha256_compress.h"

namespace codec_test {

inline std::string path_name(Sha256Path path) {
  switch (path) {
    case Sha256Path::automatic: return "automatic";
    case Sha256Path::portable: return "portable";
    case Sha256Path::sha_extensions: return "sha_extensions";
  }
  return "unknown";
}

class OnEachSha256Path : public ::testing::TestWithParam<Sha256Path> {
 protected:
  void SetUp() override {
    // Only a processor without the SHA extensions lacks a path.
    if (!sha256_test_force_path(GetParam())) {
      GTEST_SKIP() << "this build or processor has no " << path_name(GetParam()) << " path";
    }
    ASSERT_EQ(sha256_active_path(), GetParam());
  }
  void TearDown() override { sha256_test_force_path(Sha256Path::automatic); }
};

inline std::string sha256_param_name(const ::testing::TestParamInfo<Sha256Path>& info) {
  return path_name(info.param);
}

}  // namespace codec_test

#define QVESM_ON_EACH_SHA256_PATH(suite)                                                 \
  INSTANTIATE_TEST_SUITE_P(Paths, suite,                                                 \
                           ::testing::Values(Sha256Path::portable, Sha256Path::sha_extensions), \
                           codec_test::sha256_param_name)
