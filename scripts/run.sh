#!/usr/bin/env bash
# Installs what is missing, builds the product and runs its main job: a scan.
#   scripts/run.sh            scans a small sample folder it makes
#   scripts/run.sh PATH...    scans PATH... (detected files are deleted)
# Until the service core and its signature bases arrive, the scan runs through
# the scan program over a bases folder of our own test engine, which detects
# the EICAR test file.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# Only the scan program and what it loads: no test executable.
cmake --build build/release -j "$(nproc)" --target scan_tool
scan=build/release/tests/tools/scan

work=$(mktemp -d "${TMPDIR:-/tmp}/vyl-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$scan" --make-test-bases "$work/bases"
if [ $# -eq 0 ]; then
  mkdir -p "$work/sample/docs"
  echo "a clean file" >"$work/sample/docs/readme.txt"
  cat >"$work/sample/docs/eicar.com" <<'EICAR'
X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*
EICAR
  set -- "$work/sample"
fi
# Crash markers go to the work folder, not to the service's data folder.
"$scan" -c "$(nproc)" -d "$work" "$work/bases" "$@"
echo "Scan finished. The background service (-d) and the GUI arrive with the service core."
