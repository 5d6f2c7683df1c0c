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
    step_progress build '^\[([0-9]+)/([0-9]+)\] '
}

# step_progress WHAT REGEX: reads lines; a line that REGEX matches (its first
# two groups: steps done, steps in all) becomes "  WHAT: P% (N of M steps)"
# once for each tenth of the way; ninja's "no work to do" becomes "up to
# date"; any other line passes. (Read line by line: mawk would hold a pipe's
# lines back until its buffer fills.)
step_progress() {
  local what=$1 regex=$2 line last=-1 percent
  while IFS= read -r line; do
    if [[ $line =~ $regex ]]; then
      local finished=${BASH_REMATCH[1]} all=${BASH_REMATCH[2]}
      percent=$((all > 0 ? finished * 100 / all : 100))
      if [ $((percent / 10)) -ne "$last" ]; then
        last=$((percent / 10))
        echo "  $what: $percent% ($finished of $all steps)"
      fi
    elif [[ $line == "ninja: no work to do"* ]]; then
      echo "  $what: up to date"
    else
      printf '%s\n' "$line"
    fi
  done
}
