// SPDX-License-Identifier: Apache-2.0
// The benchmarks' worker processes: forked once per case, each running its
// part and leaving with its result, as the host's processes would.
#pragma once
#include <cstdio>
#include <functional>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

// Forks `count` workers, worker i running work(i) and exiting with what it
// returns. Empty when a fork failed: the workers already started are killed
// and reaped, since they would wait at the case's barrier for ever.
inline std::vector<pid_t> fork_workers(int count, const std::function<int(int)>& work) {
  std::fflush(nullptr);  // nothing buffered here is written twice
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t child = fork();
    if (child == 0) _exit(work(i));
    if (child < 0) {
      for (pid_t c : children) kill(c, SIGKILL);
      for (pid_t c : children) waitpid(c, nullptr, 0);
      return {};
    }
    children.push_back(child);
  }
  return children;
}

// Makes barrier one that the processes forked after it share, for count
// parties.
inline void init_shared_barrier(pthread_barrier_t* barrier, int count) {
  pthread_barrierattr_t attr;
  pthread_barrierattr_init(&attr);
  pthread_barrierattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_barrier_init(barrier, &attr, static_cast<unsigned>(count));
  pthread_barrierattr_destroy(&attr);
}

// Waits for every worker; true when each one exited with 0.
inline bool reap_workers(const std::vector<pid_t>& children) {
  bool all = true;
  for (const pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    all = all && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return all;
}

}  // namespace bench
