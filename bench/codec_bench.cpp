// SPDX-License-Identifier: Apache-2.0
// SHA-1, MD5 and base64: ours beside OpenSSL's libcrypto on the same inputs.
//
// Small inputs are timed as one-shot calls including the context's allocation,
// the way the passtoken and password-hash code call them (ours: sha1_digest,
// md5_digest; OpenSSL: EVP_Digest, which allocates its context per call, with
// the algorithm fetched once beforehand so no lookup is timed). Large inputs
// are timed through a context reused across iterations, so the figure is the
// compression itself.
// SHA1_Init, MD5_Init and friends are OpenSSL's fastest road to its digests,
// deprecated in 3.0 but still there; they are a peer here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/base64.h"
#include "codec/md5.h"
#include "codec/random.h"
#include "codec/sha1.h"
#include "codec/sha1_compress.h"

namespace {

std::vector<std::uint8_t> filler(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = 0x9E3779B9u;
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

EVP_MD* fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) {
    std::fprintf(stderr, "OpenSSL has no %s\n", name);
    std::exit(1);
  }
  return md;
}

EVP_MD* peer_sha1() {
  static EVP_MD* md = fetched("SHA1");
  return md;
}
EVP_MD* peer_md5() {
  static EVP_MD* md = fetched("MD5");
  return md;
}

// ---- One-shot digests, context allocation included.

void sha1_oneshot_ours(benchmark::State& state, std::size_t size) {
  const auto data = filler(size);
  std::uint8_t digest[SHA1_DIGEST_SIZE];
  for (auto _ : state) {
    if (sha1_digest(data.data(), static_cast<std::uint32_t>(size), digest) != 0) {
      state.SkipWithError("sha1_digest failed");
    }
    benchmark::DoNotOptimize(digest);
  }
  processed(state, size);
}

void md5_oneshot_ours(benchmark::State& state, std::size_t size) {
  const auto data = filler(size);
  std::uint8_t digest[MD5_DIGEST_SIZE];
  for (auto _ : state) {
    if (md5_digest(data.data(), static_cast<std::uint32_t>(size), digest) != 0) {
      state.SkipWithError("md5_digest failed");
    }
    benchmark::DoNotOptimize(digest);
  }
  processed(state, size);
}

void oneshot_openssl(benchmark::State& state, const EVP_MD* md, std::size_t size) {
  const auto data = filler(size);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    if (EVP_Digest(data.data(), size, digest, &length, md, nullptr) != 1) {
      state.SkipWithError("EVP_Digest failed");
    }
    benchmark::DoNotOptimize(digest);
  }
  processed(state, size);
}

// The low-level calls on a context on the stack: no allocation, no provider
// dispatch. For one call over a buffer this is OpenSSL's fastest path, so the
// targets are judged against it, at one-shot and at bulk sizes alike.
void sha1_openssl_lowlevel(benchmark::State& state, std::size_t size) {
  const auto data = filler(size);
  unsigned char digest[SHA_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA_CTX context;
    if (SHA1_Init(&context) != 1 || SHA1_Update(&context, data.data(), size) != 1 ||
        SHA1_Final(digest, &context) != 1) {
      state.SkipWithError("SHA1 failed");
    }
    benchmark::DoNotOptimize(digest);
  }
  processed(state, size);
}

void md5_openssl_lowlevel(benchmark::State& state, std::size_t size) {
  const auto data = filler(size);
  unsigned char digest[MD5_DIGEST_LENGTH];
  for (auto _ : state) {
    MD5_CTX context;
    if (MD5_Init(&context) != 1 || MD5_Update(&context, data.data(), size) != 1 ||
        MD5_Final(digest, &context) != 1) {
      state.SkipWithError("MD5 failed");
    }
    benchmark::DoNotOptimize(digest);
  }
  processed(state, size);
}

// ---- Bulk digests through a reused context.

void sha1_stream_ours(benchmark::State& state, std::size_t size) {
  const auto data = filler(size);
  Sha1Context context;
  std::uint8_t digest[SHA1_DIGEST_SIZE];
  for (auto _ : state) {
    sha1_reset(&context);
    sha1_input(&context, data.data(), static_cast<std::uint32_t>(size));
    if (sha1_result(&context, digest) != SHA1_OK) state.SkipWithError("sha1_result failed");
    benchmark::DoNotOptimize(digest);
  }
  processed(state, size);
}

