# SPDX-License-Identifier: Apache-2.0
# What the scripts beside this file share; each sources it with
#   . "$(dirname "$0")/lib.sh"
# and then stands in the source tree's top ($qv_root).
#   qv_version        the release number, from project(qvesm VERSION ...) of the
#                     top-level CMakeLists.txt, where alone it is written
#   qv_jobs           parallel build jobs: JOBS when set, else every core
#   qv_build          configure, build and (optionally) pack one preset
#   qv_wine_prefix    a Wine prefix of the build tree's own, booted once
#   qv_wine_done      its wineserver stopped, so no pipe stays open behind it
qv_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$qv_root" || exit 1
qv_jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

qv_version() {
  sed -n 's/^project(qvesm VERSION \([0-9.]*\).*/\1/p' "$qv_root/CMakeLists.txt"
}

# qv_build [-B DIR] [--pack] [--reuse] [--target T]... PRESET LOG [CONFIGURE ARGS...]
# Configures the preset (in DIR instead of its own tree with -B; not again when
# the tree is configured and --reuse is given), builds it (only the targets
# named, else the build preset's own) and with --pack runs cpack on it. Every
# line goes to LOG; on failure the log's last lines go to standard error and
# $qv_failed names the step (configure, build or cpack).
qv_build() {
  local dir= pack=0 reuse=0 targets=()
  while [ $# -gt 0 ]; do
    case $1 in
      -B) dir=$2; shift 2 ;;
      --pack) pack=1; shift ;;
      --reuse) reuse=1; shift ;;
      --target) targets+=(--target "$2"); shift 2 ;;
      *) break ;;
    esac
  done
  local preset=$1 log=$2; shift 2
  local tree=${dir:-$qv_root/build/$preset}
  qv_failed=
  mkdir -p "$(dirname "$log")"
  : >"$log"
  if [ "$reuse" = 0 ] || [ ! -f "$tree/build.ninja" ]; then
    local where=()
    [ -n "$dir" ] && where=(-B "$dir")
    cmake --preset "$preset" "${where[@]}" "$@" >>"$log" 2>&1 || qv_failed=configure
  fi
  if [ -z "$qv_failed" ]; then
    if [ -n "$dir" ]; then
      cmake --build "$dir" --parallel "$qv_jobs" "${targets[@]}" >>"$log" 2>&1 || qv_failed=build
    else
      cmake --build --preset "$preset" --parallel "$qv_jobs" "${targets[@]}" >>"$log" 2>&1 || qv_failed=build
    fi
  fi
  if [ -z "$qv_failed" ] && [ "$pack" = 1 ]; then
    (cd "$tree" && cpack) >>"$log" 2>&1 || qv_failed=cpack
  fi
  if [ -n "$qv_failed" ]; then
    tail -n 40 "$log" >&2
    echo "$preset: $qv_failed failed (${log#"$qv_root"/})" >&2
    return 1
  fi
}

# qv_wine_prefix DIR: Wine runs from a prefix in DIR, quiet and without the
# .NET and browser installers, so nothing depends on a user's home; one
# persistent wineserver keeps the many process starts of a test run cheap.
# A prefix already there is used as it is.
qv_wine_prefix() {
  export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ ! -d "$WINEPREFIX" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    wineboot -i >/dev/null 2>&1 || true
  fi
  wineserver -p >/dev/null 2>&1 || true
}

# qv_wine_done: stops the prefix's wineserver and Wine's own services. They
# hold every descriptor a Windows program was started with, so a pipe to tee
# or to ctest would otherwise never see its end and the caller would wait on it.
qv_wine_done() {
  wineserver -k >/dev/null 2>&1 || true
}
