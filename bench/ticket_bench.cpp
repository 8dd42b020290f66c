// SPDX-License-Identifier: Apache-2.0
// The ticket table under contention: 1, 2, 4 and 8 processes, each attached
// to the same reference-host instance (its named shared memory and its robust
// process-shared lock), create tickets and check them as fast as they can.
//
// The workers are forked once per repetition and each builds its own Host on
// the shared instance name, as separate host processes would; they then run
// batches in step with this process through two process-shared barriers, so
// neither the fork nor the attaching is timed. A batch is OPS_PER_PROCESS
// creations and as many checks in every worker; its time is from the first
// worker's start to the last worker's end (manual time), and
//   ops_per_s       creations plus checks of all workers per second
//   per_process     the same per worker
//   ns_per_op       wall-clock time per operation of the whole table
//   lost_checks     checks of a ticket just made that failed because other
//                   processes had displaced it meanwhile (a full table hands
//                   out its least recently used slot)
// At the end a table gives the medians and the scaling against one process.
//
// lock_alone runs the same batches with the facility's lock taken and given
// back and nothing done under it (as many pairs as a batch has operations):
// the floor the table's figures stand on, what passing the one lock between
// processes costs by itself.
#include "tests/passtoken/test_facility.h"
#include <benchmark/benchmark.h>

#include "bench/fork_workers.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/host.h"
#include "passtoken/facility/facility.h"
#include "passtoken/tables/ticket_layout.h"
#include "passtoken/facility/ticket_table.h"
#include <qvesm/records.h>

namespace {

constexpr int MAX_PROCESSES = 8;
constexpr int OPS_PER_PROCESS = 4000;  // creations per worker and batch; as many checks
constexpr int BATCHES = 6;             // iterations of each repetition
constexpr std::size_t ACEE_CELL = 64;

struct Worker {
  std::int64_t begin_ns, end_ns;
  std::int64_t lost_checks;
  int failed;  // creation failures, or 1 when the worker could not attach
};

// Shared between this process and its workers.
struct Arena {
  bool lock_alone;  // the workers only take and give back the lock
  pthread_barrier_t start, done;
  std::atomic<int> stop;
  Worker worker[MAX_PROCESSES];
  // Every ticket names an ACEE no other ticket of the run uses at the time.
  unsigned char acees[MAX_PROCESSES][TICKET_SLOTS][ACEE_CELL];
};

std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::string instance_name(int run) {
  return "bench-tk-" + std::to_string(::getpid()) + "-" + std::to_string(run);
}

int work(Arena* arena, int index, const std::string& instance) {
  Worker& me = arena->worker[index];
  std::string error;
  qvhost::HostOptions options;
  options.instance = instance;
  options.remove_shared_on_close = false;  // the others are still using them
  auto host = qvhost::Host::create(options, &error);
  const bool attached = host != nullptr && pt_init(test_pt(), host->services(), "QV-") == 0;
  if (!attached) me.failed = 1;

  for (;;) {
    pthread_barrier_wait(&arena->start);
    if (arena->stop.load() != 0) break;
    me.begin_ns = now_ns();
    if (attached && arena->lock_alone) {
      for (int op = 0; op < 2 * OPS_PER_PROCESS; ++op) {
        if (!pt_lock(test_pt())) ++me.failed;
        pt_unlock(test_pt());
      }
    } else if (attached) {
      for (int op = 0; op < OPS_PER_PROCESS; ++op) {
        void* acee = arena->acees[index][op % TICKET_SLOTS];
        std::uint8_t request[QV_REQ_MIN_SIZE] = {};
        if (pt_create_ticket(test_pt(), request, acee, 0) != 0) {
          ++me.failed;
          continue;
        }
        if (pt_check_ticket(test_pt(), qv_req_data(request), acee, nullptr) != 1) ++me.lost_checks;
      }
    }
    me.end_ns = now_ns();
    pthread_barrier_wait(&arena->done);
  }
  return me.failed == 0 ? 0 : 1;
}

// Removes the instance's shared objects: a host that removes what it used on
// closing opens each of them once.
void remove_instance(const std::string& instance) {
  std::string error;
  qvhost::HostOptions options;
  options.instance = instance;
  auto host = qvhost::Host::create(options, &error);
  if (host == nullptr || pt_init(test_pt(), host->services(), "QV-") != 0) return;
  pt_lock(test_pt());
  pt_unlock(test_pt());
  for (int s = 0; s < TICKET_SLOTS; ++s) {
    const std::string name = "#QV--Ticket-" + std::to_string(s);
    void* block = nullptr;
    host->shared_memory(name.c_str(), TICKET_BLOCK_SIZE, &block);
  }
}

// Per case and process count, the figures of every repetition, for the
// closing tables.
struct Summary {
  std::map<std::string, std::map<int, std::vector<double>>> ops_per_s;

  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

