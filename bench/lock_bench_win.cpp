// SPDX-License-Identifier: Apache-2.0
// The host's lock on Windows against the named mutex it is built on, at 1
// process and at several, in the same run. Google Benchmark is not part of
// the cross build, so this program times itself: QueryPerformanceCounter for
// a batch, the processor's time-stamp counter for each wait.
//
//   ours     the reference host's lock service (Host::lock and Host::unlock
//            on one instance, as the facility calls it)
//   bare     a named mutex of its own: WaitForSingleObject(INFINITE) and
//            ReleaseMutex, the primitive with nothing around it
//   bounded  the same with the store's own bounded wait (lock_wait_ms())
//   atomic   the floor of a free lock: one atomic exchange on a word of the
//            shared arena to take it, a store to give it back, and a spin
//            that yields the processor while it is held. No kernel object,
//            no deadline and no takeover, so not a lock the host could use
//            as it is: what taking a lock costs without the kernel.
//
// For each process count the program starts that many copies of itself
// (CreateProcess, "--worker"), which attach to the instance and open the
// mutexes before any timing, then run batches in step with this process: a
// named event lets them all go, a named semaphore counts them done. The
// batches are interleaved (ours, bare, bounded, atomic, then again), so
// drift of a shared machine falls on every case alike. Under the lock a
// worker adds one to a count in the shared arena and notes itself as the
// last holder; a batch whose count is not the number of acquisitions fails
// the run, as a lock that lets two in. Reported per case, medians of the repetitions:
//   ns per acq  the batch's wall-clock time over all its acquisitions
//   p99 wait, max wait
//               the time one call to take the lock took, over every call of
//               every worker in the batch
//   handover    the share of acquisitions whose previous holder was another
//               process
// and ours over each peer at the same process count.
//
//   lock_bench_win.exe [--processes 1,4,8] [--acquisitions K] [--repetitions R]
//
// K is per worker and batch. Exit status 0 when every batch ran and counted
// right, 1 otherwise (each failure is told on standard error).
#include "host/host.h"
#include "host/log_sink.h"
#include "store/store_common.h"

#include <windows.h>

#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr int MAX_PROCESSES = 16;
constexpr DWORD BATCH_TIMEOUT_MS = 120000;  // a batch that takes this long is a hung worker

enum class Kind : std::int32_t { ours, bare, bounded, atomic };
constexpr Kind KINDS[] = {Kind::ours, Kind::bare, Kind::bounded, Kind::atomic};

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::ours: return "ours";
    case Kind::bare: return "bare";
    case Kind::bounded: return "bounded";
    case Kind::atomic: return "atomic";
  }
  return "";
}

// The lock the passtoken facility takes, under its own name: the service
// compares the name on every call, and its length is part of the cost.
constexpr char QUEUE[] = "#SPT";
constexpr char RESOURCE[] = "Ticket";

struct alignas(64) Worker {
  std::int64_t begin_qpc, end_qpc;
  std::uint64_t begin_ticks, end_ticks;  // of __rdtsc, turned into ns with the batch's clock
  std::int64_t handovers;
  std::int32_t failed;
  char why[512];  // what the worker saw when it failed
};

// The mapping every process of one process count shares; the waits of the
// last batch follow it, acquisitions of them per worker.
struct Arena {
  std::int32_t processes, acquisitions;
  char instance[64];
  // Set by this process before it lets a batch go.
  Kind kind;
  std::int32_t stop;
  alignas(64) std::atomic<std::int32_t> word;  // the atomic case's lock
  // Guarded by whichever lock the batch takes.
  alignas(64) std::int64_t count;
  std::int32_t last_holder;
  alignas(64) Worker worker[MAX_PROCESSES];
};

std::size_t arena_size(int processes, int acquisitions) {
  return sizeof(Arena) + sizeof(std::uint32_t) * static_cast<std::size_t>(processes) *
                             static_cast<std::size_t>(acquisitions);
}

std::uint32_t* waits_of(Arena* arena, int index) {
  return reinterpret_cast<std::uint32_t*>(arena + 1) +
         static_cast<std::size_t>(index) * static_cast<std::size_t>(arena->acquisitions);
}

std::int64_t qpc() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

double qpc_ns(std::int64_t ticks) {
  static const double per_tick = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return 1e9 / static_cast<double>(f.QuadPart);
  }();
  return static_cast<double>(ticks) * per_tick;
}

std::string last_error_text(const char* call) {
  return std::string(call) + " failed: error " + std::to_string(GetLastError());
}

