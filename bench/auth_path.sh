#!/usr/bin/env bash
# The authenticated read path beside the liveness probe, for one or more builds in one run.
# For each build: idle threads, RSS and private dirty pages (from /proc/PID/smaps_rollup) a few
# seconds after start with no client, then `wrk -t4 -c64` on each route with the server's CPU
# time over the run (utime + stime from /proc/PID/stat), then a login flood with the liveness
# probe measured beside it. Prints one markdown table per build.
#
#   bench/auth_path.sh [DURATION]                  # build-release/quorvelane
#   QV_BINS="before=/tmp/old/quorvelane after=build-release/quorvelane" bench/auth_path.sh 10s
#
# Release mode, no Redis (the revocation list is then the store's own), the SQLite file in a
# fresh temporary directory per build.
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION="${1:-10s}"
BINS="${QV_BINS:-current=build-release/quorvelane}"
command -v wrk >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk </dev/null
HZ=$(getconf CLK_TCK)

pid=""
work=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  [ -n "$work" ] && rm -rf "$work"
}
trap cleanup EXIT

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
free_port() {
  /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'
}

# run_route NAME URL [wrk args...]: one wrk run; prints a table row.
run_route() {
  local name=$1 url=$2
  shift 2
  local before after out rate
  before=$(cpu_ticks "$pid")
  out=$(wrk -t4 -c64 -d"$DURATION" "$@" "$url")
  after=$(cpu_ticks "$pid")
  rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  local non2xx
  non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$out")
  /usr/bin/python3 - "$name" "$rate" "$before" "$after" "$HZ" "$DURATION" "${non2xx:-0}" <<'PY'
import sys
name, rate, before, after, hz, dur, bad = sys.argv[1:]
secs = float(dur.rstrip("s"))
cpu = (int(after) - int(before)) / int(hz)          # CPU seconds over the run
rate = float(rate)
per = cpu / (rate * secs) * 1e6 if rate else 0
note = f" ({bad} not 2xx)" if bad != "0" else ""
print(f"| `{name}` | {rate:,.0f}{note} | {100 * cpu / secs:.0f} % | {per:.0f} µs |")
PY
}

for entry in $BINS; do
  label=${entry%%=*}
  bin=${entry#*=}
  work=$(mktemp -d)
  port=$(free_port)
  PORT=$port DB_PATH="$work/qv.sqlite" JWT_SECRET=bench-secret-bench-secret-bench-secret \
    AES_MASTER_KEY="$(openssl rand -base64 32)" ALLOWED_CORS_ORIGIN=http://localhost \
    QUORVELANE_MODE=release QV_PROFILER_PORT=0 REDIS_ADDR=127.0.0.1:1 \
    ALLOWED_HOSTS="127.0.0.1:$port" "$bin" >"$work/qv.log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/health/live" && break; sleep 0.1; done
  sleep 3
  threads=$(ls "/proc/$pid/task" | wc -l)
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  dirty=$(awk '/^Private_Dirty/ {print $2}' "/proc/$pid/smaps_rollup")

  # wrk sends no User-Agent: sign in the same way so that the token's client binding matches.
  token=$(curl -s -A '' -D - -o /dev/null -H 'Content-Type: application/json' \
    -d '{"username":"root","password":"bench-password"}' \
    "http://127.0.0.1:$port/api/v1/public/auth/setup" |
    sed -n 's/^[Ss]et-[Cc]ookie: quorvelane_session=\([^;]*\).*/\1/p' | tr -d '\r')
  [ -n "$token" ] || { echo "$label: no session token"; cat "$work/qv.log"; exit 1; }
  bearer=(-H "Authorization: Bearer $token")
  base="http://127.0.0.1:$port"

  echo
  echo "### $label ($bin), $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg)"
  echo
  echo "idle: $threads threads, RSS $((rss / 1024)).$(((rss % 1024) * 10 / 1024)) MiB," \
    "private dirty $((dirty / 1024)).$(((dirty % 1024) * 10 / 1024)) MiB"
  echo
  echo "| route | req/s | server CPU | CPU per request |"
  echo "|---|---:|---:|---:|"
  run_route "GET /health/live" "$base/health/live"
  run_route "GET /api/v1/auth/session (bearer)" "$base/api/v1/auth/session" "${bearer[@]}"
  run_route "GET /api/v1/public/auth/setup/check" "$base/api/v1/public/auth/setup/check"
  run_route "GET /health" "$base/health"
  run_route "GET /api/v1/auth/system/metrics (bearer)" "$base/api/v1/auth/system/metrics" "${bearer[@]}"

  # Login flood (wrong passwords, bcrypt on the workers) with the liveness probe beside it.
  wrk -t4 -c64 -d"$DURATION" -s bench/login_flood.lua "$base" >"$work/flood.txt" &
  flood=$!
  sleep 1
  live=$(wrk -t2 -c8 -d"$(( ${DURATION%s} - 2 ))s" --latency "$base/health/live")
  wait $flood
  echo
  echo "login flood: $(awk '/Requests\/sec/ {print $2}' "$work/flood.txt") logins/s;" \
    "/health/live beside it: $(awk '/Requests\/sec/ {print $2}' <<<"$live") req/s," \
    "p99 $(awk '$1 == "99%" {print $2}' <<<"$live")"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
  rm -rf "$work"
  work=""
done
