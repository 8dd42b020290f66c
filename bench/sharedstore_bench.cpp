// SPDX-License-Identifier: Apache-2.0
// One-time claims through the shared used-token store against what a claim
// cannot cost less than: one SET NX round trip to the same redis-server, by
// a plain hiredis loop and by redis-benchmark, in the same run.
//
//   claim_1/ours              ss_claim_on, one connection, distinct keys (the
//                             claim script: epoch check and SET NX PXAT)
//   claim_1/hiredis_set_nx    redisCommand "SET key 1 NX PXAT ms", distinct keys
//   claim_1/redis_benchmark   redis-benchmark -c 1 -P 1 -t set: 1 / its rate
//   claim_1/facility_verify   a whole one-time verification through the
//                             passtoken facility with UsedStore (pt_start,
//                             then pt_check_token_detail: the host's lock, the
//                             version-2 digest, the claim key, the claim after
//                             the lock is given back), distinct tokens
//   claim_8/...               the same from 8 processes at once (the peers:
//                             8 hiredis processes; redis-benchmark -c 8), as
//                             time per claim of the whole, i.e. 1 / throughput
//
// All go over TCP to 127.0.0.1, as redis-benchmark does by default; the
// server is one of the benchmark's own (tests/sharedstore/redis_server.h).
#include "sharedstore/used_store.h"

#include "host/host.h"
#include "passtoken/config/settings.h"
#include "passtoken/facility/facility.h"
#include "passtoken/token/token.h"
#include "platform/alloc.h"
#include "platform/clock.h"
#include "tests/sharedstore/redis_server.h"

#include <qvesm/config_keys.h>
#include <qvesm/records.h>

#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kProcesses = 8;
constexpr int kPerProcess = 5000;
constexpr int kBenchmarkRequests = 20000;

// Google Benchmark names these cases with their timing suffixes
// (".../iterations:3/manual_time"), which the shared ratio table does not
// pair; so each case also notes its nanoseconds per claim here, and the
// program ends with its own table of medians.
struct Figures {
  std::map<std::string, std::vector<double>> ns;
  ~Figures() {
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? -1 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::printf("\n%-10s %-16s %12s %12s %8s %8s\n", "case", "peer", "ours ns", "peer ns", "time",
                "speed");
    for (const char* group : {"claim_1", "claim_8"}) {
      const double ours = median(ns[std::string(group) + "/ours"]);
      for (const char* peer : {"hiredis_set_nx", "hiredis_evalsha", "redis_benchmark"}) {
        const double theirs = median(ns[std::string(group) + "/" + peer]);
        if (ours <= 0 || theirs <= 0) continue;
        std::printf("%-10s %-16s %12.0f %12.0f %7.2fx %7.2fx\n", group, peer, ours, theirs,
                    ours / theirs, theirs / ours);
      }
    }
    // The whole verification against the plain SET NX round trip.
    const double verify = median(ns["claim_1/facility_verify"]);
    for (const char* peer : {"hiredis_set_nx", "redis_benchmark"}) {
      const double theirs = median(ns[std::string("claim_1/") + peer]);
      if (verify <= 0 || theirs <= 0) continue;
      std::printf("%-10s %-16s %12.0f %12.0f %7.2fx %7.2fx\n", "verify_1", peer, verify, theirs,
                  verify / theirs, theirs / verify);
    }
  }
};
Figures figures;

void note(const char* name, double ns_per_claim) { figures.ns[name].push_back(ns_per_claim); }

RedisServer& server() {
  static RedisServer running;
  static const bool started = [] {
    const std::string why = running.start();
    if (!why.empty()) {
      std::fprintf(stderr, "sharedstore_bench: %s\n", why.c_str());
      std::exit(1);
    }
    // A store in use: its epoch in the past.
    running.command({"SET", "qvesm:epoch", std::to_string(plat_now() - 100)});
    return true;
  }();
  (void)started;
  return running;
}

// Distinct keys: the process, a run and a counter.
struct KeyMaker {
  std::uint8_t key[SS_CLAIM_KEY_BYTES] = {};
  std::uint64_t n = 0;
  explicit KeyMaker(std::uint64_t run) {
    const auto pid = static_cast<std::uint32_t>(getpid());
    std::memcpy(key, &pid, sizeof pid);
    std::memcpy(key + 4, &run, sizeof run);
  }
  const std::uint8_t* next() {
    ++n;
    std::memcpy(key + 12, &n, sizeof n);
    return key;
  }
};

