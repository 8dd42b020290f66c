// SPDX-License-Identifier: Apache-2.0
// SHA-256 and HMAC-SHA-256: ours beside OpenSSL's libcrypto on the same inputs.
//
// Two OpenSSL peers for the digest: "openssl" is its low-level
// SHA256_Init/Update/Final on a stack context, the shortest road to its
// SHA-extension code; "evp" is EVP_DigestInit_ex2/Update/Final_ex on a reused
// context, the interface OpenSSL recommends. HMAC is timed on a token-sized
// message under a key of the default key's 41 bytes, ours against OpenSSL's
// one-shot HMAC().
#define OPENSSL_SUPPRESS_DEPRECATED  // SHA256_Init and friends are the peer here
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/hmac.h"
#include "codec/sha256.h"
#include "codec/sha256_compress.h"

namespace {

std::vector<std::uint8_t> filler(std::size_t size, std::uint32_t seed = 0x9E3779B9u) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

void processed(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

const EVP_MD* peer_md() {
  static EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) {
      std::fprintf(stderr, "OpenSSL has no SHA256\n");
      std::exit(1);
    }
    return fetched;
  }();
  return md;
}

// ---- Streaming: reset, one input, result.

void stream_ours(benchmark::State& state, std::size_t size) {
  const auto data = filler(size);
  Sha256Context context;
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  for (auto _ : state) {
    sha256_reset(&context);
    sha256_input(&context, data.data(), static_cast<std::uint32_t>(size));
    if (sha256_result(&context, digest) != SHA256_OK) state.SkipWithError("sha256_result failed");
    benchmark::DoNotOptimize(digest);
  }
  processed(state, size);
}

// The portable compression, which serves processors without the SHA
// extensions, forced through the codec's internal hook for this case only.
void stream_portable(benchmark::State& state, std::size_t size) {
  sha256_test_force_path(Sha256Path::portable);
  stream_ours(state, size);
  sha256_test_force_path(Sha256Path::automatic);
}

void stream_openssl_lowlevel(benchmark::State& state, std::size_t size) {
  const auto data = filler(size);
  SHA256_CTX context;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    if (SHA256_Init(&context) != 1 || SHA256_Update(&context, data.data(), size) != 1 ||
        SHA256_Final(digest, &context) != 1) {
      state.SkipWithError("SHA256_* failed");
    }
    benchmark::DoNotOptimize(digest);
  }
  processed(state, size);
}

void stream_openssl_evp(benchmark::State& state, std::size_t size) {
  const auto data = filler(size);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    if (EVP_DigestInit_ex2(context, peer_md(), nullptr) != 1 ||
        EVP_DigestUpdate(context, data.data(), size) != 1 ||
        EVP_DigestFinal_ex(context, digest, &length) != 1) {
      state.SkipWithError("EVP digest failed");
    }
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  processed(state, size);
}

// ---- One shot: ours wipes its stack context on the way out.

void oneshot_ours(benchmark::State& state, std::size_t size) {
  const auto data = filler(size);
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  for (auto _ : state) {
    if (sha256_digest(data.data(), static_cast<std::uint32_t>(size), digest) != 0) {
      state.SkipWithError("sha256_digest failed");
    }
    benchmark::DoNotOptimize(digest);
  }
  processed(state, size);
}

void oneshot_openssl_lowlevel(benchmark::State& state, std::size_t size) {
  const auto data = filler(size);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(data.data(), size, digest);
    benchmark::DoNotOptimize(digest);
  }
  processed(state, size);
}

void oneshot_openssl_evp(benchmark::State& state, std::size_t size) {
  const auto data = filler(size);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    if (EVP_Digest(data.data(), size, digest, &length, peer_md(), nullptr) != 1) {
      state.SkipWithError("EVP_Digest failed");
    }
    benchmark::DoNotOptimize(digest);
  }
  processed(state, size);
}

// ---- HMAC-SHA-256 of a token-sized message.

// The version-2 token digest's input for an 8-character user and group: four
// fields of 11, 8, 8 and 8 bytes, each after its 4-byte length, 51 bytes in all.
constexpr std::size_t kTokenMessage = 51;
constexpr std::size_t kKey = 41;

void hmac_ours(benchmark::State& state) {
  const auto key = filler(kKey, 0x1234567u);
  const auto data = filler(kTokenMessage);
  std::uint8_t mac[HMAC_SHA256_SIZE];
  for (auto _ : state) {
    if (hmac_sha256(key.data(), kKey, data.data(), kTokenMessage, mac) != 0) {
      state.SkipWithError("hmac_sha256 failed");
    }
    benchmark::DoNotOptimize(mac);
  }
  processed(state, kTokenMessage);
}

void hmac_openssl(benchmark::State& state) {
  const auto key = filler(kKey, 0x1234567u);
  const auto data = filler(kTokenMessage);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(kKey), data.data(), kTokenMessage, mac,
             &length) == nullptr) {
      state.SkipWithError("HMAC failed");
    }
    benchmark::DoNotOptimize(mac);
  }
  processed(state, kTokenMessage);
}

template <typename Fn, typename... Args>
void add(const std::string& name, Fn fn, Args... args) {
  benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) { fn(state, args...); });
}

[[maybe_unused]] const bool registered = [] {
  for (std::size_t size : {std::size_t{64}, std::size_t{8192}}) {
    const std::string tag = size == 64 ? "64B" : "8KiB";
    add("sha256_" + tag + "/ours", stream_ours, size);
    add("sha256_" + tag + "/openssl", stream_openssl_lowlevel, size);
    add("sha256_" + tag + "/evp", stream_openssl_evp, size);
  }
  add("sha256_oneshot_64B/ours", oneshot_ours, std::size_t{64});
  add("sha256_oneshot_64B/openssl", oneshot_openssl_lowlevel, std::size_t{64});
  add("sha256_oneshot_64B/evp", oneshot_openssl_evp, std::size_t{64});
  add("sha256_8KiB_portable/ours", stream_portable, std::size_t{8192});
  add("sha256_8KiB_portable/openssl", stream_openssl_lowlevel, std::size_t{8192});
  add("hmac_sha256_token/ours", hmac_ours);
  add("hmac_sha256_token/openssl", hmac_openssl);
  return true;
}();

}  // namespace
