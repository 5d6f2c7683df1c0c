# Sourced by the two commands: configuring a build folder once, and building
# with progress instead of every step.

# configure_once BUILD CMAKE_ARGS...: configures BUILD unless it was configured
# with the same arguments before (the build configures itself again when a
# CMakeLists.txt changes). The output goes to BUILD/configure.log, shown only
# when configuring fails.
configure_once() {
  local build=$1
  shift
  local wanted
  wanted=$(printf '%s\n' "$@")
  if [ -f "$build/build.ninja" ] && [ "$(cat "$build/configure-args" 2>/dev/null)" = "$wanted" ]; then
    return 0
  fi
  echo "Configuring $build (once; later runs reuse it)..."
  mkdir -p "$build"
  rm -f "$build/configure-args"
  if ! cmake -S . -B "$build" -G Ninja "$@" >"$build/configure.log" 2>&1; then
    cat "$build/configure.log"
    return 1
  fi
  printf '%s\n' "$wanted" >"$build/configure-args"
}

# build_with_progress BUILD JOBS [TARGET...]: ninja's status lines become one
# line for each tenth of the way; anything else (warnings, errors) passes.
build_with_progress() {
  local build=$1 jobs=$2
  shift 2
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  NINJA_STATUS='[%f/%t] ' cmake --build "$build" -j "$jobs" ${targets[@]+"${targets[@]}"} 2>&1 |
    awk 'BEGIN { last = -1 }
      /^\[[0-9]+\/[0-9]+\] / {
        split(substr($1, 2, length($1) - 2), n, "/")
        p = n[2] > 0 ? int(n[1] * 100 / n[2]) : 100
        if (int(p / 10) != last) {
          last = int(p / 10)
          printf "  build: %d%% (%d of %d steps)\n", p, n[1], n[2]
          fflush()
        }
        next
      }
      /^ninja: no work to do/ { print "  build: up to date"; next }
      { print; fflush() }'
}
