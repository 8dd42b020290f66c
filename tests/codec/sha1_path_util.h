// SPDX-License-Identifier: Apache-2.0
// A fixture base that runs a suite once per SHA-1 compression path, through
// the codec's internal hook, and restores the run-time choice afterwards.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "codec/sha1_compress.h"

namespace codec_test {

inline std::string path_name(Sha1Path path) {
  switch (path) {
    case Sha1Path::automatic: return "automatic";
    case Sha1Path::portable: return "portable";
    case Sha1Path::sha_extensions: return "sha_extensions";
  }
  return "unknown";
}

class OnEachSha1Path : public ::testing::TestWithParam<Sha1Path> {
 protected:
  void SetUp() override {
    if (!sha1_test_force_path(GetParam())) {
      GTEST_SKIP() << "this build or processor has no " << path_name(GetParam()) << " path";
    }
    ASSERT_EQ(sha1_active_path(), GetParam());
  }
  void TearDown() override { sha1_test_force_path(Sha1Path::automatic); }
};

inline std::string param_name(const ::testing::TestParamInfo<Sha1Path>& info) {
  return path_name(info.param);
}

}  // namespace codec_test

#define QVESM_ON_EACH_SHA1_PATH(suite)                                            \
  INSTANTIATE_TEST_SUITE_P(Paths, suite,                                          \
                           ::testing::Values(Sha1Path::portable, Sha1Path::sha_extensions), \
                           codec_test::param_name)