std::uint64_t next_run() {
  static std::uint64_t run = static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  return ++run;
}

bool open_store(SsStore* store) {
  SsConfig config;
  const std::string address = server().tcp_address();
  config.address = address.c_str();
  SsCause cause;
  if (ss_open(config, store, &cause) != SS_OPEN_OK) {
    std::fprintf(stderr, "sharedstore_bench: %s\n", cause.text);
    return false;
  }
  return true;
}

// The work of one claimant: `count` claims of distinct keys; the number that
// were not first uses (must be 0).
int claims_ours(const SsStore& store, SsConnection* connection, int count, std::uint64_t run) {
  KeyMaker keys(run);
  const std::int64_t made = plat_now() - 1;
  const std::int64_t expires = (plat_now() + 60) * 1000;
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    if (ss_claim_on(store, connection, keys.next(), SS_CLAIM_KEY_BYTES, made, expires, nullptr) !=
        SS_CLAIM_ACCEPTED) {
      ++failed;
    }
  }
  return failed;
}

int claims_hiredis(redisContext* c, int count, std::uint64_t run) {
  KeyMaker keys(run);
  const long long expires = (plat_now() + 60) * 1000LL;
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    auto* reply = static_cast<redisReply*>(redisCommand(
        c, "SET qvesm:%b 1 NX PXAT %lld", keys.next(), static_cast<size_t>(SS_CLAIM_KEY_BYTES),
        expires));
    if (reply == nullptr || reply->type != REDIS_REPLY_STATUS) ++failed;
    if (reply != nullptr) freeReplyObject(reply);
  }
  return failed;
}

redisContext* hiredis_connect() {
  redisContext* c = redisConnect("127.0.0.1", static_cast<int>(server().port()));
  if (c == nullptr || c->err != 0) {
    std::fprintf(stderr, "sharedstore_bench: hiredis connect failed\n");
    std::exit(1);
  }
  return c;
}

void claim_1_ours(benchmark::State& state) {
  SsStore store;
  if (!open_store(&store)) return state.SkipWithError("store not opened");
  SsConnection connection;
  KeyMaker keys(next_run());
  const std::int64_t made = plat_now() - 1;
  const std::int64_t expires = (plat_now() + 60) * 1000;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (ss_claim_on(store, &connection, keys.next(), SS_CLAIM_KEY_BYTES, made, expires, nullptr) !=
        SS_CLAIM_ACCEPTED) {
      return state.SkipWithError("a claim was not accepted");
    }
  }
  note("claim_1/ours", std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                           static_cast<double>(state.iterations()));
}

void claim_1_hiredis(benchmark::State& state) {
  redisContext* c = hiredis_connect();
  KeyMaker keys(next_run());
  const long long expires = (plat_now() + 60) * 1000LL;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto* reply = static_cast<redisReply*>(redisCommand(
        c, "SET qvesm:%b 1 NX PXAT %lld", keys.next(), static_cast<size_t>(SS_CLAIM_KEY_BYTES),
        expires));
    if (reply == nullptr) return state.SkipWithError("hiredis failed");
    freeReplyObject(reply);
  }
  note("claim_1/hiredis_set_nx",
       std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
           static_cast<double>(state.iterations()));
  redisFree(c);
}

// The claim's own script by a plain hiredis loop: what the script costs the
// store, apart from our client.
void claim_1_hiredis_evalsha(benchmark::State& state) {
  redisContext* c = hiredis_connect();
  SsStore store;
  if (!open_store(&store)) return state.SkipWithError("store not opened");
  {
    SsConnection loader;  // makes the store load the script
    KeyMaker warm(next_run());
    ss_claim_on(store, &loader, warm.next(), SS_CLAIM_KEY_BYTES, plat_now() - 1,
                (plat_now() + 60) * 1000, nullptr);
  }
  const char* sha = ss_claim_script_sha();
  KeyMaker keys(next_run());
  const long long made = plat_now() - 1;
  const long long expires = (plat_now() + 60) * 1000LL;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto* reply = static_cast<redisReply*>(redisCommand(
        c, "EVALSHA %s 2 qvesm:epoch qvesm:%b %lld %lld %lld", sha, keys.next(),
        static_cast<size_t>(SS_CLAIM_KEY_BYTES), made, expires, made + 1));
    if (reply == nullptr || reply->type != REDIS_REPLY_INTEGER || reply->integer != 0) {
      return state.SkipWithError("the script did not accept");
    }
    freeReplyObject(reply);
  }
  note("claim_1/hiredis_evalsha",
       std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
           static_cast<double>(state.iterations()));
  redisFree(c);
}

