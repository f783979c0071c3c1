#!/usr/bin/env bash
# Runs the libFuzzer targets built in BUILD_DIR, one after the other, each
# from its seed corpus under tests/fuzz/corpus/<target>/. Exits non-zero when a
# target finds a crash, a leak, a sanitizer report or a hang.
#
#   tests/fuzz/run-fuzz.sh BUILD_DIR smoke [SECONDS]      # each SECONDS (default 3), fresh corpus
#   tests/fuzz/run-fuzz.sh BUILD_DIR long SECONDS [RUNS]  # persistent corpus under BUILD_DIR
#
# In long mode a non-empty RUNS bounds each target by executions instead of
# time. FUZZ_TARGETS (blank-separated names without _fuzz) picks the targets;
# by default all. Logs go to BUILD_DIR/fuzz-logs/<target>.log, crash inputs to
# BUILD_DIR/fuzz-artifacts/<target>-crash-<hash> (replay one by passing it as
# the only argument to the target program).
set -uo pipefail

build=${1:?build dir}
mode=${2:?smoke or long}
seconds=${3:-3}
runs=${4:-}
here=$(cd "$(dirname "$0")" && pwd)

targets=${FUZZ_TARGETS:-}
if [ -z "$targets" ]; then
  for src in "$here"/*_fuzz.cpp; do
    name=$(basename "$src" .cpp)
    targets+="${targets:+ }${name%_fuzz}"
  done
fi

mkdir -p "$build/fuzz-logs" "$build/fuzz-artifacts"
failed=()
for t in $targets; do
  exe="$build/${t}_fuzz"
  if [ ! -x "$exe" ]; then
    echo "fuzz: $t: $exe is missing (build the fuzz targets first)" >&2
    failed+=("$t")
    continue
  fi
  if [ "$mode" = smoke ]; then
    corpus="$build/fuzz-smoke-corpus/$t"
    rm -rf "$corpus"
    limit=(-max_total_time="$seconds")
  else
    corpus="$build/fuzz-corpus/$t"
    if [ -n "$runs" ]; then limit=(-runs="$runs"); else limit=(-max_total_time="$seconds"); fi
  fi
  mkdir -p "$corpus"
  log="$build/fuzz-logs/$t.log"
  # New inputs go to the first directory only; the seeds stay as they are.
  "$exe" "${limit[@]}" -timeout=10 -rss_limit_mb=2560 -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-artifacts/$t-" "$corpus" "$here/corpus/$t" \
    </dev/null >"$log" 2>&1
  rc=$?
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ $rc -ne 0 ]; then
    echo "fuzz: $t: FAILED (exit $rc); the end of $log:" >&2
    tail -n 40 "$log" >&2
    failed+=("$t")
  else
    echo "fuzz: $t: ok, ${execs:-?} executions; ${done_line:-no summary}"
  fi
done

total=$(wc -w <<<"$targets")
echo "fuzz: $((total - ${#failed[@]})) passed, ${#failed[@]} failed"
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failing targets: ${failed[*]}" >&2
  exit 1
fi
