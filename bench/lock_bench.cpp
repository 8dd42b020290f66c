// SPDX-License-Identifier: Apache-2.0
// The host's lock against its floor, at 1 and 8 processes in the same run.
//
//   lock_N/ours    the reference host's lock service (Host::lock and
//                  Host::unlock on one instance, as the facility calls it)
//   lock_N/robust  a bare robust process-shared mutex: pthread_mutex_lock
//                  and pthread_mutex_unlock, with no deadline
//   lock_N/timed   the same mutex taken with pthread_mutex_trylock and, when
//                  held, pthread_mutex_timedlock with a 10-second deadline
//
// N processes are forked once per case; each attaches before the timing
// starts and then takes and gives back the lock ACQUISITIONS times per batch,
// in step with this process through two process-shared barriers. Under the
// lock a worker adds one to a shared count (checked at the end, so a lock that
// lets two in fails the case) and notes itself as the last holder. Reported:
//   ns_per_acq  wall-clock time of the batch over all acquisitions (the time
//               of the case is the same per acquisition)
//   p99_wait_ns, max_wait_ns
//               the time one call to take the lock took, over every call of
//               every worker in the case
//   handover    the share of acquisitions whose previous holder was another
//               process: the lock moving between processors, and the table
//               it guards with it
// The closing table gives the medians of the repetitions, and ours over each
// peer at the same process count.
//
// tickets_N/ours and tickets_N/robust run the ticket table itself (a ticket
// created and checked per step, as ticket_bench does) through the facility,
// once with the host's lock and once with its lock service replaced by the
// bare robust mutex: the second is the floor of the table work at N
// processes, what the table costs when the lock costs no more than the
// plainest one.
#include <benchmark/benchmark.h>

#include "bench/fork_workers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/host.h"
#include "store/store.h"
#include "passtoken/facility/facility.h"
#include "passtoken/facility/ticket_table.h"
#include "passtoken/tables/ticket_layout.h"
#include "passtoken/token/shape.h"

#include <qvesm/records.h>

namespace {

constexpr int MAX_PROCESSES = 8;
constexpr int ACQUISITIONS = 20000;  // per worker and batch
constexpr int BATCHES = 5;
constexpr int TICKET_STEPS = 4000;  // creations per worker and batch; as many checks
constexpr std::size_t ACEE_CELL = 64;

enum class Kind { ours, robust, timed };

struct alignas(64) Worker {
  std::int64_t begin_ns, end_ns;
  std::uint64_t begin_ticks, end_ticks;  // of ticks(), to turn waits into ns
  std::int64_t handovers;
  int failed;
  std::uint32_t wait_ticks[ACQUISITIONS];  // of the last batch
};

struct Arena {
  pthread_barrier_t start, done;
  std::atomic<int> stop;
  alignas(64) pthread_mutex_t mutex;  // the peers' lock
  // Guarded by whichever lock the case takes.
  alignas(64) std::int64_t count;
  int last_holder;
  Worker worker[MAX_PROCESSES];
  // Every ticket names an ACEE no other ticket of the run uses at the time.
  unsigned char acees[MAX_PROCESSES][TICKET_SLOTS][ACEE_CELL];
};

// The arena of this worker, for the bare mutex put in the facility's lock
// service.
Arena* bare_arena = nullptr;
qv_word bare_lock(const char*, const char*, qv_word, qv_word, qv_word) {
  return pthread_mutex_lock(&bare_arena->mutex) == 0 ? 0 : 1;
}
qv_word bare_unlock(const char*, const char*, qv_word, qv_word, qv_word) {
  return pthread_mutex_unlock(&bare_arena->mutex) == 0 ? 0 : 1;
}

std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A clock for the waits that costs a few nanoseconds, not the 30 of the
// system's monotonic clock on some machines, which would hide the locks'
// own differences: the processor's time-stamp counter where there is one,
// turned into nanoseconds with the batch's monotonic clock.
std::uint64_t ticks() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return static_cast<std::uint64_t>(now_ns());
#endif
}

