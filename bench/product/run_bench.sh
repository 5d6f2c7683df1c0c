#!/usr/bin/env bash
# The installed product's start-up and idle costs, beside `unzip -o` of the
# same bases archive in the same run:
#   bench/product/run_bench.sh [BUILD_DIR] [RUNS]
# BUILD_DIR (default build/release) must hold the installed prefix and the
# demonstration client, as scripts/run.sh leaves them. Each run starts the
# service with an empty data folder (its bases are unpacked and loaded) and
# times it to its start-up result ("ready": the client's first notification,
# asked for as soon as the socket appears), then times the GUI from its start
# to its first rendered frame (offscreen, software renderer). The last run
# then leaves both idle for 60 s and reports their CPU time and resident
# memory (now and peak). Page cache warm: nothing is dropped.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

now() { date +%s.%N; }
ms() { python3 -c "import sys; print(round((float(sys.argv[2]) - float(sys.argv[1])) * 1000))" "$1" "$2"; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
mem() { awk '/^VmRSS|^VmHWM/ {printf "%s %.1f MiB  ", $1, $2 / 1024}' "/proc/$1/status"; }

if [ "${1:-}" = --inner ]; then
  work=$2 build=$3 prefix=$4 runs=$5
  socket=/srv/shared/com.quorvanta/vyl/app_data/.quorvanta-vyl
  archive=/usr/share/com.quorvanta.vyl/bases/bases.aac
  install -D -m 0644 "$prefix/share/com.quorvanta.vyl/bases/bases.aac" "$archive"
  python3 tests/fixtures/sdk_config/make_signed_config.py \
    --key tests/fixtures/publisher_development_keys/config_signing_development_private_key.pem \
    --json '{"vyl_anon_ipc_access": true, "vyl_eula_accepted": true, "vyl_skip_first_scan": true,
             "vyl_skip_first_update": true}' \
    --out /usr/share/common/com.quorvanta/vyl-config/vyl_config
  export QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software
  mkdir -m 0700 -p "$work/runtime"
  for run in $(seq "$runs"); do
    rm -rf /srv/shared/com.quorvanta/vyl/app_data "$work/unzip"
    unzip_start=$(now)
    unzip -o -q "$archive" -d "$work/unzip"
    unzipped=$(now)
    start=$(now)
    "$prefix/bin/vyl" -d 2>"$work/service.log" &
    service=$!
    until [ -S "$socket" ]; do
      kill -0 "$service" 2>/dev/null || { cat "$work/service.log"; exit 1; }
      sleep 0.005
    done
    "$build/tests/tools/vyl-demo" >/dev/null
    ready=$(now)
    gui_start=$(now)
    XDG_RUNTIME_DIR=$work/runtime QT_LOGGING_RULES=qt.scenegraph.time.renderloop=true \
      "$prefix/bin/vyl" 2>"$work/gui.log" &
    gui=$!
    until grep -q "Frame rendered" "$work/gui.log"; do
      kill -0 "$gui" 2>/dev/null || { cat "$work/gui.log"; exit 1; }
      sleep 0.005
    done
    drawn=$(now)
    echo "run $run: service ready $(ms "$start" "$ready") ms; GUI first frame $(ms "$gui_start" "$drawn") ms; unzip -o of the bases $(ms "$unzip_start" "$unzipped") ms"
    if [ "$run" = "$runs" ]; then
      sleep 2
      s0=$(ticks "$service") g0=$(ticks "$gui")
      sleep 60
      s1=$(ticks "$service") g1=$(ticks "$gui")
      hz=$(getconf CLK_TCK)
      echo "idle 60 s: service CPU $(( (s1 - s0) * 1000 / hz )) ms ($(python3 -c "print(f'{($s1 - $s0) / $hz / 60 * 100:.3f}')")%), GUI CPU $(( (g1 - g0) * 1000 / hz )) ms ($(python3 -c "print(f'{($g1 - $g0) / $hz / 60 * 100:.3f}')")%)"
      echo "memory: service $(mem "$service")"
      echo "memory: GUI     $(mem "$gui")"
    fi
    kill -TERM "$gui" "$service"
    wait "$gui" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
  done
  exit 0
fi

build=$(cd "${1:-build/release}" && pwd)
runs=${2:-3}
[ -x "$build/prefix/bin/vyl" ] && [ -x "$build/tests/tools/vyl-demo" ] || {
  echo "no installed product in $build/prefix (run scripts/run.sh first)" >&2
  exit 2
}
work=$(mktemp -d "${TMPDIR:-/tmp}/vyl-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
scripts/isolated-run --fakes "$build/platform/vyl_platform_fakes" -- \
  bash "$root/bench/product/run_bench.sh" --inner "$work" "$build" "$build/prefix" "$runs"
