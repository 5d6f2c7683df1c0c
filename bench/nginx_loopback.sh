# Sourced by benchmark scripts: start_nginx WORK ROOT runs nginx on a free
# loopback port serving ROOT, with its files under WORK, and waits until it
# answers. Sets $port and $pid (the caller kills $pid when done).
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
