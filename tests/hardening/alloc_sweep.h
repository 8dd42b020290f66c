// SPDX-License-Identifier: Apache-2.0
// Allocation-failure sweep: run an operation with its first allocation
// refused, then its second, and so on, until a run no longer reaches the
// refused allocation (it then ran with every allocation granted). Each refused
// run is handed to the caller's check, which asserts the documented outcome
// and releases whatever the operation handed out; after every run the leak
// checker (when the build has one) must find nothing unreachable.
//
// Any routine that allocates through plat_alloc can be swept this way, e.g.
//
//   const SweepSummary s = sweep_allocations(
//       [&] { return md5_digest(data, 3, out); },
//       [&](const SweepRun& run) { if (run.refused) EXPECT_EQ(run.result, 11); });
#pragma once
#include "platform/alloc.h"

#include <gtest/gtest.h>

#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define QVESM_HAVE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVESM_HAVE_LSAN 1
#endif
#endif

#if defined(QVESM_HAVE_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

struct SweepRun {
  long n;         // the allocation refused in this run (1-based)
  bool refused;   // false for the final run, where no allocation was refused
  int result;     // what the operation returned
};

struct SweepSummary {
  long allocations = 0;  // allocations of a run with none refused
  long refused_runs = 0; // runs in which an allocation was refused
  int final_result = -1; // result of the run with none refused
};

// True when nothing allocated so far has become unreachable. Without a leak
// checker in the build there is nothing to ask, and the answer is true.
inline bool sweep_no_leaks() {
#if defined(QVESM_HAVE_LSAN)
  return __lsan_do_recoverable_leak_check() == 0;
#else
  return true;
#endif
}

// run() performs the operation once and returns its result; check(run) asserts
// the outcome of that run and releases what it produced. limit bounds the
// number of runs so an operation whose allocations never end fails the test
// instead of hanging it.
template <typename Run, typename Check>
SweepSummary sweep_allocations(Run run, Check check, long limit = 10000) {
  SweepSummary summary;
  for (long n = 1; n <= limit; ++n) {
    plat_test_fail_alloc(n);
    const int result = run();
    const long attempted = plat_test_alloc_count();
    plat_test_fail_alloc(0);
    const bool refused = attempted >= n;
    {
      SCOPED_TRACE(refused ? "allocation " + std::to_string(n) + " refused"
                           : std::string("no allocation refused"));
      check(SweepRun{n, refused, result});
      EXPECT_TRUE(sweep_no_leaks()) << "memory leaked when allocation " << n << " was refused";
    }
    if (!refused) {
      summary.allocations = attempted;
      summary.final_result = result;
      return summary;
    }
    ++summary.refused_runs;
  }
  ADD_FAILURE() << "the operation still allocated after " << limit << " refusals";
  return summary;
}