// The names of one process count's objects: the mapping, the two events that
// let batches go (alternately, so one is always reset before it is waited
// for), the semaphore of workers done, and the peers' mutexes.
struct Names {
  std::string base;
  std::string arena() const { return base + ".arena"; }
  std::string go(int batch) const { return base + ".go" + std::to_string(batch % 2); }
  std::string done() const { return base + ".done"; }
  std::string mutex(Kind kind) const { return base + "." + kind_name(kind); }
};

// ---- the worker --------------------------------------------------------------

class WorkerRun {
 public:
  WorkerRun(Arena* arena, int index) : arena_(arena), index_(index), me_(arena->worker[index]) {}

  // Opens everything a batch uses and takes each lock once, so no object is
  // made or looked up while timed. False with me_.why set.
  bool attach(const Names& names) {
    qvhost::HostOptions options;
    options.instance = arena_->instance;
    options.remove_shared_on_close = false;  // the others are still using it
    options.log = &log_;
    std::string error;
    host_ = qvhost::Host::create(options, &error);
    if (host_ == nullptr)
      return fail("Host::create refused instance " + options.instance + ": " + error);
    for (const Kind kind : {Kind::bare, Kind::bounded}) {
      HANDLE h = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, names.mutex(kind).c_str());
      if (h == nullptr) return fail(last_error_text(("OpenMutexA " + names.mutex(kind)).c_str()));
      (kind == Kind::bare ? bare_ : bounded_) = h;
    }
    bounded_ms_ = static_cast<DWORD>(qvhost::lock_wait_ms());
    for (const Kind kind : KINDS)
      if (!take(kind) || !give_back(kind)) return false;
    return true;
  }

  void batch() {
    const Kind kind = arena_->kind;
    const int acquisitions = arena_->acquisitions;
    std::uint32_t* waits = waits_of(arena_, index_);
    me_.begin_qpc = qpc();
    me_.begin_ticks = __rdtsc();
    for (int op = 0; op < acquisitions && me_.failed == 0; ++op) {
      const std::uint64_t asked = __rdtsc();
      if (!take(kind)) break;
      const std::uint64_t had = __rdtsc();
      waits[op] = static_cast<std::uint32_t>(std::min<std::uint64_t>(had - asked, UINT32_MAX));
      ++arena_->count;
      if (arena_->last_holder != index_) ++me_.handovers;
      arena_->last_holder = index_;
      if (!give_back(kind)) break;
    }
    me_.end_ticks = __rdtsc();
    me_.end_qpc = qpc();
  }

  int failed() const { return me_.failed; }

  bool fail(const std::string& why) {
    me_.failed = 1;
    std::snprintf(me_.why, sizeof me_.why, "worker %d (pid %lu): %s", index_,
                  static_cast<unsigned long>(GetCurrentProcessId()), why.c_str());
    return false;
  }

 private:
  bool take(Kind kind) {
    switch (kind) {
      case Kind::ours: {
        const int rc = host_->lock(QUEUE, RESOURCE, sizeof RESOURCE - 1);
        return rc == 0 || fail("Host::lock returned " + std::to_string(rc) + ": " +
                               host_->take_service_error());
      }
      case Kind::bare: return waited(WaitForSingleObject(bare_, INFINITE), "bare");
      case Kind::bounded: return waited(WaitForSingleObject(bounded_, bounded_ms_), "bounded");
      case Kind::atomic:
        while (arena_->word.exchange(1, std::memory_order_acquire) != 0)
          for (int spins = 0; arena_->word.load(std::memory_order_relaxed) != 0; ++spins)
            if (spins % 64 == 63)
              SwitchToThread();
            else
              _mm_pause();
        return true;
    }
    return false;
  }

  bool waited(DWORD rc, const char* which) {
    if (rc == WAIT_OBJECT_0) return true;
    return fail(std::string("WaitForSingleObject on the ") + which + " mutex returned " +
                std::to_string(rc) + ", error " + std::to_string(GetLastError()));
  }

  bool give_back(Kind kind) {
    switch (kind) {
      case Kind::ours: {
        const int rc = host_->unlock(QUEUE, RESOURCE, sizeof RESOURCE - 1);
        return rc == 0 || fail("Host::unlock returned " + std::to_string(rc) + ": " +
                               host_->take_service_error());
      }
      case Kind::bare:
      case Kind::bounded:
        return ReleaseMutex(kind == Kind::bare ? bare_ : bounded_) != 0 ||
               fail(last_error_text("ReleaseMutex"));
      case Kind::atomic: arena_->word.store(0, std::memory_order_release); return true;
    }
    return false;
  }

  Arena* arena_;
  int index_;
  Worker& me_;
  qvhost::CaptureSink log_;
  std::unique_ptr<qvhost::Host> host_;
  HANDLE bare_ = nullptr, bounded_ = nullptr;
  DWORD bounded_ms_ = 0;
};

