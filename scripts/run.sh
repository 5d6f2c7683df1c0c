#!/usr/bin/env bash
# Installs the packages the product needs, builds the product (no test
# executable), installs it into a private prefix (<build>/prefix) and shows it
# at work, without touching the host's product folders:
#   scripts/run.sh            starts the installed service (vyl -d) and GUI
#                             (vyl; on a private X server unless $DISPLAY is
#                             set), updates the bases from a local update
#                             server that offers newer signature bases, scans a small
#                             sample folder it makes, through the GUI's own
#                             client (tests/tools/client_demo.cc), saves a
#                             screenshot of the GUI, then stops the GUI, the
#                             service and the server
#   scripts/run.sh PATH...    the same, scanning PATH... (detected files are
#                             deleted; a symbolic link is checked through its
#                             target, and only the link is deleted)
#   scripts/run.sh --help     what it does
# Needs root (the isolated runner uses mount namespaces); works from an empty
# environment (`env -i`). The service runs in the isolated runner
# (scripts/isolated-run): a private data folder, the installed bases of our own
# test engine (which detects the EICAR test file), and a signed update tree
# served by nginx on loopback. Each run keeps its logs and the screenshot in
# <build>/runs/<date-time>/. `cmake --build <build> --target uninstall`
# removes the prefix again.
#   VYL_BUILD=build/asan scripts/run.sh   uses that (configured) build folder
#   VYL_JOBS=N                            parallel build jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/lib/environment.sh
source scripts/lib/build.sh

usage() {
  cat <<'USAGE'
usage: scripts/run.sh [PATH...]
Installs the packages the product needs, builds and installs the product into
build/release/prefix, and runs its service and GUI in the isolated runner: an
update from a local update server offering newer signature bases (the same
engine and signatures, dated 2023-01-01), then a scan of PATH...
(a sample folder with the EICAR test file when none is given; files found
infected are deleted, and a symbolic link only as a link), then a screenshot
of the GUI. Logs and the screenshot stay in build/release/runs/.
Needs root: run it as root, or as `sudo scripts/run.sh`.
  VYL_JOBS=N      parallel build jobs (default: all cores)
  VYL_BUILD=DIR   use that configured build folder (no package install)
USAGE
}