// A facility started as a front end starts it: a host instance of its own
// (its lock and shared memory), the settings read by the one reader with
// OneTime and UsedStore, and tokens made beforehand for distinct users (a
// user's tokens of one second differ in two random bytes only).
constexpr int kVerifyTokens = 20000;
constexpr char kVerifyKey[] = "a key for the verification through the store";

const char* verify_setting(void* context, const char* key) {
  const auto& values = *static_cast<std::map<std::string, std::string>*>(context);
  const auto found = values.find(key);
  return found == values.end() ? nullptr : found->second.c_str();
}

void verify_1_facility(benchmark::State& state) {
  // Users of this call's own: a repetition's tokens never meet an earlier one's.
  static int calls = 0;
  const int call = ++calls;
  std::string error;
  qvhost::HostOptions options;
  options.instance = "bench-store-" + std::to_string(getpid());
  auto host = qvhost::Host::create(options, &error);
  if (host == nullptr) return state.SkipWithError("no host");
  std::map<std::string, std::string> values{
      {qv_config::enable, "self"},       {qv_config::secret, kVerifyKey},
      {qv_config::one_time, "yes"},      {qv_config::token_version, "2"},
      {qv_config::duration, "86400"},    {qv_config::used_store, server().tcp_address()}};
  const PtSettingsSource source{verify_setting, nullptr, &values};
  const PtSettingsRead read = pt_read_settings(source);
  auto facility = std::make_unique<PtFacility>();
  pt_take_services(*facility, host->services(), "QV-");
  const PtStartReport started = pt_start(*facility, read, PtStartPolicy{});
  if (started.step != PT_START_OK || started.store != PT_STORE_OPENED)
    return state.SkipWithError("the facility did not start with the store");
  std::vector<std::string> users, tokens;
  for (int i = 0; i < kVerifyTokens; ++i) {
    char user[24];
    std::snprintf(user, sizeof user, "u%d-%d", call, i);
    users.emplace_back(user);
    std::uint8_t request[QV_REQ_MIN_SIZE] = {};
    if (pt_create_token(*facility, request, users.back().c_str(), "BENCH", 0) != PT_TOKEN_OK)
      return state.SkipWithError("no token made");
    auto* text = static_cast<char*>(qv_req_data(request));
    tokens.emplace_back(text, QV_PASSTOKEN_LENGTH);
    plat_free(text);
  }
  std::size_t i = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    char group[9];
    PtCheckDetail detail;
    if (pt_check_token_detail(*facility, tokens[i].c_str(), users[i].c_str(), group, nullptr,
                              &detail) != PT_TOKEN_OK) {
      return state.SkipWithError("a verification was not accepted");
    }
    ++i;
  }
  note("claim_1/facility_verify",
       std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
           static_cast<double>(state.iterations()));
}

// redis-benchmark's rate for `clients` connections, as seconds per request.
double redis_benchmark(int clients, int requests) {
  const std::string command = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(server().port()) +
                              " -c " + std::to_string(clients) + " -n " +
                              std::to_string(requests) + " -P 1 -t set --csv 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  double rate = -1;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    // "SET","41152.26",...
    if (std::strncmp(line, "\"SET\",\"", 7) == 0) rate = std::strtod(line + 7, nullptr);
  }
  if (pclose(out) != 0 || rate <= 0) return -1;
  return 1.0 / rate;
}

void claim_1_redis_benchmark(benchmark::State& state) {
  for (auto _ : state) {
    const double seconds = redis_benchmark(1, kBenchmarkRequests);
    if (seconds <= 0) return state.SkipWithError("redis-benchmark failed (is redis-tools installed?)");
    state.SetIterationTime(seconds);
    note("claim_1/redis_benchmark", seconds * 1e9);
  }
}