int worker_main(const std::string& base, int index) {
  const Names names{base};
  HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, names.arena().c_str());
  if (mapping == nullptr) return 2;
  auto* arena = static_cast<Arena*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (arena == nullptr || index < 0 || index >= arena->processes) return 3;
  HANDLE go[2] = {OpenEventA(SYNCHRONIZE, FALSE, names.go(0).c_str()),
                  OpenEventA(SYNCHRONIZE, FALSE, names.go(1).c_str())};
  HANDLE done = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, names.done().c_str());
  WorkerRun run(arena, index);
  if (go[0] == nullptr || go[1] == nullptr || done == nullptr)
    run.fail(last_error_text("opening the batch events"));
  else
    run.attach(names);
  // Counted done when attached, failed or not: this process sees the failure
  // in the arena at once rather than at the first batch.
  ReleaseSemaphore(done, 1, nullptr);
  if (run.failed() != 0) return 1;
  for (int batch = 0;; ++batch) {
    WaitForSingleObject(go[batch % 2], INFINITE);
    if (arena->stop != 0) break;
    run.batch();
    ReleaseSemaphore(done, 1, nullptr);
    if (run.failed() != 0) return 1;
  }
  return 0;
}

// ---- this process --------------------------------------------------------------

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Figures {
  std::vector<double> ns, p99, max, handover;
};

class Group {
 public:
  Group(int processes, int acquisitions) : processes_(processes), acquisitions_(acquisitions) {
    const unsigned long pid = GetCurrentProcessId();
    names_.base = "qvlockbench." + std::to_string(pid) + "." + std::to_string(processes);
    instance_ = "bench-lkw-" + std::to_string(pid) + "-" + std::to_string(processes);
  }