bool init_robust_mutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  const bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                  pthread_mutex_init(mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

// The plain bounded wait: a free mutex with trylock, a held one with
// timedlock and the host's 10-second deadline.
int timed_lock(pthread_mutex_t* mutex) {
  int rc = pthread_mutex_trylock(mutex);
  if (rc != EBUSY) return rc;
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 10;
  return pthread_mutex_timedlock(mutex, &deadline);
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::ours: return "ours";
    case Kind::robust: return "robust";
    case Kind::timed: return "timed";
  }
  return "";
}

// Per process count and lock, the figures of every repetition.
struct Summary {
  struct Figures {
    std::vector<double> ns, p99, max, handover;
  };
  std::map<int, std::map<Kind, Figures>> cases;
  std::map<int, std::map<Kind, std::vector<double>>> tickets;  // ops per second

  static double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

  ~Summary() {
    for (const auto& [processes, kinds] : cases) {
      std::printf("\n%d process%s (medians)\n%-8s %12s %12s %12s %10s\n", processes,
                  processes == 1 ? "" : "es", "lock", "ns per acq", "p99 wait ns", "max wait ns",
                  "handover");
      for (const auto& [kind, f] : kinds)
        std::printf("%-8s %12.1f %12.0f %12.0f %9.1f%%\n", kind_name(kind), median(f.ns),
                    median(f.p99), median(f.max), 100 * median(f.handover));
      const auto ours = kinds.find(Kind::ours);
      if (ours == kinds.end()) continue;
      for (const Kind peer : {Kind::robust, Kind::timed}) {
        const auto other = kinds.find(peer);
        if (other == kinds.end()) continue;
        std::printf("ours / %-7s time %5.2fx   p99 wait %5.2fx\n", kind_name(peer),
                    median(ours->second.ns) / median(other->second.ns),
                    median(ours->second.p99) / median(other->second.p99));
      }
    }
    if (!tickets.empty()) {
      std::printf("\ntickets (create + check, medians)\n%-8s %10s %14s %10s\n", "lock", "processes",
                  "ops/s", "scaling");
      for (const Kind kind : {Kind::ours, Kind::robust}) {
        double one = 0;
        for (const auto& [processes, kinds] : tickets) {
          const auto it = kinds.find(kind);
          if (it == kinds.end()) continue;
          const double rate = median(it->second);
          if (processes == 1) one = rate;
          std::printf("%-8s %10d %14.0f %9.2fx\n", kind_name(kind), processes, rate,
                      one > 0 ? rate / one : 0.0);
        }
      }
    }
    std::fflush(stdout);
  }
};

Summary& summary() {
  static Summary s;
  return s;
}

// The lock the passtoken facility takes, under its own name: the service
// compares the name on every call, and its length is part of the cost.
constexpr char QUEUE[] = "#SPT";
constexpr char RESOURCE[] = "Ticket";

