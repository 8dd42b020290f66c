// SPDX-License-Identifier: Apache-2.0
// Passtokens through the request entry, in the reference host, beside the
// floor of what a verification costs: one OpenSSL SHA-1 of the same digest
// input (user, the group filled to 8 characters, the 8 block bytes, the key).
//
// The module is linked in (its static libraries, the same code as the shared
// library) and driven through Module and Request of the reference host, so a
// figure includes everything a host call costs: fetching the request's texts
// through the host, the host's named lock around the facility's work, the
// decoding, the clock and the digest. Each case reuses one request block; the
// host's building of a request is not timed.
//
//   verify/ours                sign-on by passtoken (flag 0x08), one esm_request
//   generate/ours              generation from a ticket plus the release of the
//                              text, the two esm_request calls a host makes
//   */openssl_sha1             EVP_DigestInit_ex2/Update/Final on a reused
//                              context over the 62-byte digest input: the floor
//   verify/openssl_oneshot     EVP_Digest, context allocated per call, as our
//                              sha1_digest does
//   verify/openssl_lowlevel    SHA1_Init/SHA1_Update/SHA1_Final on a context on
//                              the stack: OpenSSL's fastest path, the floor
//   step/...                   the parts of a verification, to show where its
//                              time goes (no peer)
//   key_ids/ours               pt_check_token of a version-2 token on a facility
//                              holding three keys (current, previous, next, ids
//                              1, 2, 3), the token made by the last of them
//   key_ids/one_key            the same token with its key alone, as the current
//                              one: what three keys must not cost more than
//   key_ids/trying_each        the three digests a check that tried each key in
//                              turn would compute for that token (no lock): what
//                              the id lookup saves
//   key_ids/digest_floor       the one keyed version-2 digest a check needs
#include "module/state.h"
#include "tests/passtoken/test_facility.h"
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "codec/base64.h"
#include "codec/random.h"
#include "codec/sha1.h"
#include "host/loader.h"
#include "module/module.h"
#include "passtoken/facility/facility.h"
#include "passtoken/token/digest_v2.h"
#include "passtoken/token/token.h"
#include "platform/alloc.h"
#include <qvesm/records.h>

namespace {

constexpr char USER[] = "alice";
constexpr char GROUP[] = "OPS";
// 41 characters, the length of the build's default key, so the digest input
// is the one every default installation hashes.
constexpr char SECRET[] = "k3Yb8vQeZ0sLm2RtW9xNcA7uHd4JfG6pE1oKiTyVb";
static_assert(sizeof SECRET - 1 == 41);

// Counts what the module logs: a verification that logged would be timing the
// sink as well.
class CountingSink final : public qvhost::LogSink {
 public:
  void write(long, long, std::string_view) override { ++lines; }
  long lines = 0;
};

// A request setup with the fields a case needs; the others stay empty.
qvhost::RequestSetup request_setup(unsigned kind, unsigned flags, const char* user, void* data,
                                   unsigned data_length, void* acee) {
  qvhost::RequestSetup setup;
  setup.kind = kind;
  setup.flags = flags;
  setup.user = user;
  setup.data = data;
  setup.data_length = data_length;
  setup.acee = acee;
  return setup;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "passtoken_bench: %s\n", what.c_str());
  std::exit(1);
}

// One host, the module initialised on it with passtokens enabled, a token for
// USER and a ticket for its ACEE; made on first use and kept for the run.
struct Setup {
  std::string ini;
  CountingSink log;
  std::unique_ptr<qvhost::Host> host;
  std::unique_ptr<qvhost::Module> module;
  std::string token;  // 47 characters
  void* acee = nullptr;
  void* ticket = nullptr;
  std::uint8_t digest_input[128];
  std::size_t digest_length = 0;

