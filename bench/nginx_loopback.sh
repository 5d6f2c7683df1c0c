# shellcheck shell=sh
# Sourced by benchmark scripts: makes the scratch folder $work, removed on
# exit together with the nginx started by start_nginx WORK ROOT, which
# serves ROOT on a free loopback port with its files under WORK and waits
# until it answers ($port, $pid). floor_command DIR URL... prints the floor
# of an update's fetch as a command for sh: curl fetching URL... over one
# connection into DIR, then rhash --gost12-256 over what it fetched.
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
start_nginx() {
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat > "$1/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1;
error_log $1/error.log; pid $1/nginx.pid;
events { worker_connections 64; }
http {
  access_log off; sendfile on;
  client_body_temp_path $1/b; proxy_temp_path $1/p; fastcgi_temp_path $1/f;
  uwsgi_temp_path $1/u; scgi_temp_path $1/s;
  server { listen 127.0.0.1:$port; root $2; }
}
CONF
  /usr/sbin/nginx -p "$1" -c "$1/nginx.conf" -e "$1/error.log" &
  pid=$!
  tries=0
  until curl -s -o /dev/null "http://127.0.0.1:$port/"; do
    tries=$((tries + 1)); [ $tries -lt 200 ] || { echo "nginx did not start" >&2; exit 1; }
    sleep 0.05
  done
}
floor_command() {
  floor_dir=$1
  shift
  echo "curl -s --fail --remote-name-all --output-dir $floor_dir $* && rhash --gost12-256 $floor_dir/* > /dev/null"
}