// 8 forked claimants, released together; the seconds per claim of the whole.
template <typename Work>
double eight(Work work) {
  int go[2];
  int ready[2];
  if (pipe(go) != 0 || pipe(ready) != 0) return -1;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      close(go[1]);
      close(ready[0]);
      _exit(work(go[0], ready[1]));
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(ready[1]);
  for (int p = 0; p < kProcesses; ++p) {
    char byte;
    if (read(ready[0], &byte, 1) != 1) return -1;
  }
  const auto start = std::chrono::steady_clock::now();
  close(go[1]);  // every child's read ends at once
  bool failed = false;
  for (const pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(ready[0]);
  return failed ? -1 : seconds / (kProcesses * kPerProcess);
}

// Each child connects before it says it is ready, so no connection is timed.
int wait_for_go(int go, int ready) {
  if (write(ready, "r", 1) != 1) return 1;
  char byte;
  return read(go, &byte, 1) == 0 ? 0 : 1;
}

void claim_8_ours(benchmark::State& state) {
  SsStore store;
  if (!open_store(&store)) return state.SkipWithError("store not opened");
  for (auto _ : state) {
    const std::uint64_t run = next_run();
    const double seconds = eight([&](int go, int ready) {
      SsConnection connection;
      KeyMaker warm(run ^ 0xffff);
      if (ss_claim_on(store, &connection, warm.next(), SS_CLAIM_KEY_BYTES, plat_now() - 1,
                      (plat_now() + 60) * 1000, nullptr) != SS_CLAIM_ACCEPTED) {
        return 2;
      }
      if (wait_for_go(go, ready) != 0) return 3;
      return claims_ours(store, &connection, kPerProcess, run) == 0 ? 0 : 4;
    });
    if (seconds <= 0) return state.SkipWithError("a claimant failed");
    state.SetIterationTime(seconds);
    note("claim_8/ours", seconds * 1e9);
  }
}

void claim_8_hiredis(benchmark::State& state) {
  for (auto _ : state) {
    const std::uint64_t run = next_run();
    const double seconds = eight([&](int go, int ready) {
      redisContext* c = hiredis_connect();
      if (wait_for_go(go, ready) != 0) return 3;
      const int failed = claims_hiredis(c, kPerProcess, run);
      redisFree(c);
      return failed == 0 ? 0 : 4;
    });
    if (seconds <= 0) return state.SkipWithError("a claimant failed");
    state.SetIterationTime(seconds);
    note("claim_8/hiredis_set_nx", seconds * 1e9);
  }
}

void claim_8_redis_benchmark(benchmark::State& state) {
  for (auto _ : state) {
    const double seconds = redis_benchmark(kProcesses, kProcesses * kPerProcess);
    if (seconds <= 0) return state.SkipWithError("redis-benchmark failed (is redis-tools installed?)");
    state.SetIterationTime(seconds);
    note("claim_8/redis_benchmark", seconds * 1e9);
  }
}

}  // namespace

// Wall time decides the in-process cases' iterations: a claim spends most
// of its time waiting for the store, not on the processor.
BENCHMARK(claim_1_ours)->Name("claim_1/ours")->UseRealTime();
BENCHMARK(claim_1_hiredis)->Name("claim_1/hiredis_set_nx")->UseRealTime();
BENCHMARK(claim_1_hiredis_evalsha)->Name("claim_1/hiredis_evalsha")->UseRealTime();
BENCHMARK(verify_1_facility)->Name("claim_1/facility_verify")->UseRealTime()->Iterations(kVerifyTokens);
BENCHMARK(claim_1_redis_benchmark)->Name("claim_1/redis_benchmark")->UseManualTime()->Iterations(3);
BENCHMARK(claim_8_ours)->Name("claim_8/ours")->UseManualTime()->Iterations(3);
BENCHMARK(claim_8_hiredis)->Name("claim_8/hiredis_set_nx")->UseManualTime()->Iterations(3);
BENCHMARK(claim_8_redis_benchmark)->Name("claim_8/redis_benchmark")->UseManualTime()->Iterations(3);