  Setup() {
    const std::string instance = "bench-pt-" + std::to_string(::getpid());
    ini = "/tmp/" + instance + ".ini";
    // The longest duration there is, a day: the one token never expires in a run.
    std::ofstream(ini) << "[Passtoken]\nEnable=self\nSecret=" << SECRET << "\nDuration=86400\n";
    // The host hands a key over only from a file for its owner alone.
    std::filesystem::permissions(ini, std::filesystem::perms::owner_read |
                                          std::filesystem::perms::owner_write);
    std::string error;
    qvhost::HostOptions options;
    options.instance = instance;
    options.config_path = ini;
    options.log = &log;
    host = qvhost::Host::create(options, &error);
    if (host == nullptr) die("no host: " + error);
    module = qvhost::Module::from_descriptor(module_descriptor(), &error);
    if (module == nullptr) die("no module: " + error);
    if (module->init(*host) != 0) die("esm_init failed");

    // The first token straight from the facility (there is no other way to a
    // first ticket without an operating-system sign-on); it is the token a
    // generation request would have made.
    std::uint8_t block[QV_REQ_MIN_SIZE] = {};
    if (pt_create_token(test_pt(), block, USER, GROUP, 0) != 0) die("no token");
    auto* text = static_cast<char*>(qv_req_data(block));
    token.assign(text, QV_PASSTOKEN_LENGTH);
    plat_free(text);

    // A sign-on by that token with flag 0x04 gives the ACEE and the ticket
    // that generation requests present.
    std::string copy = token;
    auto signon = host->make_request(request_setup(1, REQF_PASSTOKEN | REQF_BUILD_ACEE, USER,
                                                   copy.data(), QV_PASSTOKEN_LENGTH, nullptr));
    module->request(*signon);
    if (signon->codes() != qvhost::Codes{0, 0, 0}) die("sign-on by passtoken: " + to_string(signon->codes()));
    acee = signon->acee();
    ticket = signon->data();
    if (acee == nullptr || ticket == nullptr) die("no ACEE or ticket");

    // The digest input of this token as the facility forms it.
    std::uint8_t decoded[25];
    std::int32_t n = 0;
    if (base64_decode(decoded, &n, token.data() + 14, 32) != 0 || n != 24) die("token does not decode");
    std::uint8_t* p = digest_input;
    std::memcpy(p, USER, sizeof USER - 1);
    p += sizeof USER - 1;
    char group[9];
    std::snprintf(group, sizeof group, "%-8.8s", GROUP);
    std::memcpy(p, group, 8);
    p += 8;
    std::memcpy(p, decoded, 8);
    p += 8;
    std::memcpy(p, SECRET, sizeof SECRET - 1);
    p += sizeof SECRET - 1;
    digest_length = static_cast<std::size_t>(p - digest_input);

    // The peer must find the token's digest in that input, or the floor would
    // be measured over the wrong bytes.
    unsigned char full[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(digest_input, digest_length, full, &length, EVP_sha1(), nullptr) != 1 ||
        std::memcmp(full, decoded + 8, 16) != 0) {
      die("the digest input does not give the token's digest");
    }
  }

  // The host's services, as the module's facility took them.
  const ManagerServices& services() const { return test_pt().services; }

