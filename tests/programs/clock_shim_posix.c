/* SPDX-License-Identifier: Apache-2.0 */
/* Preloaded into a program under test: the calendar clock stands at the
 * second in QVESM_TEST_CLOCK_AT (seconds since 1970, UTC), so the real qvhost
 * and module run as they would on that day. Only the calendar moves: the
 * monotonic and CPU clocks, which time waits and measure work, are left alone.
 * Without the variable, or with one that is not a whole number, the real clock
 * answers. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

/* The C library's own clock_gettime; dlsym gives an object pointer, which
 * POSIX lets be read as a function pointer. */
static clock_gettime_fn real_clock_gettime(void) {
  clock_gettime_fn fn;
  void* found = dlsym(RTLD_NEXT, "clock_gettime");
  memcpy(&fn, &found, sizeof fn);
  return fn;
}

static int fixed_second(time_t* out) {
  const char* text = getenv("QVESM_TEST_CLOCK_AT");
  if (text == NULL || *text == '\0') return 0;
  char* end = NULL;
  const long long v = strtoll(text, &end, 10);
  if (*end != '\0') return 0;
  *out = (time_t)v;
  return 1;
}

/* Exported in spite of the build's hidden default: they replace the C library's. */
#define SHIM_EXPORT __attribute__((visibility("default")))

/* With QVESM_TEST_CLOCK_RUNS=1 the clock starts at that second when it is
 * first read and runs on from there at the real rate; a process that waits
 * for the next second then gets it. */
static int clock_runs(void) {
  const char* text = getenv("QVESM_TEST_CLOCK_RUNS");
  return text != NULL && strcmp(text, "1") == 0;
}

static int moved_clock(time_t at, struct timespec* ts) {
  static struct timespec start = {-1, 0};
  if (!clock_runs()) {
    ts->tv_sec = at;
    ts->tv_nsec = 0;
    return 0;
  }
  struct timespec now;
  if (real_clock_gettime()(CLOCK_REALTIME, &now) != 0) return -1;
  if (start.tv_sec < 0) start = now;
  long long ns = ((long long)now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
  ts->tv_sec = at + (time_t)(ns / 1000000000LL);
  ts->tv_nsec = (long)(ns % 1000000000LL);
  return 0;
}

SHIM_EXPORT int clock_gettime(clockid_t id, struct timespec* ts) {
  time_t at;
  if ((id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) && fixed_second(&at)) {
    return moved_clock(at, ts);
  }
  return real_clock_gettime()(id, ts);
}

SHIM_EXPORT time_t time(time_t* out) {
  time_t at;
  struct timespec moved;
  if (fixed_second(&at)) {
    if (moved_clock(at, &moved) == 0) at = moved.tv_sec;
  } else {
    struct timespec ts;
    at = real_clock_gettime()(CLOCK_REALTIME, &ts) == 0 ? ts.tv_sec : (time_t)-1;
  }
  if (out != NULL) *out = at;
  return at;
}
