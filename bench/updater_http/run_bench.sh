#!/bin/sh
# Downloads a 200 MB file from nginx on loopback with the own HTTP client
# (updtool fetch) and with curl, in the same run: throughput by hyperfine,
# peak RSS by /usr/bin/time.
# Usage: run_bench.sh BUILD_DIR (configured with -DVYL_BENCH=ON, Release).
set -eu
tool="$1/tests/component/updater/source/base/updtool"
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www"
head -c 200000000 /dev/urandom > "$work/www/big.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1;
error_log $work/error.log; pid $work/nginx.pid;
events { worker_connections 64; }
http {
  access_log off; sendfile on;
  client_body_temp_path $work/b; proxy_temp_path $work/p; fastcgi_temp_path $work/f;
  uwsgi_temp_path $work/u; scgi_temp_path $work/s;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
pid=$!
i=0
until curl -s -o /dev/null "http://127.0.0.1:$port/"; do
  i=$((i + 1)); [ $i -lt 200 ] || { echo "nginx did not start" >&2; exit 1; }
  sleep 0.05
done
url="http://127.0.0.1:$port/big.bin"
# The same bytes first.
"$tool" fetch "$url" -o "$work/own.bin"
cmp "$work/own.bin" "$work/www/big.bin"
rm -f "$work/own.bin"
hyperfine --warmup 3 --runs 20 --export-markdown "$work/times.md" \
  -n own "$tool fetch $url -o /dev/null" \
  -n curl "curl -s -o /dev/null $url"
cat "$work/times.md"
for name in own curl; do
  if [ $name = own ]; then set -- "$tool" fetch "$url" -o /dev/null; else set -- curl -s -o /dev/null "$url"; fi
  /usr/bin/time -f "$name peak RSS %M KiB, %e s" "$@"
done