// The portable SHA-1 compression, which serves processors without the SHA
// extensions, forced through the codec's internal hook for this case only.
void sha1_stream_portable(benchmark::State& state, std::size_t size) {
  sha1_test_force_path(Sha1Path::portable);
  sha1_stream_ours(state, size);
  sha1_test_force_path(Sha1Path::automatic);
}

void md5_stream_ours(benchmark::State& state, std::size_t size) {
  const auto data = filler(size);
  Md5Context context;
  std::uint8_t digest[MD5_DIGEST_SIZE];
  for (auto _ : state) {
    md5_init(&context);
    md5_update(&context, data.data(), static_cast<std::uint32_t>(size));
    md5_final(digest, &context);
    benchmark::DoNotOptimize(digest);
  }
  processed(state, size);
}

void stream_openssl(benchmark::State& state, const EVP_MD* md, std::size_t size) {
  const auto data = filler(size);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    if (EVP_DigestInit_ex2(context, md, nullptr) != 1 ||
        EVP_DigestUpdate(context, data.data(), size) != 1 ||
        EVP_DigestFinal_ex(context, digest, &length) != 1) {
      state.SkipWithError("EVP digest failed");
    }
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  processed(state, size);
}

// ---- Base64, sizes counted in data bytes.

void base64_encode_ours(benchmark::State& state, std::size_t size) {
  const auto data = filler(size);
  std::vector<char> text(4 * ((size + 2) / 3) + 1);
  for (auto _ : state) {
    base64_encode(text.data(), data.data(), static_cast<std::uint32_t>(size));
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();
  }
  processed(state, size);
}

void base64_encode_openssl(benchmark::State& state, std::size_t size) {
  const auto data = filler(size);
  std::vector<unsigned char> text(4 * ((size + 2) / 3) + 1);
  for (auto _ : state) {
    EVP_EncodeBlock(text.data(), data.data(), static_cast<int>(size));
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();
  }
  processed(state, size);
}

std::string encoded(std::size_t size) {
  const auto data = filler(size);
  std::vector<char> text(4 * ((size + 2) / 3) + 1);
  base64_encode(text.data(), data.data(), static_cast<std::uint32_t>(size));
  return std::string(text.data());
}

