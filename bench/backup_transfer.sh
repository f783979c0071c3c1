#!/usr/bin/env bash
# Backup transfer speed beside the plain file tools, in one run on one file: the whole-file
# download, the chunked download and the chunked upload of a backup of SIZE_MIB (default 1024)
# MiB, each as MB/s and as a ratio to `cp` (the transfers) and `sha256sum` (the upload, which
# hashes the assembled file) of the same file; and the server's peak resident memory (VmHWM from
# /proc/PID/status) before and after each step, which stays flat when nothing is held whole.
#
#   bench/backup_transfer.sh                         # build-release/quorvelane, 1 GiB
#   QV_BIN=build/quorvelane SIZE_MIB=256 CHUNK_MIB=10 bench/backup_transfer.sh
#
# Release mode, no Redis, the SQLite file and the backup directory in a fresh temporary
# directory (TMPDIR decides where; it needs about four times SIZE_MIB free).
set -euo pipefail
cd "$(dirname "$0")/.."
BIN="${QV_BIN:-build-release/quorvelane}"
SIZE_MIB="${SIZE_MIB:-1024}"
CHUNK_MIB="${CHUNK_MIB:-10}"
PASSWORD=bench-password
UA=qv-bench/1

pid=""
work=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  [ -n "$work" ] && rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'
}
now_ns() { date +%s%N; }
hwm_kib() { awk '/^VmHWM/ {print $2}' "/proc/$pid/status"; }
# rate BYTES START_NS END_NS: MB/s (10^6 bytes per second).
rate() { awk -v b="$1" -v s="$2" -v e="$3" 'BEGIN {printf "%.0f", b / ((e - s) / 1e9) / 1e6}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

work=$(mktemp -d)
port=$(free_port)
PORT=$port DB_PATH="$work/qv.sqlite" JWT_SECRET=bench-secret-bench-secret-bench-secret \
  AES_MASTER_KEY="$(openssl rand -base64 32)" ALLOWED_CORS_ORIGIN=http://localhost \
  QUORVELANE_MODE=release QV_PROFILER_PORT=0 REDIS_ADDR=127.0.0.1:1 \
  ALLOWED_HOSTS="127.0.0.1:$port" "$BIN" >"$work/qv.log" 2>&1 &
pid=$!
for _ in $(seq 300); do curl -s -o /dev/null "http://127.0.0.1:$port/health/live" && break; sleep 0.1; done
curl -s -o /dev/null "http://127.0.0.1:$port/health/live" || { echo "server did not start"; cat "$work/qv.log"; exit 1; }
base="http://127.0.0.1:$port/api/v1/admin/backup"
token=$(curl -s -A "$UA" -D - -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"username\":\"root\",\"password\":\"$PASSWORD\"}" \
  "http://127.0.0.1:$port/api/v1/public/auth/setup" |
  sed -n 's/^[Ss]et-[Cc]ookie: quorvelane_session=\([^;]*\).*/\1/p' | tr -d '\r')
[ -n "$token" ] || { echo "no session token"; cat "$work/qv.log"; exit 1; }
auth=(-A "$UA" -H "Authorization: Bearer $token")

mkdir -p "$work/backups" "$work/parts"
src="$work/backups/bench.sqlite"
head -c "$((SIZE_MIB << 20))" /dev/urandom >"$src"
bytes=$(stat -c %s "$src")
want=$(sha256sum "$src" | cut -d' ' -f1)
# The listing writes the side file, so no timed step hashes the source first.
curl -s -o /dev/null "${auth[@]}" "$base/list"

# The file tools, warm cache, same file.
t0=$(now_ns); cp "$src" "$work/copy"; t1=$(now_ns); rm -f "$work/copy"
cp_rate=$(rate "$bytes" "$t0" "$t1")
t0=$(now_ns); sha256sum "$src" >/dev/null; t1=$(now_ns)
sha_rate=$(rate "$bytes" "$t0" "$t1")

echo
echo "### $BIN, $SIZE_MIB MiB, chunks of $CHUNK_MIB MiB, $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg)"
echo
echo "\`cp\` $cp_rate MB/s, \`sha256sum\` $sha_rate MB/s; server VmHWM at start $(( $(hwm_kib) / 1024 )) MiB"
echo
echo "| step | MB/s | ratio | VmHWM after |"
echo "|---|---:|---:|---:|"

# Whole-file download.
t0=$(now_ns)
curl -s -f "${auth[@]}" -H "X-Reauth-Password: $PASSWORD" -o "$work/whole" "$base/download/bench.sqlite"
t1=$(now_ns)
[ "$(stat -c %s "$work/whole")" = "$bytes" ] || { echo "whole download: wrong size"; exit 1; }
rm -f "$work/whole"
r=$(rate "$bytes" "$t0" "$t1")
echo "| whole download | $r | $(ratio "$r" "$cp_rate") of cp | $(( $(hwm_kib) / 1024 )) MiB |"

# Chunked download: one request (and one password check) per chunk.
chunk=$((CHUNK_MIB << 20))
n=$(( (bytes + chunk - 1) / chunk ))
t0=$(now_ns)
for ((i = 0; i < n; i++)); do
  curl -s -f "${auth[@]}" -H "X-Reauth-Password: $PASSWORD" -o "$work/parts/$(printf %06d "$i")" \
    "$base/download/bench.sqlite?chunk=$i&chunk_size=$chunk"
done
t1=$(now_ns)
r=$(rate "$bytes" "$t0" "$t1")
echo "| chunked download ($n requests) | $r | $(ratio "$r" "$cp_rate") of cp | $(( $(hwm_kib) / 1024 )) MiB |"

# Chunked upload of the downloaded chunks under another name; the last request assembles,
# hashes and installs the file.
t0=$(now_ns)
for ((i = 0; i < n; i++)); do
  out=$(curl -s -f "${auth[@]}" -H 'Content-Type: application/octet-stream' \
    --data-binary "@$work/parts/$(printf %06d "$i")" \
    "$base/upload/up.sqlite?chunk=$i&total=$n&checksum=$want")
done
t1=$(now_ns)
grep -q '"complete":true' <<<"$out" || { echo "upload did not complete: $out"; exit 1; }
[ "$(sha256sum "$work/backups/up.sqlite" | cut -d' ' -f1)" = "$want" ] || { echo "upload differs"; exit 1; }
r=$(rate "$bytes" "$t0" "$t1")
echo "| chunked upload ($n requests) | $r | $(ratio "$r" "$cp_rate") of cp, $(ratio "$r" "$sha_rate") of sha256sum | $(( $(hwm_kib) / 1024 )) MiB |"
