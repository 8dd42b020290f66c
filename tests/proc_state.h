// SPDX-License-Identifier: Apache-2.0
// What another process of a test is doing, read from /proc (Linux), so a test
// waits for the state it needs (a child blocked on a lock, a program back at
// its read after a signal) instead of sleeping and hoping. The process read
// must be the test's own child: /proc/PID/syscall is open to its parent.
#pragma once
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>

namespace proc_state {

// One thread: its scheduler state ('R', 'S', 'T', 'Z', ...) and the system
// call it sleeps in (-1 while it runs, -2 when it cannot be read).
struct Thread {
  char state = '?';
  long syscall = -2;
};

inline std::vector<Thread> threads(pid_t pid) {
  std::vector<Thread> found;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(base.c_str());
  if (dir == nullptr) return found;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = base + "/" + entry->d_name;
    Thread t;
    std::ifstream stat(task + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');  // the name may hold spaces
    if (close == std::string::npos || close + 2 >= text.size()) continue;
    t.state = text[close + 2];
    std::ifstream call(task + "/syscall");
    std::string first;
    if (call >> first) t.syscall = first == "running" ? -1 : std::atol(first.c_str());
    found.push_back(t);
  }
  closedir(dir);
  return found;
}

// Whether sig is pending for the process (for one thread or for all).
inline bool pending(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::uint64_t bit = std::uint64_t{1} << (sig - 1);
  while (std::getline(status, line)) {
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
    }
  }
  return false;
}

inline std::string describe(const std::vector<Thread>& ts) {
  if (ts.empty()) return "the process is gone";
  std::ostringstream out;
  for (const Thread& t : ts) out << "thread state " << t.state << " in system call " << t.syscall << "; ";
  return out.str();
}

// Waits until ready(threads of pid) holds, checking every millisecond for at
// most timeout_ms; false when the process ended first or the time ran out,
// with *last saying what was seen last.
inline bool wait_for(pid_t pid, const std::function<bool(const std::vector<Thread>&)>& ready,
                     std::string* last, int timeout_ms = 20000) {
  for (int waited = 0; waited < timeout_ms; ++waited) {
    const std::vector<Thread> ts = threads(pid);
    *last = describe(ts);
    if (ts.empty() || ts[0].state == 'Z' || ts[0].state == 'X') return false;
    if (ready(ts)) return true;
    const timespec tick{0, 1000 * 1000};
    nanosleep(&tick, nullptr);
  }
  *last += " (after " + std::to_string(timeout_ms) + " ms)";
  return false;
}

// True once a thread of pid sleeps in a futex wait: blocked on a lock.
inline bool wait_until_blocked_on_a_lock(pid_t pid, std::string* last) {
  return wait_for(pid, [](const std::vector<Thread>& ts) {
    for (const Thread& t : ts)
      if (t.state == 'S' && t.syscall == SYS_futex) return true;
    return false;
  }, last);
}

}  // namespace proc_state
