#!/usr/bin/env bash
# Measures one route of our server side by side with nginx answering the same
# body from a static `return 200`, in one run, and prints both rates and their
# ratio.
#
#   bench/compare_nginx.sh [ROUTE] [DURATION]
#   ROUTE defaults to /health/live; DURATION (wrk's -d) to 10s.
#
# Installs wrk and nginx-light when missing. Everything listens on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
ROUTE="${1:-/health/live}"
DURATION="${2:-10s}"
BIN="${QV_BIN:-build/quorvelane}"
THREADS="${WRK_THREADS:-4}"
CONNS="${WRK_CONNS:-64}"

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" </dev/null >/dev/null
fi

work=$(mktemp -d)
trap 'kill $qv_pid $ngx_pid 2>/dev/null || true; rm -rf "$work"' EXIT

qv_port=$(/usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
ngx_port=$(/usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')

PORT=$qv_port DB_PATH="$work/qv.sqlite" JWT_SECRET=bench AES_MASTER_KEY="$(openssl rand -base64 32)" \
  ALLOWED_CORS_ORIGIN=http://localhost QUORVELANE_MODE=release QV_PROFILER_PORT=0 \
  ALLOWED_HOSTS="127.0.0.1:$qv_port" "$BIN" >"$work/qv.log" 2>&1 &
qv_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$qv_port/" && break; sleep 0.1; done

body=$(curl -s "http://127.0.0.1:$qv_port$ROUTE")
ctype=$(curl -s -o /dev/null -w '%{content_type}' "http://127.0.0.1:$qv_port$ROUTE")
# nginx's `return` text: escape for the config's single-quoted string.
esc=${body//\\/\\\\}; esc=${esc//\'/\\\'}
cat >"$work/nginx.conf" <<NGX
worker_processes 4;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$ngx_port;
    location / { default_type '$ctype'; return 200 '$esc'; }
  }
}
NGX
nginx -c "$work/nginx.conf" -g 'daemon off;' &
ngx_pid=$!
sleep 0.5

rate() { wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "$1" | awk '/Requests\/sec/ {print $2}'; }
ours=$(rate "http://127.0.0.1:$qv_port$ROUTE")
theirs=$(rate "http://127.0.0.1:$ngx_port/")
echo "route:        $ROUTE"
echo "quorvelane:   $ours req/s"
echo "nginx:        $theirs req/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio:        %.2f\n", a / b }'
