#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
#   scripts/test.sh            ASan + UBSan build in build/asan (what CI runs)
#   scripts/test.sh tsan       ThreadSanitizer build in build/tsan
#   scripts/test.sh plain      unsanitized build in build/plain
#   scripts/test.sh armhf      32-bit ARM cross build in build/armhf, tests under qemu-arm
#                              (on demand, not CI; installs through scripts/install-armhf-deps.sh)
# Extra arguments after the mode go to ctest (e.g. -R Json).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-asan}
[ $# -gt 0 ] && shift
case "$mode" in
  asan)  sanitize=address ;;
  tsan)  sanitize=thread ;;
  plain) sanitize=none ;;
  armhf) sanitize=none ;;
  *) echo "usage: $0 [asan|tsan|plain|armhf] [ctest args...]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh
cross=()
if [ "$mode" = armhf ]; then
  bash scripts/install-armhf-deps.sh
  cross=(--toolchain cmake/toolchain-armhf.cmake)
fi

build=build/$mode
jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYL_SANITIZE="$sanitize" "${cross[@]}" >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 "$@"