  ~Group() {
    if (arena_ != nullptr && !workers_.empty()) {
      // Workers still waiting for a batch are let go with the stop flag set;
      // a worker that is stuck is ended.
      arena_->stop = 1;
      SetEvent(go_[batch_ % 2]);
      for (HANDLE p : workers_) {
        if (WaitForSingleObject(p, 10000) != WAIT_OBJECT_0) TerminateProcess(p, 99);
        CloseHandle(p);
      }
    }
    for (HANDLE h : {go_[0], go_[1], done_, bare_, bounded_})
      if (h != nullptr) CloseHandle(h);
    if (arena_ != nullptr) UnmapViewOfFile(arena_);
    if (mapping_ != nullptr) CloseHandle(mapping_);
  }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Makes the objects and starts the workers, and waits until each has
  // attached. False with the cause told.
  bool start() {
    const std::size_t size = arena_size(processes_, acquisitions_);
    mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                  static_cast<DWORD>(size), names_.arena().c_str());
    if (mapping_ == nullptr) return told(last_error_text("CreateFileMappingA"));
    void* view = MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, size);
    if (view == nullptr) return told(last_error_text("MapViewOfFile"));
    arena_ = new (view) Arena{};
    arena_->processes = processes_;
    arena_->acquisitions = acquisitions_;
    std::snprintf(arena_->instance, sizeof arena_->instance, "%s", instance_.c_str());
    arena_->last_holder = -1;
    for (int i = 0; i < 2; ++i) {
      go_[i] = CreateEventA(nullptr, TRUE, FALSE, names_.go(i).c_str());
      if (go_[i] == nullptr) return told(last_error_text("CreateEventA"));
    }
    done_ = CreateSemaphoreA(nullptr, 0, MAX_PROCESSES, names_.done().c_str());
    bare_ = CreateMutexA(nullptr, FALSE, names_.mutex(Kind::bare).c_str());
    bounded_ = CreateMutexA(nullptr, FALSE, names_.mutex(Kind::bounded).c_str());
    if (done_ == nullptr || bare_ == nullptr || bounded_ == nullptr)
      return told(last_error_text("making the semaphore and mutexes"));

    char path[MAX_PATH];
    if (GetModuleFileNameA(nullptr, path, MAX_PATH) == 0)
      return told(last_error_text("GetModuleFileNameA"));
    for (int i = 0; i < processes_; ++i) {
      std::string command =
          std::string("\"") + path + "\" --worker " + names_.base + " " + std::to_string(i);
      STARTUPINFOA si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &si, &pi))
        return told(last_error_text("CreateProcessA"));
      CloseHandle(pi.hThread);
      workers_.push_back(pi.hProcess);
    }
    if (!all_done("attaching")) return false;
    return no_worker_failed();
  }

  // One batch of a case; its figures go to figures_[kind]. False with the
  // cause told.
  bool batch(Kind kind) {
    arena_->kind = kind;
    arena_->count = 0;
    for (int i = 0; i < processes_; ++i) arena_->worker[i].handovers = 0;
    // The event of the next batch is reset while every worker is known to
    // wait for this one (or to be attaching).
    ResetEvent(go_[(batch_ + 1) % 2]);
    SetEvent(go_[batch_ % 2]);
    ++batch_;
    if (!all_done(kind_name(kind)) || !no_worker_failed()) return false;
    const std::int64_t expected = static_cast<std::int64_t>(processes_) * acquisitions_;
    if (arena_->count != expected)
      return told(std::string("the ") + kind_name(kind) + " lock let two in: " +
                  std::to_string(arena_->count) + " counted for " + std::to_string(expected) +
                  " acquisitions at " + std::to_string(processes_) + " processes");

    std::int64_t begin = arena_->worker[0].begin_qpc, end = arena_->worker[0].end_qpc;
    std::int64_t handovers = 0;
    std::vector<double> waits;
    waits.reserve(static_cast<std::size_t>(expected));
    for (int i = 0; i < processes_; ++i) {
      const Worker& w = arena_->worker[i];
      begin = std::min(begin, w.begin_qpc);
      end = std::max(end, w.end_qpc);
      handovers += w.handovers;
      const double ns_per_tick =
          qpc_ns(w.end_qpc - w.begin_qpc) / static_cast<double>(w.end_ticks - w.begin_ticks);
      const std::uint32_t* t = waits_of(arena_, i);
      for (int op = 0; op < acquisitions_; ++op) waits.push_back(t[op] * ns_per_tick);
    }
    const std::size_t p99 = waits.size() * 99 / 100;
    std::nth_element(waits.begin(), waits.begin() + static_cast<std::ptrdiff_t>(p99), waits.end());
    Figures& f = figures_[kind];
    f.ns.push_back(qpc_ns(end - begin) / static_cast<double>(expected));
    f.p99.push_back(waits[p99]);
    f.max.push_back(*std::max_element(waits.begin(), waits.end()));
    f.handover.push_back(static_cast<double>(handovers) / static_cast<double>(expected));
    return true;
  }

  void print(int repetitions) const {
    std::printf("\n%d process%s, %d acquisitions each per batch (medians of %d)\n"
                "%-8s %12s %12s %12s %10s\n",
                processes_, processes_ == 1 ? "" : "es", acquisitions_, repetitions, "lock",
                "ns per acq", "p99 wait ns", "max wait ns", "handover");
    for (const auto& [kind, f] : figures_)
      std::printf("%-8s %12.1f %12.0f %12.0f %9.1f%%\n", kind_name(kind), median(f.ns),
                  median(f.p99), median(f.max), 100 * median(f.handover));
    const auto ours = figures_.find(Kind::ours);
    if (ours == figures_.end()) return;
    for (const Kind peer : {Kind::bare, Kind::bounded, Kind::atomic}) {
      const auto other = figures_.find(peer);
      if (other == figures_.end()) continue;
      std::printf("ours / %-8s time %8.2fx   p99 wait %8.2fx\n", kind_name(peer),
                  median(ours->second.ns) / median(other->second.ns),
                  median(ours->second.p99) / median(other->second.p99));
    }
  }

 private:
  bool told(const std::string& why) {
    std::fprintf(stderr, "lock_bench_win: %d processes: %s\n", processes_, why.c_str());
    return false;
  }

  // Waits until every worker has released the semaphore once; a worker that
  // ends meanwhile, or a batch past the timeout, is told.
  bool all_done(const char* what) {
    std::vector<HANDLE> handles{done_};
    handles.insert(handles.end(), workers_.begin(), workers_.end());
    for (int left = processes_; left > 0; --left) {
      const DWORD rc = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                              FALSE, BATCH_TIMEOUT_MS);
      if (rc == WAIT_OBJECT_0) continue;
      if (rc > WAIT_OBJECT_0 && rc < WAIT_OBJECT_0 + handles.size()) {
        const std::size_t i = rc - WAIT_OBJECT_0 - 1;
        DWORD code = 0;
        GetExitCodeProcess(workers_[i], &code);
        no_worker_failed();
        return told(std::string("worker ") + std::to_string(i) + " ended with status " +
                    std::to_string(code) + " while " + what);
      }
      return told(std::string("no worker progress within ") +
                  std::to_string(BATCH_TIMEOUT_MS / 1000) +
                  " seconds while " + what + " (" + std::to_string(left) + " of " +
                  std::to_string(processes_) + " not done; WaitForMultipleObjects returned " +
                  std::to_string(rc) + ")");
    }
    return true;
  }

  bool no_worker_failed() {
    bool ok = true;
    for (int i = 0; i < processes_; ++i)
      if (arena_->worker[i].failed != 0) ok = told(arena_->worker[i].why);
    return ok;
  }

  int processes_, acquisitions_;
  Names names_;
  std::string instance_;
  HANDLE mapping_ = nullptr;
  Arena* arena_ = nullptr;
  HANDLE go_[2] = {nullptr, nullptr};
  HANDLE done_ = nullptr, bare_ = nullptr, bounded_ = nullptr;
  std::vector<HANDLE> workers_;
  int batch_ = 0;
  std::map<Kind, Figures> figures_;
};

