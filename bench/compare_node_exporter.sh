#!/usr/bin/env bash
# Measures our host-metrics routes against the Prometheus node exporter on the same machine,
# in one run: scrapes per second of our GET /metrics and of the exporter's /metrics, requests
# per second of the signed-in GET /api/v1/auth/system/metrics, and the resident memory of both
# programs after start-up and after the load. Prints the figures and the ratios.
#
#   bench/compare_node_exporter.sh [DURATION]
#   DURATION is wrk's -d (default 10s); WRK_THREADS (4) and WRK_CONNS (32) set the load.
#
# Installs wrk and prometheus-node-exporter when missing. Everything listens on 127.0.0.1.
# The server gets stand-in systemctl, sudo and pm2 scripts first on its PATH, so its
# background service checks never reach the host's service manager.
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION="${1:-10s}"
BIN="${QV_BIN:-build/quorvelane}"
EXPORTER="${NODE_EXPORTER:-/usr/bin/prometheus-node-exporter}"
THREADS="${WRK_THREADS:-4}"
CONNS="${WRK_CONNS:-32}"
AGENT="qv-bench/1"

need=()
command -v wrk >/dev/null || need+=(wrk)
[ -x "$EXPORTER" ] || need+=(prometheus-node-exporter)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" </dev/null >/dev/null
fi

work=$(mktemp -d)
qv_pid=""
ne_pid=""
trap '[ -n "$qv_pid" ] && kill "$qv_pid" 2>/dev/null; [ -n "$ne_pid" ] && kill "$ne_pid" 2>/dev/null; rm -rf "$work"' EXIT

mkdir "$work/bin"
for tool in systemctl sudo pm2; do
  printf '#!/bin/sh\necho inactive\nexit 3\n' >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done

port() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
qv_port=$(port)
ne_port=$(port)

PATH="$work/bin:$PATH" PORT=$qv_port DB_PATH="$work/qv.sqlite" JWT_SECRET="bench-$(openssl rand -hex 16)" \
  AES_MASTER_KEY="$(openssl rand -base64 32)" ALLOWED_CORS_ORIGIN=http://localhost \
  QUORVELANE_MODE=release QV_PROFILER_PORT=0 ALLOWED_HOSTS="127.0.0.1:$qv_port" \
  "$BIN" >"$work/qv.log" 2>&1 &
qv_pid=$!
# The exporter with its default collectors; no cap on parallel scrapes, so that the load
# measures scrapes rather than refusals.
"$EXPORTER" --web.listen-address="127.0.0.1:$ne_port" --web.max-requests=0 \
  >"$work/ne.log" 2>&1 &
ne_pid=$!

wait_up() {
  for _ in $(seq 100); do curl -s -o /dev/null "$1" && return 0; sleep 0.1; done
  echo "not answering: $1" >&2
  exit 1
}
wait_up "http://127.0.0.1:$qv_port/health/live"
wait_up "http://127.0.0.1:$ne_port/metrics"
sleep 1

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
qv_rss_start=$(rss_kib "$qv_pid")
ne_rss_start=$(rss_kib "$ne_pid")

# A session for the signed-in route: the first administrator, with the User-Agent that wrk
# sends (the session is bound to it).
token=$(curl -s -D - -o /dev/null -A "$AGENT" -H 'Content-Type: application/json' \
  -d '{"username":"bench","password":"bench-password"}' \
  "http://127.0.0.1:$qv_port/api/v1/public/auth/setup" |
  sed -n 's/^[Ss]et-[Cc]ookie: quorvelane_session=\([^;]*\).*/\1/p')
[ -n "$token" ] || { echo "no session token" >&2; exit 1; }
status=$(curl -s -o /dev/null -w '%{http_code}' -A "$AGENT" -H "Authorization: Bearer $token" \
  "http://127.0.0.1:$qv_port/api/v1/auth/system/metrics")
[ "$status" = 200 ] || { echo "signed-in metrics answered $status" >&2; exit 1; }

# rate URL [HEADER...]: requests per second; fails when any answer was not 2xx.
rate() {
  local url=$1
  shift
  local args=(-t"$THREADS" -c"$CONNS" -d"$DURATION" -H "User-Agent: $AGENT")
  for h in "$@"; do args+=(-H "$h"); done
  local out
  out=$(wrk "${args[@]}" "$url")
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "$url: $(grep 'Non-2xx' <<<"$out")" >&2
    exit 1
  fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}

ours_prom=$(rate "http://127.0.0.1:$qv_port/metrics")
theirs=$(rate "http://127.0.0.1:$ne_port/metrics")
ours_json=$(rate "http://127.0.0.1:$qv_port/api/v1/auth/system/metrics" "Authorization: Bearer $token")
qv_rss_load=$(rss_kib "$qv_pid")
ne_rss_load=$(rss_kib "$ne_pid")

echo "load:                         wrk -t$THREADS -c$CONNS -d$DURATION, $(nproc) CPUs"
echo "quorvelane /metrics:          $ours_prom req/s"
echo "node exporter /metrics:       $theirs req/s"
echo "quorvelane signed-in metrics: $ours_json req/s"
awk -v a="$ours_prom" -v b="$ours_json" -v c="$theirs" 'BEGIN {
  printf "ratio /metrics:               %.1fx\n", a / c
  printf "ratio signed-in metrics:      %.1fx\n", b / c }'
echo "RSS after start-up:           quorvelane $qv_rss_start KiB, node exporter $ne_rss_start KiB"
echo "RSS after the load:           quorvelane $qv_rss_load KiB, node exporter $ne_rss_load KiB"
