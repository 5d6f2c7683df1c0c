#!/usr/bin/env bash
# replaced_header_test.sh BUILD_SH: a header outside the source tree replaced
# as a package update replaces it (new content, the packaged older time, renamed
# into place) after a build with a precompiled header: the next build through
# scripts/lib/build.sh builds again what used it, rather than failing on the
# precompiled header or keeping objects of the old header.
set -uo pipefail
build_sh=$1
work=$(mktemp -d /tmp/vyl-replaced-header.XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
mkdir -p "$work/src" "$work/system/include"

cat >"$work/src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(replaced CXX)
add_executable(with_pch with_pch.cc)
target_include_directories(with_pch SYSTEM PRIVATE ${SYSTEM_INCLUDE})
target_precompile_headers(with_pch PRIVATE <system_value.h>)
add_executable(without_pch without_pch.cc)
target_include_directories(without_pch SYSTEM PRIVATE ${SYSTEM_INCLUDE})
CMAKE
printf '#include <cstdio>\nint main() { std::printf("%%d\\n", kSystemValue); }\n' >"$work/src/with_pch.cc"
printf '#include <system_value.h>\n#include <cstdio>\nint main() { std::printf("%%d\\n", kSystemValue); }\n' \
  >"$work/src/without_pch.cc"
header=$work/system/include/system_value.h
echo 'constexpr int kSystemValue = 1;' >"$header"
touch -d '2020-01-01 00:00:00' "$header"

build() {
  (
    set -euo pipefail
    cd "$work/src"
    source "$build_sh"
    build_with_progress "$work/build" 2
  ) >"$work/out" 2>&1
}

cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DSYSTEM_INCLUDE="$work/system/include" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
build || { echo "FAIL: the first build failed:"; cat "$work/out"; exit 1; }
[ "$("$work/build/with_pch")$("$work/build/without_pch")" = 11 ] || { echo "FAIL: wrong first values"; exit 1; }

# As dpkg replaces it: a new file with the packaged time, renamed over the old.
echo 'constexpr int kSystemValue = 22;  // a longer line' >"$header.dpkg-new"
touch -d '2020-01-01 00:00:00' "$header.dpkg-new"
mv "$header.dpkg-new" "$header"
# And a source edited since: compiled with the precompiled header.
touch "$work/src/with_pch.cc"

failures=0
if ! build; then
  echo "FAIL: the build after the replacement failed:"
  cat "$work/out"
  failures=1
else
  values="$("$work/build/with_pch") $("$work/build/without_pch")"
  [ "$values" = "22 22" ] || { echo "FAIL: built from the old header: $values"; failures=1; }
  grep -q 'system headers were replaced' "$work/out" || { echo "FAIL: the rebuild was not told"; failures=1; }
fi
# Nothing replaced since: nothing to build again, and the check does not
# decode the whole dependency log (seconds in a large build): a ninja in PATH
# tells when it is asked for it (the build itself runs the configured one).
mkdir -p "$work/bin"
printf '#!/bin/sh\necho "$*" >>"%s"\nexec %s "$@"\n' "$work/ninja-calls" "$(command -v ninja)" >"$work/bin/ninja"
chmod +x "$work/bin/ninja"
PATH=$work/bin:$PATH build
grep -q 'up to date' "$work/out" || { echo "FAIL: built again without a change:"; cat "$work/out"; failures=1; }
if grep -q -- '-t deps' "$work/ninja-calls" 2>/dev/null; then
  echo "FAIL: the dependency log was decoded although no header changed"
  failures=1
fi

# Replaced again after that quick check: still built again.
echo 'constexpr int kSystemValue = 333;  // longer again' >"$header.dpkg-new"
touch -d '2020-01-01 00:00:00' "$header.dpkg-new"
mv "$header.dpkg-new" "$header"
if ! build; then
  echo "FAIL: the build after the second replacement failed:"
  cat "$work/out"
  failures=1
else
  values="$("$work/build/with_pch") $("$work/build/without_pch")"
  [ "$values" = "333 333" ] || { echo "FAIL: built from the previous header: $values"; failures=1; }
fi
[ "$failures" -eq 0 ] && echo "all checks passed"
exit $((failures > 0))