int work(Arena* arena, int index, Kind kind, const std::string& instance) {
  Worker& me = arena->worker[index];
  std::unique_ptr<qvhost::Host> host;
  if (kind == Kind::ours) {
    std::string error;
    qvhost::HostOptions options;
    options.instance = instance;
    options.remove_shared_on_close = false;  // the others are still using it
    host = qvhost::Host::create(options, &error);
    // Attached: the lock's object is made or opened here, not while timed.
    if (host == nullptr || host->lock(QUEUE, RESOURCE, sizeof RESOURCE - 1) != 0 ||
        host->unlock(QUEUE, RESOURCE, sizeof RESOURCE - 1) != 0)
      me.failed = 1;
  }
  for (;;) {
    pthread_barrier_wait(&arena->start);
    if (arena->stop.load() != 0) break;
    me.begin_ns = now_ns();
    me.begin_ticks = ticks();
    for (int op = 0; op < ACQUISITIONS && me.failed == 0; ++op) {
      const std::uint64_t asked = ticks();
      int rc = 0;
      switch (kind) {
        case Kind::ours: rc = host->lock(QUEUE, RESOURCE, sizeof RESOURCE - 1); break;
        case Kind::robust: rc = pthread_mutex_lock(&arena->mutex); break;
        case Kind::timed: rc = timed_lock(&arena->mutex); break;
      }
      const std::uint64_t had = ticks();
      if (rc != 0) {
        me.failed = 1;
        break;
      }
      me.wait_ticks[op] = static_cast<std::uint32_t>(std::min<std::uint64_t>(had - asked, UINT32_MAX));
      ++arena->count;
      if (arena->last_holder != index) ++me.handovers;
      arena->last_holder = index;
      if (kind == Kind::ours) {
        if (host->unlock(QUEUE, RESOURCE, sizeof RESOURCE - 1) != 0) me.failed = 1;
      } else {
        pthread_mutex_unlock(&arena->mutex);
      }
    }
    me.end_ticks = ticks();
    me.end_ns = now_ns();
    pthread_barrier_wait(&arena->done);
  }
  return me.failed;
}

// A worker of the tickets cases: ticket steps through the facility on the
// host's services, its lock service the host's own or the bare mutex.
int work_tickets(Arena* arena, int index, Kind kind, const std::string& instance) {
  Worker& me = arena->worker[index];
  std::string error;
  qvhost::HostOptions options;
  options.instance = instance;
  options.remove_shared_on_close = false;
  auto host = qvhost::Host::create(options, &error);
  ManagerServices services{};
  if (host != nullptr) services = *host->services();
  if (kind == Kind::robust) {
    bare_arena = arena;
    services.slot[QV_SVC_LOCK] = reinterpret_cast<qv_word>(&bare_lock);
    services.slot[QV_SVC_UNLOCK] = reinterpret_cast<qv_word>(&bare_unlock);
  }
  // Each worker is a process of its own with its own facility, as each
  // host process has.
  static PtFacility facility;
  if (host == nullptr || pt_init(facility, &services, PT_FACILITY_PREFIX) != 0) me.failed = 1;
  for (;;) {
    pthread_barrier_wait(&arena->start);
    if (arena->stop.load() != 0) break;
    me.begin_ns = now_ns();
    for (int step = 0; step < TICKET_STEPS && me.failed == 0; ++step) {
      void* acee = arena->acees[index][step % TICKET_SLOTS];
      std::uint8_t request[QV_REQ_MIN_SIZE] = {};
      if (pt_create_ticket(facility, request, acee, 0) != 0) {
        me.failed = 1;
        break;
      }
      // A check that fails is a ticket other processes displaced meanwhile
      // (a full table hands out its least recently used slot): counted as
      // ticket_bench counts it, not a failure.
      pt_check_ticket(facility, qv_req_data(request), acee, nullptr);
    }
    me.end_ns = now_ns();
    pthread_barrier_wait(&arena->done);
  }
  return me.failed;
}