// The floor under any lock on a kernel object: one request to the kernel
// that does nothing else (setting an event no one waits for), in ns. Under
// Wine it is a round trip to the wineserver; a lock that is free still costs
// two (the wait and the release).
double request_ns() {
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (e == nullptr) return 0;
  constexpr int requests = 2000;
  const std::int64_t begin = qpc();
  for (int i = 0; i < requests; ++i) SetEvent(e);
  const std::int64_t end = qpc();
  CloseHandle(e);
  return qpc_ns(end - begin) / requests;
}

// What runs the program: Wine names itself through ntdll, Windows does not.
std::string system_text() {
  using Version = const char*(__cdecl*)();
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  FARPROC wine = ntdll != nullptr ? GetProcAddress(ntdll, "wine_get_version") : nullptr;
  if (wine == nullptr) return "Windows";
  return std::string("Wine ") + reinterpret_cast<Version>(reinterpret_cast<void*>(wine))();
}

bool parse_count(const char* text, int low, int high, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  *out = static_cast<int>(v);
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: lock_bench_win [--processes N[,N...]] [--acquisitions K] [--repetitions R]\n"
               "  N from 1 to %d (default 1,4,8), K per worker and batch (default 2000), R "
               "(default 7)\n",
               MAX_PROCESSES);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--worker") == 0) {
    int index = -1;
    if (!parse_count(argv[3], 0, MAX_PROCESSES - 1, &index)) return 2;
    return worker_main(argv[2], index);
  }
  std::vector<int> counts{1, 4, 8};
  int acquisitions = 2000, repetitions = 7;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (arg == "--acquisitions") {
      if (!parse_count(value, 1, 1000000, &acquisitions)) return usage();
    } else if (arg == "--repetitions") {
      if (!parse_count(value, 1, 1000, &repetitions)) return usage();
    } else if (arg == "--processes") {
      counts.clear();
      for (std::string list = value; !list.empty();) {
        const std::size_t comma = list.find(',');
        int n = 0;
        if (!parse_count(list.substr(0, comma).c_str(), 1, MAX_PROCESSES, &n)) return usage();
        counts.push_back(n);
        list = comma == std::string::npos ? "" : list.substr(comma + 1);
      }
    } else {
      return usage();
    }
  }

  SYSTEM_INFO si;
  GetSystemInfo(&si);
  std::printf("lock_bench_win on %s, %lu processors; bounded wait %lld ms\n"
              "one kernel request (SetEvent, nobody waiting): %.0f ns\n",
              system_text().c_str(), static_cast<unsigned long>(si.dwNumberOfProcessors),
              static_cast<long long>(qvhost::lock_wait_ms()), request_ns());
  int status = 0;
  for (const int processes : counts) {
    Group group(processes, acquisitions);
    bool ok = group.start();
    for (int r = 0; ok && r < repetitions; ++r)
      for (const Kind kind : KINDS)
        if (ok) ok = group.batch(kind);
    if (!ok) {
      status = 1;
      continue;
    }
    group.print(repetitions);
  }
  std::fflush(stdout);
  return status;
}
