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

# build_with_progress BUILD JOBS [TARGET...]: first removes what was built
# before a system header it used was replaced (stale_outputs.py); then ninja's
# status lines become a progress line for each tenth of the way and, between
# them, at least every VYL_PROGRESS_SECONDS (default 30) while the build runs:
# steps done of all, the time since the build started and the files being
# compiled or linked. Anything else (warnings, errors) passes.
build_with_progress() {
  local build=$1 jobs=$2
  shift 2
  # Headers a package update replaced keep their old times: what was built
  # from them goes first, or ninja keeps it (and clang refuses the
  # precompiled header).
  python3 "$(dirname "${BASH_SOURCE[0]}")/stale_outputs.py" "$build"
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  local where
  where=$(cd "$build" && pwd)
  NINJA_STATUS='[%f/%t] ' cmake --build "$build" -j "$jobs" ${targets[@]+"${targets[@]}"} 2>&1 |
    step_progress build '^\[([0-9]+)/([0-9]+)\] ' "$where"
}

# gcc_check_with_progress BUILD JOBS: GCC's front end over the test code of
# BUILD (scripts/gcc_test_check.py) with the build's progress lines, a unit
# checked a step; what GCC said passes. Fails when GCC warned.
gcc_check_with_progress() {
  local where
  where=$(cd "$1" && pwd)
  python3 "$(dirname "${BASH_SOURCE[0]}")/../gcc_test_check.py" "$1" "$2" |
    step_progress "GCC check" '^\[([0-9]+)/([0-9]+)\] ' "$where"
}

# being_built FOLDER: the sources being compiled (the argument of -c) and the
# files being linked (of -o) by the processes working in FOLDER or beneath it,
# one a line, relative to FOLDER or to the current folder (the source tree).
# Never fails: processes come and go while it reads /proc.
being_built() {
  local folder=$1 proc cwd
  # One find over /proc (a process per entry would take a minute on a busy
  # machine), then the command lines of the few processes in FOLDER.
  { find /proc -mindepth 2 -maxdepth 2 -name cwd -printf '%h %l\n' 2>/dev/null || true; } |
    while read -r proc cwd; do
      [[ $cwd == "$folder" || $cwd == "$folder"/* ]] || continue
      echo "@@ $cwd"
      tr '\0' '\n' 2>/dev/null <"$proc/cmdline" || true
      echo
    done |
    awk '
      function flush() {
        # A compiler'"'"'s own helpers write temporary or object files (or
        # nothing: /dev/null).
        if (source != "") print source
        else if (output != "" && output !~ /^\/(tmp|dev)\// && output !~ /\.(o|obj|s)$/)
          print (output ~ /^\// ? output : cwd "/" output)
        source = output = previous = ""
      }
      /^@@ / { flush(); cwd = substr($0, 4); next }
      # ninja runs each command through "sh -c COMMAND": only a source file
      # counts.
      previous == "-c" && $0 ~ /^[^ ]+\.(c|cc|cpp|cxx)$/ { source = $0 }
      previous == "-o" { output = $0 }
      { previous = $0 }
      END { flush() }' |
    sed -e "s|^$folder/||" -e "s|^$PWD/||" | sort -u || true
}

# step_progress WHAT REGEX [FOLDER]: reads lines; a line that REGEX matches
# (its first two groups: steps done, steps in all) counts as progress, told as
# "  WHAT: P% (N of M steps, T): LAST" once for each tenth of the way, and at
# least every VYL_PROGRESS_SECONDS while lines come or not (then with what is
# being built in FOLDER, see being_built). ninja's own re-configure steps
# (counted apart, before the build's steps) are told as such, without a
# percentage; "no work to do" becomes "up to date"; any other line passes.
# (Read line by line: mawk would hold a pipe's lines back until its buffer
# fills.)
step_progress() {
  local what=$1 regex=$2 folder=${3:-} line='' part last=-1 percent
  local every=${VYL_PROGRESS_SECONDS:-30} started=$SECONDS told=$SECONDS
  local finished=0 all=0 latest='' wait status
  # How long the last look at what is being built took (and a second more):
  # that look starts so much earlier, so that the lines stay within `every`.
  local looking=2
  while :; do
    wait=$((told + every - looking - SECONDS))
    [ "$wait" -ge 1 ] || wait=1
    part=
    status=0
    IFS= read -r -t "$wait" part || status=$?
    if [ "$status" -gt 128 ]; then
      # No whole line in time: a line of what is being built, then the
      # rest of a line that came in part.
      line+=$part
      if [ "$all" -gt 0 ] && [ $((SECONDS - told)) -ge $((every - looking)) ]; then
        local files='' look=$SECONDS
        [ -z "$folder" ] || files=$(being_built "$folder" | paste -sd ' ')
        looking=$((SECONDS - look + 1))
        [ "$looking" -le $((every / 2)) ] || looking=$((every / 2))
        echo "  $what: $((finished * 100 / all))% ($finished of $all steps, $(elapsed $((SECONDS - started))))${files:+, building: $files}"
        told=$SECONDS
      fi
      continue
    fi
    if [ "$status" -ne 0 ] && [ -z "$line$part" ]; then break; fi
    line+=$part
    if [[ $line =~ $regex ]]; then
      local description=${line#"${BASH_REMATCH[0]}"}
      if [[ $description == "Re-checking globbed directories"* ]]; then
        :
      elif [[ $description == "Re-running CMake"* ]]; then
        echo "  $what: configuring again first (the build's description changed)"
        told=$SECONDS
      else
        finished=${BASH_REMATCH[1]} all=${BASH_REMATCH[2]} latest=$description
        percent=$((all > 0 ? finished * 100 / all : 100))
        if [ $((percent / 10)) -ne "$last" ] || [ $((SECONDS - told)) -ge $((every - looking)) ]; then
          last=$((percent / 10))
          echo "  $what: $percent% ($finished of $all steps, $(elapsed $((SECONDS - started)))): $latest"
          told=$SECONDS
        fi
      fi
    elif [[ $line == "ninja: no work to do"* ]]; then
      echo "  $what: up to date"
    elif [[ $line == "-- "* ]]; then
      # CMake's own lines while it configures again.
      :
    else
      printf '%s\n' "$line"
    fi
    line=
    if [ "$status" -ne 0 ]; then break; fi
  done
}

# elapsed SECONDS: "42 s" or "5 min 36 s".
elapsed() {
  if [ "$1" -ge 60 ]; then echo "$(($1 / 60)) min $(($1 % 60)) s"; else echo "$1 s"; fi
}
