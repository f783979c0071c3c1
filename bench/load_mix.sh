#!/usr/bin/env bash
# 1,000 concurrent keep-alive clients for DURATION (default 60s) on a mix of the panel's read
# routes (liveness, session, metrics snapshot, notifications, backups list, audit log, active
# sessions, settings, OpenID Connect introspection) with a trickle of writes (WRITE_EVERY, one
# request in 100 by default: notification dismissal, settings save, log bookmark). Prints wrk's
# figures, every status counted, and the server's resident memory after a warm-up and at the end.
#
#   bench/load_mix.sh [DURATION] [CONNECTIONS]
#
# REPEAT=N runs the measured run N times on the same server (RSS after each), to tell a level
# that memory settles at from growth that goes on.
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION="${1:-60s}"
CONNS="${2:-1000}"
BIN="${QV_BIN:-build/quorvelane}"
command -v wrk >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk </dev/null

work=$(mktemp -d)
trap 'kill $qv_pid 2>/dev/null || true; cp "$work/qv.log" /tmp/load_mix-server.log; rm -rf "$work"' EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null || ulimit -n 65536 || true
port=$(/usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
PORT=$port DB_PATH="$work/qv.sqlite" JWT_SECRET=bench-secret-bench-secret-bench-secret \
  AES_MASTER_KEY="$(openssl rand -base64 32)" ALLOWED_CORS_ORIGIN=http://localhost \
  QUORVELANE_MODE=release QV_PROFILER_PORT=0 REDIS_ADDR=127.0.0.1:1 \
  ALLOWED_HOSTS="127.0.0.1:$port" "$BIN" >"$work/qv.log" 2>&1 &
qv_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/health/live" && break; sleep 0.1; done

export UA="qv-bench/1"
export TOKEN=$(curl -s -D - -o /dev/null -H "User-Agent: $UA" -H 'Content-Type: application/json' \
  -d '{"username":"bench","password":"bench-password"}' \
  "http://127.0.0.1:$port/api/v1/public/auth/setup" |
  sed -n 's/^[Ss]et-[Cc]ookie: quorvelane_session=\([^;]*\).*/\1/p' | tr -d '\r')
[ -n "$TOKEN" ] || { echo "no session token"; cat "$work/qv.log"; exit 1; }
# An OpenID Connect client and an access token of its own to introspect.
eval "$(/usr/bin/python3 bench/load_mix_setup.py "$port" "$TOKEN" "$UA")"
[ -n "${OIDC_ACCESS:-}" ] || { echo "no OpenID Connect token"; exit 1; }
export OIDC_BASIC OIDC_ACCESS

rss() { awk '/VmRSS/ {print $2}' "/proc/$qv_pid/status"; }
cpu() { awk '{print $14 + $15}' "/proc/$qv_pid/stat"; }
# Warm-up: the connection pool, caches and allocator arenas settle.
wrk -t4 -c"$CONNS" -d"${WARMUP:-10s}" -s bench/load_mix.lua "http://127.0.0.1:$port" >/dev/null
# Requests the warm-up's clients left queued when they hung up are still worked off: let them
# drain so that they do not count against the measured run.
sleep 5
start_rss=$(rss)
start_cpu=$(cpu)
for run in $(seq "${REPEAT:-1}"); do
  wrk -t8 -c"$CONNS" -d"$DURATION" --timeout 10s -s bench/load_mix.lua --latency \
    "http://127.0.0.1:$port"
  echo "run $run: rss_kib=$(rss)"
done
end_rss=$(rss)
end_cpu=$(cpu)
echo "rss_after_warmup_kib=$start_rss rss_end_kib=$end_rss"
/usr/bin/python3 -c "s,e=$start_rss,$end_rss; print(f'rss change {100*(e-s)/s:+.1f}%')"
echo "server CPU over the measured run $(( (end_cpu - start_cpu) / $(getconf CLK_TCK) )) s;" \
  "threads $(awk '/Threads/ {print $2}' "/proc/$qv_pid/status")"
kill -0 $qv_pid && echo "server still running"
