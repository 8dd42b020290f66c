// SPDX-License-Identifier: Apache-2.0
// What the passtoken settings cost a verification, through esm_request in the
// reference host (the module's static libraries linked in), at 1 and 8
// processes of one instance:
//
//   version2_<n>p/ours        sign-on by a version-2 token
//   version2_<n>p/version1    sign-on by a version-1 token: the ratio is v2/v1
//   onetime_<n>p/ours         sign-on by a fresh token with OneTime=yes: the
//                             check plus its entry in the shared record
//   onetime_<n>p/plain        sign-on by a fresh token without OneTime: the
//                             ratio is what one-time use adds
//
// Workers are forked once per case, each with its own Host on the shared
// instance name and the module started on it from one configuration (OneTime
// on, so the record is attached; the plain and version cases switch it off in
// the worker). A batch is TOKENS verifications in every worker, each of a
// token of its own made before the batch is timed; the batch time is from the
// first worker's start to the last worker's end (manual time). Before each
// batch the shared clock moves on by a day, so the record's entries from the
// batch before are expired, as a record in steady use finds most of its
// entries, and are reclaimed as inserts meet them.
#include "module/state.h"
#include "tests/passtoken/test_facility.h"
#include <benchmark/benchmark.h>

#include "bench/fork_workers.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/loader.h"
#include "store/store.h"
#include "module/module.h"
#include "passtoken/facility/facility.h"
#include "passtoken/token/token.h"
#include "platform/alloc.h"
#include "platform/clock.h"
#include <qvesm/records.h>

