#!/usr/bin/env bash
# Measures a 50 MiB file-share download through our server side by side with nginx serving the
# same file as a static file, in one run, and prints both rates and their ratio.
#
#   bench/compare_nginx_download.sh [DURATION]
#   DURATION (wrk's -d) defaults to 10s; WRK_THREADS / WRK_CONNS default to 2 / 4.
#
# Installs wrk and nginx-light when missing. Everything listens on 127.0.0.1; the server's first
# administrator is made through the set-up route and its session is sent as a bearer token.
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION="${1:-10s}"
BIN="${QV_BIN:-build/quorvelane}"
THREADS="${WRK_THREADS:-2}"
CONNS="${WRK_CONNS:-4}"
UA="qv-bench"

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" </dev/null >/dev/null
fi

work=$(mktemp -d)
trap 'kill $qv_pid $ngx_pid 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/share"
head -c $((50 * 1024 * 1024)) /dev/urandom >"$work/share/big.bin"
# nginx's workers run as an unprivileged user: let them read the file.
chmod 755 "$work" "$work/share"
chmod 644 "$work/share/big.bin"

free_port() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
qv_port=$(free_port)
ngx_port=$(free_port)

PORT=$qv_port DB_PATH="$work/qv.sqlite" JWT_SECRET=bench-secret-0123456789abcdef0123456789 \
  AES_MASTER_KEY="$(openssl rand -base64 32)" ALLOWED_CORS_ORIGIN=http://localhost \
  QUORVELANE_MODE=release QV_PROFILER_PORT=0 ALLOWED_HOSTS="127.0.0.1:$qv_port" \
  QUORVELANE_UPLOAD_DIR="$work/share" "$BIN" >"$work/qv.log" 2>&1 &
qv_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$qv_port/" && break; sleep 0.1; done

token=$(curl -s -D - -o /dev/null -A "$UA" -H 'Content-Type: application/json' \
  -d '{"username":"root","password":"bench-password-1"}' \
  "http://127.0.0.1:$qv_port/api/v1/public/auth/setup" |
  sed -n 's/^[Ss]et-[Cc]ookie: quorvelane_session=\([^;]*\).*/\1/p' | head -1)
[ -n "$token" ] || { echo "no session from the set-up route" >&2; exit 1; }
url="http://127.0.0.1:$qv_port/api/v1/auth/fileshare/download/big.bin"
got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' -A "$UA" \
  -H "Authorization: Bearer $token" "$url")
[ "$got" = "200 52428800" ] || { echo "download check failed: $got" >&2; exit 1; }

cat >"$work/nginx.conf" <<NGX
worker_processes 4;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  server {
    listen 127.0.0.1:$ngx_port;
    root $work/share;
  }
}
NGX
nginx -c "$work/nginx.conf" -g 'daemon off;' &
ngx_pid=$!
sleep 0.5
got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$ngx_port/big.bin")
[ "$got" = "200 52428800" ] || { echo "nginx check failed: $got" >&2; exit 1; }

# rate prints "REQUESTS_PER_SEC TRANSFER_PER_SEC".
rate() {
  wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "$@" |
    awk '/Requests\/sec/ {r=$2} /Transfer\/sec/ {t=$2} END {print r, t}'
}
read -r ours ours_t < <(rate -H "Authorization: Bearer $token" -H "User-Agent: $UA" "$url")
read -r theirs theirs_t < <(rate "http://127.0.0.1:$ngx_port/big.bin")
echo "download:     50 MiB file, $CONNS connections, $DURATION"
echo "quorvelane:   $ours req/s ($ours_t/s)"
echo "nginx:        $theirs req/s ($theirs_t/s)"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio:        %.2f\n", a / b }'