void base64_decode_ours(benchmark::State& state, std::size_t size) {
  const std::string text = encoded(size);
  std::vector<std::uint8_t> data(size + 3);
  std::int32_t n = 0;
  for (auto _ : state) {
    base64_decode(data.data(), &n, text.data(), static_cast<std::int32_t>(text.size()));
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  if (static_cast<std::size_t>(n) != size) state.SkipWithError("decoded length differs");
  processed(state, size);
}

void base64_decode_openssl(benchmark::State& state, std::size_t size) {
  const std::string text = encoded(size);
  std::vector<unsigned char> data(size + 3);
  int n = 0;
  for (auto _ : state) {
    n = EVP_DecodeBlock(data.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (n < 0 || static_cast<std::size_t>(n) < size) state.SkipWithError("decode failed");
  processed(state, size);
}

// Random bytes of a nonce's or a salt's size.
void random_ours(benchmark::State& state, std::size_t size) {
  std::uint8_t out[16];
  for (auto _ : state) {
    random_bytes(out, static_cast<std::uint32_t>(size));
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

// OpenSSL's public generator, a DRBG per thread seeded from the OS: RAND_bytes,
// and its fastest road, the thread's DRBG asked directly (EVP_RAND_generate),
// which skips the provider dispatch of RAND_bytes.
void random_openssl(benchmark::State& state, std::size_t size) {
  std::uint8_t out[16];
  for (auto _ : state) {
    if (RAND_bytes(out, static_cast<int>(size)) != 1) {
      state.SkipWithError("RAND_bytes failed");
      break;
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

void random_openssl_drbg(benchmark::State& state, std::size_t size) {
  std::uint8_t out[16];
  EVP_RAND_CTX* drbg = RAND_get0_public(nullptr);
  if (drbg == nullptr) state.SkipWithError("no public DRBG");
  for (auto _ : state) {
    if (EVP_RAND_generate(drbg, out, size, 0, 0, nullptr, 0) != 1) {
      state.SkipWithError("RAND_bytes failed");
      break;
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

// One getrandom call per draw: what every draw cost before the store.
void random_getrandom(benchmark::State& state, std::size_t size) {
  std::uint8_t out[16];
  for (auto _ : state) {
    if (getrandom(out, size, 0) != static_cast<ssize_t>(size)) {
      state.SkipWithError("getrandom failed");
      break;
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

// The floor of any store of OS bytes: the same 4000-byte reads, handed out by
// a bare copy, without the lock, the wiping or the fork safety.
void random_floor(benchmark::State& state, std::size_t size) {
  static std::uint8_t store[4000];
  std::size_t left = 0;
  std::uint8_t out[16];
  for (auto _ : state) {
    if (left < size) {
      if (getrandom(store, sizeof store, 0) != static_cast<ssize_t>(sizeof store)) {
        state.SkipWithError("getrandom failed");
        break;
      }
      left = sizeof store;
    }
    std::memcpy(out, store + left - size, size);
    left -= size;
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

template <typename Fn, typename... Args>
void add(const std::string& name, Fn fn, Args... args) {
  benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) { fn(state, args...); });
}

[[maybe_unused]] const bool registered = [] {
  add("sha1_oneshot_64B/ours", sha1_oneshot_ours, std::size_t{64});
  add("sha1_oneshot_64B/openssl", oneshot_openssl, peer_sha1(), std::size_t{64});
  add("sha1_oneshot_64B/openssl_lowlevel", sha1_openssl_lowlevel, std::size_t{64});
  // The one-shots' 64 bytes on a reused context: the digest without the
  // allocation and wiping the one-shot contract brings.
  add("sha1_64B/ours", sha1_stream_ours, std::size_t{64});
  add("sha1_64B/openssl_lowlevel", sha1_openssl_lowlevel, std::size_t{64});
  add("md5_64B/ours", md5_stream_ours, std::size_t{64});
  add("md5_64B/openssl_lowlevel", md5_openssl_lowlevel, std::size_t{64});
  add("sha1_8KiB/ours", sha1_stream_ours, std::size_t{8192});
  add("sha1_8KiB/openssl", stream_openssl, peer_sha1(), std::size_t{8192});
  add("sha1_8KiB/openssl_lowlevel", sha1_openssl_lowlevel, std::size_t{8192});
  add("sha1_8KiB_portable/ours", sha1_stream_portable, std::size_t{8192});
  add("sha1_8KiB_portable/openssl", stream_openssl, peer_sha1(), std::size_t{8192});
  add("md5_oneshot_64B/ours", md5_oneshot_ours, std::size_t{64});
  add("md5_oneshot_64B/openssl", oneshot_openssl, peer_md5(), std::size_t{64});
  add("md5_oneshot_64B/openssl_lowlevel", md5_openssl_lowlevel, std::size_t{64});
  add("md5_8KiB/ours", md5_stream_ours, std::size_t{8192});
  add("md5_8KiB/openssl", stream_openssl, peer_md5(), std::size_t{8192});
  add("md5_8KiB/openssl_lowlevel", md5_openssl_lowlevel, std::size_t{8192});
  for (std::size_t size : {std::size_t{24}, std::size_t{4096}}) {
    const std::string tag = std::to_string(size) + "B";
    add("base64_encode_" + tag + "/ours", base64_encode_ours, size);
    add("base64_encode_" + tag + "/openssl", base64_encode_openssl, size);
    add("base64_decode_" + tag + "/ours", base64_decode_ours, size);
    add("base64_decode_" + tag + "/openssl", base64_decode_openssl, size);
  }
  for (std::size_t size : {std::size_t{2}, std::size_t{6}}) {
    const std::string tag = "random_" + std::to_string(size) + "B";
    add(tag + "/ours", random_ours, size);
    add(tag + "/openssl", random_openssl, size);
    add(tag + "/openssl_drbg", random_openssl_drbg, size);
    add(tag + "/getrandom", random_getrandom, size);
    add(tag + "/floor", random_floor, size);
  }
  return true;
}();

}  // namespace
