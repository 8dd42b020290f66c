#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The host's lock on Windows beside the named mutex it is built on: builds
# lock_bench_win in the mingw-i686 tree and runs it under Wine. Extra
# arguments go to the program, e.g.
#   bench/wine_lock.sh --processes 1,8 --repetitions 9
# The program runs in a Wine prefix of its own, so its wineserver is neither
# shared with nor stopped under a run of the Windows tests; that wineserver is
# stopped at the end however the run ends, or a pipe to tee would never close.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"

# Two jobs: the build must not crowd a machine that may be timing something.
qv_jobs=${JOBS:-2}
qv_build --reuse --target lock_bench_win mingw-i686 build/mingw-i686-bench.log

qv_wine_prefix "$qv_root/build/mingw-i686/bench-wineprefix"
trap qv_wine_done EXIT
wine build/mingw-i686/bench/bin/lock_bench_win.exe "$@"