void run(benchmark::State& state, Kind kind, int processes, bool tickets) {
  static int runs = 0;
  const std::string instance =
      "bench-lk-" + std::to_string(::getpid()) + "-" + std::to_string(++runs);

  void* mapping = mmap(nullptr, sizeof(Arena), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    state.SkipWithError("no shared arena");
    return;
  }
  auto* arena = new (mapping) Arena{};
  arena->last_holder = -1;
  if (!init_robust_mutex(&arena->mutex)) {
    munmap(mapping, sizeof(Arena));
    state.SkipWithError("no robust process-shared mutex");
    return;
  }
  bench::init_shared_barrier(&arena->start, processes + 1);
  bench::init_shared_barrier(&arena->done, processes + 1);

  const std::vector<pid_t> children =
      bench::fork_workers(processes, [&](int i) { return tickets ? work_tickets(arena, i, kind, instance) : work(arena, i, kind, instance); });
  if (children.empty()) {
    munmap(mapping, sizeof(Arena));
    state.SkipWithError("fork failed");
    return;
  }

  std::vector<double> waits;
  std::int64_t acquisitions = 0, handovers = 0;
  double seconds = 0;
  for (auto _ : state) {
    pthread_barrier_wait(&arena->start);
    pthread_barrier_wait(&arena->done);
    std::int64_t begin = arena->worker[0].begin_ns, end = arena->worker[0].end_ns;
    for (int i = 0; i < processes; ++i) {
      Worker& w = arena->worker[i];
      begin = std::min(begin, w.begin_ns);
      end = std::max(end, w.end_ns);
      handovers += w.handovers;
      w.handovers = 0;
      const double ns_per_tick = static_cast<double>(w.end_ns - w.begin_ns) /
                                 static_cast<double>(w.end_ticks - w.begin_ticks);
      for (const std::uint32_t t : w.wait_ticks) waits.push_back(t * ns_per_tick);
    }
    const double batch = static_cast<double>(end - begin) / 1e9;
    state.SetIterationTime(batch);
    seconds += batch;
    acquisitions += static_cast<std::int64_t>(tickets ? 2 * TICKET_STEPS : ACQUISITIONS) * processes;
  }
  arena->stop.store(1);
  pthread_barrier_wait(&arena->start);

  const bool failed = !bench::reap_workers(children);
  const std::int64_t counted = arena->count;
  pthread_barrier_destroy(&arena->start);
  pthread_barrier_destroy(&arena->done);
  pthread_mutex_destroy(&arena->mutex);
  munmap(mapping, sizeof(Arena));
  // The workers have ended, so none is counted: their objects go.
  std::string error;
  qvhost::remove_instance_objects(instance, &error);
  if (tickets) {
    if (failed) {
      state.SkipWithError("a worker could not attach or create tickets");
      return;
    }
    const double rate = static_cast<double>(acquisitions) / seconds;
    state.counters["ops_per_s"] = rate;
    summary().tickets[processes][kind].push_back(rate);
    return;
  }
  if (failed) {
    state.SkipWithError("a worker could not attach, or take or give back the lock");
    return;
  }
  if (counted != acquisitions) {
    state.SkipWithError(("the lock let two in: " + std::to_string(counted) + " counted for " +
                         std::to_string(acquisitions) + " acquisitions")
                            .c_str());
    return;
  }
  const std::size_t p99 = waits.size() * 99 / 100;
  std::nth_element(waits.begin(), waits.begin() + static_cast<std::ptrdiff_t>(p99), waits.end());
  const double ns = seconds * 1e9 / static_cast<double>(acquisitions);
  const double max = *std::max_element(waits.begin(), waits.end());
  const double share = static_cast<double>(handovers) / static_cast<double>(acquisitions);
  state.counters["ns_per_acq"] = ns;
  state.counters["p99_wait_ns"] = waits[p99];
  state.counters["max_wait_ns"] = max;
  state.counters["handover"] = share;
  Summary::Figures& f = summary().cases[processes][kind];
  f.ns.push_back(ns);
  f.p99.push_back(waits[p99]);
  f.max.push_back(max);
  f.handover.push_back(share);
}

void register_cases() {
  for (const int processes : {1, MAX_PROCESSES}) {
    const auto add = [&](const char* what, const char* peer, Kind kind) {
      const bool tickets = what[0] == 't';
      const std::string name = std::string(what) + "_" + std::to_string(processes) + "/" + peer;
      benchmark::RegisterBenchmark(name.c_str(), [kind, processes, tickets](benchmark::State& state) {
        run(state, kind, processes, tickets);
      })
          ->Iterations(BATCHES)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    };
    add("lock", "ours", Kind::ours);
    add("lock", "robust", Kind::robust);
    add("lock", "timed", Kind::timed);
    add("tickets", "ours", Kind::ours);
    add("tickets", "robust", Kind::robust);
  }
}

const int registered = (register_cases(), 0);

}  // namespace