if [ "${1:-}" = --inner ]; then
  # Inside the isolated runner: WORK BUILD PREFIX PATH...
  work=$2 build=$3 prefix=$4
  shift 4
  logs=$work/logs
  socket=/srv/shared/com.quorvanta/vyl/app_data/.quorvanta-vyl
  # The program reads its bases at the fixed path; the prefix holds them.
  install -D -m 0644 "$prefix/share/com.quorvanta.vyl/bases/bases.aac" \
    /usr/share/com.quorvanta.vyl/bases/bases.aac
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
user root root;
pid $work/nginx/nginx.pid;
error_log $logs/nginx-error.log;
events {}
http {
  access_log $logs/nginx-access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$port; root $work/tree/server; }
}
CONF
  nginx -c "$work/nginx/nginx.conf" &
  server=$!
  paths=$(python3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "$@")
  python3 tests/fixtures/sdk_config/make_signed_config.py \
    --key tests/fixtures/publisher_development_keys/config_signing_development_private_key.pem \
    --json "{\"vyl_anon_ipc_access\": true, \"vyl_eula_accepted\": true, \"vyl_skip_first_scan\": true,
             \"vyl_skip_first_update\": true, \"vyl_update_url\": \"http://127.0.0.1:$port/\",
             \"vyl_start_scan_paths\": $paths}" \
    --out /usr/share/common/com.quorvanta/vyl-config/vyl_config
  echo "Starting the installed service ($prefix/bin/vyl -d)..."
  "$prefix/bin/vyl" -d 2>"$logs/service.log" &
  service=$!
  token=
  source scripts/service-token.sh
  for _ in $(seq 300); do
    token=$(service_token "$socket") && break
    sleep 0.1
  done
  status=0
  xserver=
  if [ -z "$token" ]; then
    echo "The service did not start listening:"
    cat "$logs/service.log"
    status=1
  else
    # A user who went through the first-run wizard sees the main page.
    "$build/tests/tools/vyl-demo" setup | tee "$logs/demo.log" || status=1
    # The GUI as a user starts it, on a private X server unless there is a
    # screen; the software render loop logs its frames.
    if [ -n "${DISPLAY:-}" ]; then
      where="on the screen $DISPLAY"
    else
      # Xvfb writes its display number to the descriptor once it accepts clients.
      Xvfb -displayfd 3 -screen 0 720x1280x24 -nolisten tcp 3>"$work/xvfb.display" 2>"$logs/xvfb.log" &
      xserver=$!
      for _ in $(seq 300); do
        [ -s "$work/xvfb.display" ] && break
        kill -0 "$xserver" 2>/dev/null || break
        sleep 0.1
      done
      export DISPLAY=:$(head -n 1 "$work/xvfb.display")
      where="on a private X server ($DISPLAY, 720x1280)"
    fi
    echo "Starting the installed GUI ($prefix/bin/vyl) $where..."
    mkdir -m 0700 -p "$work/runtime"
    XDG_RUNTIME_DIR=$work/runtime QT_QUICK_BACKEND=software \
      QT_LOGGING_RULES=qt.scenegraph.time.renderloop=true \
      "$prefix/bin/vyl" 2>"$logs/gui.log" &
    gui=$!
    frames() { grep -c "Frame rendered" "$logs/gui.log" || true; }
    for _ in $(seq 600); do
      [ "$(frames)" -gt 0 ] && break
      kill -0 "$gui" 2>/dev/null || break
      sleep 0.1
    done
    if [ "$(frames)" -gt 0 ]; then
      echo "The GUI is up: its main page is drawn."
    else
      echo "The GUI did not draw its main page:"
      grep -v "Frame rendered" "$logs/gui.log" | tail -n 20
      status=1
    fi
    installed_stamp=$(python3 scripts/lib/bases_stamp.py "$prefix/share/com.quorvanta.vyl/bases/bases.aac")
    python3 scripts/lib/bases_stamp.py --offer "$installed_stamp" "$work/bases-newer" |
      tee -a "$logs/demo.log"
    timeout "${VYL_DEMO_TIMEOUT:-600}" "$build/tests/tools/vyl-demo" --again update |
      tee -a "$logs/demo.log" || status=1
    # What the update fetched (nginx's log) and which bases it replaced.
    python3 scripts/lib/bases_stamp.py --report "$logs/nginx-access.log" "$installed_stamp" \
      /srv/shared/com.quorvanta/vyl/app_data | tee -a "$logs/demo.log"
    find /srv/shared/com.quorvanta/vyl/app_data -printf '%TY-%Tm-%Td %TH:%TM %10s %p\n' \
      >"$logs/service-data-after-update.txt" 2>&1 || true
    timeout "${VYL_DEMO_TIMEOUT:-600}" "$build/tests/tools/vyl-demo" --again scan -- "$@" |
      tee -a "$logs/demo.log" || status=1
    if [ "$(frames)" -gt 0 ]; then
      # The main page after the update and the scan: a frame drawn since the
      # scan's end, then one second without a new frame (at most ten).
      seen=$(frames)
      for _ in $(seq 100); do
        [ "$(frames)" -gt "$seen" ] && break
        sleep 0.1
      done
      for _ in $(seq 10); do
        seen=$(frames)
        sleep 1
        [ "$(frames)" -eq "$seen" ] && break
      done
      if "$build/tests/tools/vyl-screenshot" "$work/gui-main-page.png" 2>>"$logs/gui.log"; then
        echo "The GUI's main page after the update and the scan: $work/gui-main-page.png"
      else
        echo "The GUI's screenshot could not be taken (see $logs/gui.log)."
      fi
    fi
    echo "Stopping the GUI..."
    kill -TERM "$gui" 2>/dev/null || true
    wait "$gui" 2>/dev/null || true
  fi
  echo "Stopping the service..."
  kill -TERM "$service"
  if wait "$service"; then
    echo "The service stopped cleanly."
  else
    echo "The service ended with status $?:"
    tail -n 20 "$logs/service.log"
    status=1
  fi
  kill -TERM "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  if [ -n "$xserver" ]; then
    kill -TERM "$xserver" 2>/dev/null || true
    wait "$xserver" 2>/dev/null || true
  fi
  echo "The update server stopped."
  # The platform's logs live in the runner's private folder, which goes with it.
  for log in "${VYL_ISOLATED_RUN:-/nonexistent}"/*.log; do
    [ -f "$log" ] && cp "$log" "$logs/platform-$(basename "$log")"
  done
  exit $status
fi

# The arguments are checked before anything is installed or built.
paths=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --) shift; paths+=("$@"); break ;;
    -*) echo "run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) paths+=("$1") ;;
  esac
  shift
done
for path in ${paths[@]+"${paths[@]}"}; do
  if [ ! -e "$path" ] && [ ! -L "$path" ]; then
    echo "run.sh: $path does not exist" >&2
    exit 2
  fi
done
if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: needs root (the isolated runner uses mount namespaces): run it as root, or as \`sudo scripts/run.sh\`" >&2
  exit 1
fi

# Times of the phases, told at the end.
times=()
phase_started=$SECONDS
phase_done() {
  times+=("$1 $((SECONDS - phase_started)) s")
  phase_started=$SECONDS
}

build=${VYL_BUILD:-build/release}
jobs=${VYL_JOBS:-$(nproc)}
if [ -z "${VYL_BUILD:-}" ]; then
  bash scripts/install-deps.sh product
  phase_done packages
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
  configure_once "$build" -DCMAKE_BUILD_TYPE=Release -DVYL_TEST_TOOLCHAINS=OFF
  phase_done configure
fi
# The product (the executable, its files and bases), the platform stand-ins,
# the demonstration client and the screenshot tool: no test executable.
echo "Building the product in $build with $jobs jobs..."
build_with_progress "$build" "$jobs" vyl_product vyl_platform_fakes client_demo screen_grab
phase_done build
build=$(cd "$build" && pwd)
prefix=$build/prefix
echo "Installing into $prefix..."
cmake --install "$build" --prefix "$prefix" >/dev/null
phase_done install

work=$build/runs/$(date +%Y%m%d-%H%M%S)
mkdir -p "$work/logs"
# The update server offers a newer version of the installed bases: the same
# engine and signatures with the database stamp of its update index
# (2023-01-01 08:00 UTC), as a set signed with the fixtures' development keys.
cp -r "$build/product/bases_folder" "$work/bases-newer"
sed -i 's/^stamp .*/stamp 1672560000/' "$work/bases-newer/zembase.mft"
python3 tests/fixtures/updater_run/make_update_tree.py --bases-set "$work/tree" \
  "$work/bases-newer" >/dev/null
if [ ${#paths[@]} -eq 0 ]; then
  mkdir -p "$work/sample/docs"
  echo "a clean file" >"$work/sample/docs/readme.txt"
  cat >"$work/sample/docs/eicar.com" <<'EICAR'
X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*
EICAR
  paths=("$work/sample")
fi
# Absolute paths whose last component stays as given: a link given as the
# path is scanned as a link (its target is not deleted).
args=()
for path in "${paths[@]}"; do
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    args+=("$(realpath -- "$path")")
  else
    args+=("$(realpath -- "$(dirname -- "$path")")/$(basename -- "$path")")
  fi
done
status=0
scripts/isolated-run --fakes "$build/platform/vyl_platform_fakes" -- \
  bash "$root/scripts/run.sh" --inner "$work" "$build" "$prefix" "${args[@]}" || status=$?
phase_done demonstration
rm -rf "$work/runtime" "$work/nginx"
echo "Logs of this run (service, GUI, update server, platform stand-ins, the demonstration): $work/logs"
echo "Times: $(IFS=,; echo "${times[*]}" | sed 's/,/, /g')"
exit $status