namespace {

constexpr int MAX_PROCESSES = 8;
// Per worker and batch: 8 workers leave 61% of the record's entries live.
constexpr int TOKENS = 20000;
// The tokens of a batch go to 64 users, as an instance's sign-ons do: one
// user alone would be held to his share of the record (1/16 of it). The
// names are as long as "alice", so the digests cost what they cost before.
constexpr int USERS = 64;
std::string user_of(int index) {
  char name[8];
  std::snprintf(name, sizeof name, "al%03d", index % USERS);
  return name;
}
constexpr char SECRET[] = "k3Yb8vQeZ0sLm2RtW9xNcA7uHd4JfG6pE1oKiTyVb";

enum Mode : int { VERSION1 = 0, VERSION2 = 1, PLAIN = 2, ONETIME = 3 };

struct Worker {
  std::int64_t begin_ns, end_ns;
  int failed;
};

struct Arena {
  pthread_barrier_t attached, start, ready, done;
  std::atomic<int> stop;
  std::atomic<std::int64_t> clock;
  Worker worker[MAX_PROCESSES];
};

Arena* g_arena = nullptr;
std::int64_t shared_clock() { return g_arena->clock.load(); }

std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

class QuietSink final : public qvhost::LogSink {
 public:
  void write(long, long, std::string_view) override {}
};

// Tokens for one user made in the same second differ only in their two random
// bytes, so among thousands some are the same text, which a one-time record
// rightly refuses the second time; each token of a batch gets a group of its
// own instead.
std::string make_token(int worker, int index) {
  char group[9];
  std::snprintf(group, sizeof group, "G%x", static_cast<unsigned>(worker << 20 | index));
  std::uint8_t block[QV_REQ_MIN_SIZE] = {};
  if (pt_create_token(test_pt(), block, user_of(index).c_str(), group, 0) != 0) return {};
  auto* text = static_cast<char*>(qv_req_data(block));
  std::string token(text, QV_PASSTOKEN_LENGTH);
  plat_free(text);
  return token;
}

int work(Arena* arena, int index, const std::string& instance, const std::string& ini, Mode mode) {
  Worker& me = arena->worker[index];
  g_arena = arena;
  plat_test_set_clock(&shared_clock);
  QuietSink sink;
  std::string error;
  qvhost::HostOptions options;
  options.instance = instance;
  options.config_path = ini;
  options.log = &sink;
  options.remove_shared_on_close = false;  // the others are still using them
  auto host = qvhost::Host::create(options, &error);
  auto module = qvhost::Module::from_descriptor(module_descriptor(), &error);
  const bool started = host != nullptr && module != nullptr && module->init(*host) == 0;
  if (!started) me.failed = 1;
  test_pt().settings.one_time = mode == ONETIME;
  test_pt().settings.token_version = mode == VERSION2 ? 2 : 1;
  // The record is made at the clock's first second; no batch runs in it,
  // since the record refuses tokens of its own second.
  pthread_barrier_wait(&arena->attached);

  std::vector<std::string> tokens(TOKENS);
  std::vector<std::string> users(USERS);
  for (int u = 0; u < USERS; ++u) users[static_cast<std::size_t>(u)] = user_of(u);
  for (;;) {
    pthread_barrier_wait(&arena->start);
    if (arena->stop.load() != 0) break;
    // The version cases present one token again and again; the others each
    // token once.
    const bool fresh = mode == PLAIN || mode == ONETIME;
    for (int i = 0; i < TOKENS && started; ++i) {
      if (!fresh && i != 0) continue;
      tokens[static_cast<std::size_t>(i)] = make_token(index, i);
      // No token made (no key in force, say): nothing of this batch is copied.
      if (tokens[static_cast<std::size_t>(i)].size() != QV_PASSTOKEN_LENGTH) me.failed = 1;
    }
    pthread_barrier_wait(&arena->ready);
    me.begin_ns = now_ns();
    if (started && me.failed == 0) {
      // One request per user, made before the batch, each with its own text.
      const int kinds = fresh ? USERS : 1;
      std::vector<std::string> texts(static_cast<std::size_t>(kinds), tokens[0]);
      std::vector<std::unique_ptr<qvhost::Request>> requests;
      for (int u = 0; u < kinds; ++u) {
        qvhost::RequestSetup setup;
        setup.kind = 1;
        setup.flags = REQF_PASSTOKEN;
        setup.user = users[static_cast<std::size_t>(u)];
        setup.data = texts[static_cast<std::size_t>(u)].data();
        setup.data_length = QV_PASSTOKEN_LENGTH;
        requests.push_back(host->make_request(setup));
      }
      for (int i = 0; i < TOKENS; ++i) {
        const auto which = static_cast<std::size_t>(i % kinds);
        if (fresh) std::copy_n(tokens[static_cast<std::size_t>(i)].data(), QV_PASSTOKEN_LENGTH,
                               texts[which].data());
        module->request(*requests[which]);
        if (requests[which]->codes().rc != 0) ++me.failed;
      }
    }
    me.end_ns = now_ns();
    pthread_barrier_wait(&arena->done);
  }
  return me.failed == 0 ? 0 : 1;
}

void settings_case(benchmark::State& state) {
  static int runs = 0;
  const int processes = static_cast<int>(state.range(0));
  const auto mode = static_cast<Mode>(state.range(1));
  const std::string instance = "bench-pts-" + std::to_string(::getpid()) + "-" + std::to_string(++runs);
  const std::string ini = "/tmp/" + instance + ".ini";
  std::ofstream(ini) << "[Passtoken]\nEnable=self\nSecret=" << SECRET
                     << "\nDuration=60\nOneTime=yes\n";
  // A key in a file others may read is refused: the file is the owner's alone.
  std::filesystem::permissions(ini, std::filesystem::perms::owner_read |
                                        std::filesystem::perms::owner_write);

  void* mapping = mmap(nullptr, sizeof(Arena), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    state.SkipWithError("no shared arena");
    return;
  }
  auto* arena = new (mapping) Arena{};
  arena->clock.store(1'800'000'000);
  bench::init_shared_barrier(&arena->attached, processes + 1);
  bench::init_shared_barrier(&arena->start, processes + 1);
  bench::init_shared_barrier(&arena->ready, processes);
  bench::init_shared_barrier(&arena->done, processes + 1);

  const std::vector<pid_t> children =
      bench::fork_workers(processes, [&](int i) { return work(arena, i, instance, ini, mode); });
  if (children.empty()) {
    munmap(mapping, sizeof(Arena));
    state.SkipWithError("fork failed");
    return;
  }

  pthread_barrier_wait(&arena->attached);
  std::int64_t verifications = 0;
  double seconds = 0;
  for (auto _ : state) {
    arena->clock.fetch_add(86400);
    pthread_barrier_wait(&arena->start);
    pthread_barrier_wait(&arena->done);
    std::int64_t begin = arena->worker[0].begin_ns, end = arena->worker[0].end_ns;
    for (int i = 0; i < processes; ++i) {
      begin = std::min(begin, arena->worker[i].begin_ns);
      end = std::max(end, arena->worker[i].end_ns);
    }
    const double batch = static_cast<double>(end - begin) / 1e9;
    state.SetIterationTime(batch);
    seconds += batch;
    verifications += static_cast<std::int64_t>(TOKENS) * processes;
  }
  arena->stop.store(1);
  pthread_barrier_wait(&arena->start);

  bool failed = !bench::reap_workers(children);
  for (int i = 0; i < processes; ++i) failed = failed || arena->worker[i].failed != 0;
  pthread_barrier_destroy(&arena->attached);
  pthread_barrier_destroy(&arena->start);
  pthread_barrier_destroy(&arena->ready);
  pthread_barrier_destroy(&arena->done);
  munmap(mapping, sizeof(Arena));
  std::remove(ini.c_str());
  {
    // The last host on the instance removes its names.
    std::string error;
    qvhost::HostOptions options;
    options.instance = instance;
    auto host = qvhost::Host::create(options, &error);
    void* block = nullptr;
    if (host != nullptr) {
      host->shared_memory("#QV--Stubs", 1, &block);
      host->shared_memory("#QV--Used", 1, &block);
    }
  }
  // All but the used-token record, which outlives the instance's processes.
  shm_unlink(("/qvhost." + qvhost::encode_name(instance) + ".m." + qvhost::encode_name("#QV--Used"))
                 .c_str());
  if (failed) {
    state.SkipWithError("a worker could not start or a verification was refused");
    return;
  }
  state.counters["verifications_per_s"] = static_cast<double>(verifications) / seconds;
  state.counters["ns_per_verification"] = seconds * 1e9 / static_cast<double>(verifications);
}

void cases(const char* name, int processes, Mode mode) {
  benchmark::RegisterBenchmark(name, settings_case)
      ->Args({processes, mode})
      ->UseManualTime()
      ->Iterations(8)
      ->Repetitions(5)
      ->ReportAggregatesOnly(false)
      ->Unit(benchmark::kMillisecond);
}

const bool registered = [] {
  cases("version2_1p/ours", 1, VERSION2);
  cases("version2_1p/version1", 1, VERSION1);
  cases("version2_8p/ours", 8, VERSION2);
  cases("version2_8p/version1", 8, VERSION1);
  cases("onetime_1p/ours", 1, ONETIME);
  cases("onetime_1p/plain", 1, PLAIN);
  cases("onetime_8p/ours", 8, ONETIME);
  cases("onetime_8p/plain", 8, PLAIN);
  return true;
}();

}  // namespace

// The facility the module starts and serves with.
PtFacility& test_pt() { return module_state().facility; }