  ~Setup() {
    module->terminate();
    module.reset();
    host.reset();
    std::remove(ini.c_str());
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void per_request(benchmark::State& state, long log_lines_before) {
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (setup().log.lines != log_lines_before) state.SkipWithError("the module logged during the case");
}

// ---- Through esm_request.

void verify_ours(benchmark::State& state) {
  Setup& s = setup();
  std::string token = s.token;
  auto request = s.host->make_request(
      request_setup(1, REQF_PASSTOKEN, USER, token.data(), QV_PASSTOKEN_LENGTH, nullptr));
  const long lines = s.log.lines;
  for (auto _ : state) {
    s.module->request(*request);
    // A refusal sets 8/104/n, so codes still 0/0/0 mean every call succeeded.
    if (request->codes().rc != 0) {
      state.SkipWithError("verification refused");
      break;
    }
  }
  per_request(state, lines);
}

void generate_ours(benchmark::State& state) {
  Setup& s = setup();
  auto generate =
      s.host->make_request(request_setup(REQ_KIND_GENERATE, 0, USER, nullptr, 0, s.acee));
  auto release = s.host->make_request(request_setup(REQ_KIND_RELEASE, 0, "", nullptr, 0, nullptr));
  const long lines = s.log.lines;
  for (auto _ : state) {
    // The module takes the ticket out of the request; the host presents it anew.
    generate->set_data(s.ticket, 0);
    s.module->request(*generate);
    if (generate->data() == nullptr || generate->data_length() != QV_PASSTOKEN_LENGTH) {
      state.SkipWithError("no passtoken generated");
      break;
    }
    release->set_data(generate->data(), QV_PASSTOKEN_LENGTH);
    s.module->request(*release);
    if (release->data() != nullptr) {
      state.SkipWithError("passtoken not released");
      break;
    }
  }
  per_request(state, lines);
}

// ---- The floor: OpenSSL's SHA-1 of the same input.

void sha1_openssl(benchmark::State& state) {
  Setup& s = setup();
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    if (EVP_DigestInit_ex2(context, md, nullptr) != 1 ||
        EVP_DigestUpdate(context, s.digest_input, s.digest_length) != 1 ||
        EVP_DigestFinal_ex(context, digest, &length) != 1) {
      state.SkipWithError("EVP digest failed");
    }
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  EVP_MD_free(md);
}

void sha1_openssl_oneshot(benchmark::State& state) {
  Setup& s = setup();
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    if (EVP_Digest(s.digest_input, s.digest_length, digest, &length, md, nullptr) != 1) {
      state.SkipWithError("EVP_Digest failed");
    }
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_free(md);
}

// OpenSSL's low-level interface, deprecated in 3.0 but still its fastest:
// no provider dispatch, the context on the stack.
void sha1_openssl_lowlevel(benchmark::State& state) {
  Setup& s = setup();
  unsigned char digest[SHA_DIGEST_LENGTH];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  for (auto _ : state) {
    SHA_CTX context;
    if (SHA1_Init(&context) != 1 || SHA1_Update(&context, s.digest_input, s.digest_length) != 1 ||
        SHA1_Final(digest, &context) != 1) {
      state.SkipWithError("SHA1_Final failed");
    }
    benchmark::DoNotOptimize(digest);
  }
#pragma GCC diagnostic pop
}

// ---- The parts of a verification.

// pt_check_token: the facility's whole check, lock included, without the
// request entry around it.
void step_check_token(benchmark::State& state) {
  Setup& s = setup();
  char group[9];
  int other = 0;
  for (auto _ : state) {
    if (pt_check_token(test_pt(), s.token.c_str(), USER, group, &other) != 0) {
      state.SkipWithError("token refused");
      break;
    }
    benchmark::DoNotOptimize(group);
  }
}

// The digest alone: forming the input, sha1_digest, wiping.
void step_token_digest(benchmark::State& state) {
  Setup& s = setup();
  std::uint8_t decoded[25];
  std::int32_t n = 0;
  base64_decode(decoded, &n, s.token.data() + 14, 32);
  std::uint8_t digest[PT_DIGEST_BYTES];
  for (auto _ : state) {
    pt_token_digest(test_pt(), digest, USER, GROUP, decoded, decoded + 4, decoded + 6);
    benchmark::DoNotOptimize(digest);
  }
  if (std::memcmp(digest, decoded + 8, 16) != 0) state.SkipWithError("digest differs");
}

// Our one-shot SHA-1 of the same input (it allocates its context).
void step_sha1_digest(benchmark::State& state) {
  Setup& s = setup();
  std::uint8_t digest[SHA1_DIGEST_SIZE];
  for (auto _ : state) {
    sha1_digest(s.digest_input, static_cast<std::uint32_t>(s.digest_length), digest);
    benchmark::DoNotOptimize(digest);
  }
}

// The facility lock taken and given back through the host, as every check does.
void step_host_lock(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    pt_lock(test_pt());
    pt_unlock(test_pt());
  }
}

// Decoding the token's 32 code characters.
void step_base64_decode(benchmark::State& state) {
  Setup& s = setup();
  std::uint8_t decoded[25];
  std::int32_t n = 0;
  for (auto _ : state) {
    base64_decode(decoded, &n, s.token.data() + 14, 32);
    benchmark::DoNotOptimize(decoded);
  }
}

// ---- The parts of a generation.

// pt_create_token with the release of its text: the facility's building of a
// token, lock included, without the ticket check and the request entry.
void step_create_token(benchmark::State& state) {
  setup();
  std::uint8_t block[QV_REQ_MIN_SIZE] = {};
  for (auto _ : state) {
    if (pt_create_token(test_pt(), block, USER, GROUP, 0) != 0) {
      state.SkipWithError("no token");
      break;
    }
    plat_free(qv_req_data(block));
  }
}

// The token's two random bytes: each call reseeds the C library's generator
// from the time, the processor clock and a heap address.
void step_random_bytes(benchmark::State& state) {
  std::uint8_t bytes[2];
  for (auto _ : state) {
    random_bytes(bytes, sizeof bytes);
    benchmark::DoNotOptimize(bytes);
  }
}

// ---- Version 2 with key ids: one key against three.

// A facility of the bench's own on the host's services (so its checks take
// the host's lock as the module's do), making and checking version 2.
struct KeyedFacility {
  PtFacility f;
  std::string token;
  explicit KeyedFacility(bool three_keys) {
    if (pt_take_services(f, &setup().services(), "QV-") != 0) die("services refused");
    f.settings.token_version = 2;
    f.settings.duration = 86400;
    const std::int64_t later = 4102444800;  // 2100: the previous key stays in use
    // The token is made with the key that, of three, is the next one, under
    // its id: both cases check the same token under the same key bytes.
    if (pt_set_key(f, "the next key", 12, 3) != 0) die("no key");
    std::uint8_t block[QV_REQ_MIN_SIZE] = {};
    if (pt_create_token(f, block, USER, GROUP, 0) != 0) die("no version-2 token");
    auto* text = static_cast<char*>(qv_req_data(block));
    token.assign(text, QV_PASSTOKEN_LENGTH);
    plat_free(text);
    if (three_keys) {
      if (pt_set_key(f, SECRET, sizeof SECRET - 1, 1) != 0 ||
          pt_set_previous_key(f, "the previous key", 16, later, 2) != 0 ||
          pt_set_next_key(f, "the next key", 12, 3) != 0)
        die("keys not installed");
    }
  }
};

void check_keyed(benchmark::State& state, bool three_keys) {
  KeyedFacility k(three_keys);
  char group[9];
  int other = 0;
  PtCheckDetail detail;
  for (auto _ : state) {
    if (pt_check_token_detail(k.f, k.token.c_str(), USER, group, &other, &detail) != 0) {
      state.SkipWithError("version-2 token refused");
      break;
    }
    benchmark::DoNotOptimize(group);
  }
  if (three_keys && !detail.next_key) state.SkipWithError("not verified by the next key");
}

void key_ids_three(benchmark::State& state) { check_keyed(state, true); }
void key_ids_one(benchmark::State& state) { check_keyed(state, false); }

// The digests alone, from the keyed contexts of the three-key facility.
void key_ids_digests(benchmark::State& state, int digests) {
  KeyedFacility k(true);
  std::uint8_t decoded[25];
  std::int32_t n = 0;
  base64_decode(decoded, &n, k.token.data() + 14, 32);
  std::uint8_t digest[PT_DIGEST_BYTES];
  const int places[] = {PT_SLOT_NEXT, PT_SLOT_CURRENT, PT_SLOT_PREVIOUS};
  for (auto _ : state) {
    for (int i = 0; i < digests; ++i)
      pt_digest_v2_keyed(digest, &k.f.keys[places[i]].v2, USER, GROUP, decoded);
    benchmark::DoNotOptimize(digest);
  }
  pt_digest_v2_keyed(digest, &k.f.keys[PT_SLOT_NEXT].v2, USER, GROUP, decoded);
  if (std::memcmp(digest, decoded + 8, 16) != 0) state.SkipWithError("digest differs");
}

void key_ids_trying_each(benchmark::State& state) { key_ids_digests(state, 3); }
void key_ids_floor(benchmark::State& state) { key_ids_digests(state, 1); }

BENCHMARK(verify_ours)->Name("verify/ours");
BENCHMARK(sha1_openssl)->Name("verify/openssl_sha1");
BENCHMARK(sha1_openssl_oneshot)->Name("verify/openssl_oneshot");
BENCHMARK(sha1_openssl_lowlevel)->Name("verify/openssl_lowlevel");
BENCHMARK(sha1_openssl_lowlevel)->Name("generate/openssl_lowlevel");
BENCHMARK(generate_ours)->Name("generate/ours");
BENCHMARK(sha1_openssl)->Name("generate/openssl_sha1");
BENCHMARK(step_check_token)->Name("step/pt_check_token");
BENCHMARK(step_token_digest)->Name("step/pt_token_digest");
BENCHMARK(step_sha1_digest)->Name("step/sha1_digest");
BENCHMARK(step_host_lock)->Name("step/host_lock_unlock");
BENCHMARK(step_base64_decode)->Name("step/base64_decode_32");
BENCHMARK(step_create_token)->Name("step/pt_create_token");
BENCHMARK(step_random_bytes)->Name("step/random_bytes_2");
BENCHMARK(key_ids_three)->Name("key_ids/ours");
BENCHMARK(key_ids_one)->Name("key_ids/one_key");
BENCHMARK(key_ids_trying_each)->Name("key_ids/trying_each");
BENCHMARK(key_ids_floor)->Name("key_ids/digest_floor");

}  // namespace

// The facility the module starts and serves with.
PtFacility& test_pt() { return module_state().facility; }