  ~Summary() {
    for (const auto& [name, by_processes] : ops_per_s) {
      std::printf("\n%s\n%-10s %14s %14s %12s %10s\n", name.c_str(), "processes",
                  "ops/s (median)", "per process", "ns per op", "scaling");
      const auto one = by_processes.find(1);
      const double base = one != by_processes.end() ? median(one->second) : 0;
      for (const auto& [processes, figures] : by_processes) {
        const double total = median(figures);
        std::printf("%-10d %14.0f %14.0f %12.1f %9.2fx\n", processes, total, total / processes,
                    1e9 / total, base > 0 ? total / base : 0.0);
      }
    }
    std::fflush(stdout);
  }
};

Summary& summary() {
  static Summary s;
  return s;
}

void run_processes(benchmark::State& state, bool lock_alone) {
  static int runs = 0;
  const int processes = static_cast<int>(state.range(0));
  const std::string instance = instance_name(++runs);

  void* mapping = mmap(nullptr, sizeof(Arena), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    state.SkipWithError("no shared arena");
    return;
  }
  auto* arena = new (mapping) Arena{};
  arena->lock_alone = lock_alone;
  bench::init_shared_barrier(&arena->start, processes + 1);
  bench::init_shared_barrier(&arena->done, processes + 1);

  const std::vector<pid_t> children =
      bench::fork_workers(processes, [&](int i) { return work(arena, i, instance); });
  if (children.empty()) {
    munmap(mapping, sizeof(Arena));
    state.SkipWithError("fork failed");
    return;
  }

  double seconds = 0;
  std::int64_t ops = 0, lost = 0;
  for (auto _ : state) {
    pthread_barrier_wait(&arena->start);
    pthread_barrier_wait(&arena->done);
    std::int64_t begin = arena->worker[0].begin_ns, end = arena->worker[0].end_ns;
    for (int i = 0; i < processes; ++i) {
      begin = std::min(begin, arena->worker[i].begin_ns);
      end = std::max(end, arena->worker[i].end_ns);
      lost += arena->worker[i].lost_checks;
      arena->worker[i].lost_checks = 0;
    }
    const double batch = static_cast<double>(end - begin) / 1e9;
    state.SetIterationTime(batch);
    seconds += batch;
    ops += 2LL * OPS_PER_PROCESS * processes;
  }
  arena->stop.store(1);
  pthread_barrier_wait(&arena->start);

  bool failed = !bench::reap_workers(children);
  for (int i = 0; i < processes; ++i) failed = failed || arena->worker[i].failed != 0;
  pthread_barrier_destroy(&arena->start);
  pthread_barrier_destroy(&arena->done);
  munmap(mapping, sizeof(Arena));
  remove_instance(instance);
  if (failed) {
    state.SkipWithError("a worker could not attach, take the lock or create tickets");
    return;
  }

  const double rate = static_cast<double>(ops) / seconds;
  state.counters["ops_per_s"] = rate;
  state.counters["per_process"] = rate / processes;
  state.counters["ns_per_op"] = 1e9 / rate;
  state.counters["lost_checks"] = static_cast<double>(lost);
  summary().ops_per_s[lock_alone ? "lock_alone" : "tickets"][processes].push_back(rate);
}

void tickets(benchmark::State& state) { run_processes(state, false); }
void lock_alone(benchmark::State& state) { run_processes(state, true); }

// The same operations in this process alone, timed one at a time: what one
// creation and one check cost without another process on the table. The host
// ends with the case, before any worker is forked.
void single(benchmark::State& state, bool create) {
  static int runs = 0;
  const std::string instance = instance_name(1000 + ++runs);
  {
    std::string error;
    qvhost::HostOptions options;
    options.instance = instance;
    auto host = qvhost::Host::create(options, &error);
    if (host == nullptr || pt_init(test_pt(), host->services(), "QV-") != 0) {
      state.SkipWithError("no facility on the host");
      return;
    }
    static unsigned char acees[TICKET_SLOTS][ACEE_CELL];
    std::uint8_t request[QV_REQ_MIN_SIZE] = {};
    int op = 0;
    if (pt_create_ticket(test_pt(), request, acees[0], 0) != 0) state.SkipWithError("no ticket");
    void* block = qv_req_data(request);
    for (auto _ : state) {
      if (create) {
        if (pt_create_ticket(test_pt(), request, acees[++op % TICKET_SLOTS], 0) != 0) {
          state.SkipWithError("no ticket");
          break;
        }
      } else if (pt_check_ticket(test_pt(), block, acees[0], nullptr) != 1) {
        state.SkipWithError("the ticket did not check");
        break;
      }
    }
    // Every slot's block was opened by this host, so all of them go with it.
    for (int s = 0; s < TICKET_SLOTS; ++s) {
      const std::string name = "#QV--Ticket-" + std::to_string(s);
      void* b = nullptr;
      host->shared_memory(name.c_str(), TICKET_BLOCK_SIZE, &b);
    }
  }
}

void single_create(benchmark::State& state) { single(state, true); }
void single_check(benchmark::State& state) { single(state, false); }

BENCHMARK(single_create)->Name("one_process/create");
BENCHMARK(single_check)->Name("one_process/check");

// Both multi-process cases run at 1, 2, 4 and 8 processes, a repetition being
// BATCHES batches timed by the workers' clocks.
void on_each_process_count(benchmark::internal::Benchmark* b) {
  b->ArgName("processes")
      ->Arg(1)
      ->Arg(2)
      ->Arg(4)
      ->Arg(8)
      ->Iterations(BATCHES)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(lock_alone)->Name("lock_alone")->Apply(on_each_process_count);
BENCHMARK(tickets)->Name("tickets")->Apply(on_each_process_count);

}  // namespace

// The facility of this program.
PtFacility& test_pt() {
  static PtFacility facility;
  return facility;
}
