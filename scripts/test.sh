#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
#   scripts/test.sh            ASan + UBSan build (build/asan) with every test, then
#                              ThreadSanitizer build (build/tsan) with the tests of the
#                              executables marked THREADS: what CI runs
#   scripts/test.sh asan       only the ASan + UBSan build and its tests
#   scripts/test.sh tsan       only the ThreadSanitizer build and its tests
#   scripts/test.sh plain      unsanitized build in build/plain
#   scripts/test.sh armhf      32-bit ARM cross build in build/armhf, tests under qemu-arm,
#                              which also runs every program they start (no binfmt_misc
#                              entry needed; installs through scripts/install-armhf-deps.sh); with
#                              VYL_ARMHF_TARGETS="test_a test_b" only those executables
#                              are built and only their tests run (what CI does)
# Extra arguments after the mode go to ctest (e.g. scripts/test.sh asan -R Json).
# Works from an empty environment (`env -i`); the integration tests need root
# (they are skipped otherwise): run it as root, or as `sudo scripts/test.sh`.
# VYL_JOBS=N sets the parallel build and test jobs (default: all cores).
# A build folder is configured once and reused while its options stay the same.
# The sanitizer builds compile with clang (a cold build takes about half GCC's
# wall time here; VYL_ASAN_CC=gcc VYL_ASAN_CXX=g++ or VYL_TSAN_CC/VYL_TSAN_CXX
# build them with GCC); plain and armhf use GCC, so both compilers stay clean.
# The asan stage also runs GCC's front end over every test file with the
# build's own options (scripts/gcc_test_check.py, -fsyntax-only through
# ccache), so that a warning only GCC gives fails CI too.
# With VYL_TIMES_FILE set, each stage appends "STAGE build|test SECONDS" lines to it
# (.ci/run prints them as its time budget).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/environment.sh
source scripts/lib/build.sh

mode=${1:-all}
[ $# -gt 0 ] && shift
case "$mode" in
  all | asan | tsan | plain | armhf) ;;
  *) echo "usage: $0 [all|asan|tsan|plain|armhf] [ctest args...]" >&2; exit 2 ;;
esac

# The stages still to run, in order; on a failure the EXIT trap names the
# stage that failed and those it never reached, so a log that ends early says so.
case "$mode" in
  all) stages=(packages ASan TSan) ;;
  asan) stages=(packages ASan) ;;
  tsan) stages=(packages TSan) ;;
  *) stages=(packages "$mode") ;;
esac
stage_report() {
  local rc=$?
  [ "$rc" -eq 0 ] || [ ${#stages[@]} -eq 0 ] && return
  local failed=${stages[0]} left=("${stages[@]:1}")
  local what="$failed stage failed"
  [ "$failed" = packages ] && what="Installing the packages failed"
  if [ ${#left[@]} -eq 0 ]; then
    echo "== $what (exit $rc)" >&2
  elif [ ${#left[@]} -eq 1 ]; then
    echo "== $what (exit $rc): the ${left[0]} stage was not run" >&2
  else
    local names
    names="$(IFS=,; echo "${left[*]:0:${#left[@]}-1}" | sed 's/,/, /g') and ${left[-1]}"
    echo "== $what (exit $rc): the $names stages were not run" >&2
  fi
}
trap stage_report EXIT
stage_done() { stages=("${stages[@]:1}"); }

bash scripts/install-deps.sh all
[ "$mode" = armhf ] && bash scripts/install-armhf-deps.sh
stage_done

jobs=${VYL_JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
# Paths relative to the clone, so a fresh clone elsewhere (CI) hits the same cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# Lets ccache cache the precompiled GoogleTest header and the files built with it.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# run_build MODE [ctest args...]: configure, build and test one build folder.
run_build() {
  local m=$1 sanitize=none
  shift
  local cross=() compiler=()
  case "$m" in
    asan) sanitize=address ;;
    tsan) sanitize=thread ;;
    armhf) cross=(--toolchain cmake/toolchain-armhf.cmake) ;;
  esac
  local build=build/$m tests=all unity=ON
  # The plain build compiles file by file, so every file's includes stay whole.
  [ "$m" = plain ] && unity=OFF
  if [ "$sanitize" != none ]; then
    local cc=${VYL_ASAN_CC:-clang} cxx=${VYL_ASAN_CXX:-clang++}
    if [ "$m" = tsan ]; then cc=${VYL_TSAN_CC:-clang} cxx=${VYL_TSAN_CXX:-clang++}; fi
    compiler=(-DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx")
    # A folder configured with another compiler starts over: CMake cannot
    # switch compilers in place.
    local cached
    cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
    if [ -n "$cached" ] && [ "$cached" != "$(command -v "$cxx")" ]; then
      echo "== $build was configured with $cached: reconfiguring with $cxx"
      rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles" "$build/configure-args"
    fi
  fi
  # Only the executables whose tests start threads have anything for TSan to find.
  [ "$m" = tsan ] && tests=threads
  echo "== $m build in $build"
  local started=$SECONDS
  configure_once "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYL_SANITIZE="$sanitize" -DVYL_WERROR=ON \
    -DVYL_TESTS="$tests" -DVYL_UNITY="$unity" ${cross[@]+"${cross[@]}"} ${compiler[@]+"${compiler[@]}"}
  if [ "$m" = armhf ] && [ -n "${VYL_ARMHF_TARGETS:-}" ]; then
    local targets=($VYL_ARMHF_TARGETS)
    build_with_progress "$build" "$jobs" "${targets[@]}"
    set -- -L "^($(IFS='|'; echo "${targets[*]}"))\$" "$@"
  else
    build_with_progress "$build" "$jobs"
  fi
  record "$m" build $((SECONDS - started))
  # clang builds the sanitizer stages, and GCC warns where clang does not: the
  # test code goes through GCC's front end too (cached by ccache). Its failure
  # is told again after the tests, which run whatever it found.
  local gcc=0
  if [ "$m" = asan ]; then
    started=$SECONDS
    gcc_check_with_progress "$build" "$jobs" || gcc=$?
    record gcc build $((SECONDS - started))
  fi
  started=$SECONDS
  local rc=0
  ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 "$@" || rc=$?
  record "$m" test $((SECONDS - started))
  if [ "$gcc" -ne 0 ]; then
    echo "== GCC warned in the test code: see the \"== GCC:\" lines before the tests" >&2
    [ "$rc" -ne 0 ] || rc=$gcc
  fi
  return $rc
}

record() {
  if [ -n "${VYL_TIMES_FILE:-}" ]; then echo "$1 $2 $3" >>"$VYL_TIMES_FILE"; fi
}

if [ "$mode" = all ]; then
  run_build asan "$@"
  stage_done
  run_build tsan "$@"
else
  run_build "$mode" "$@"
fi
stage_done
