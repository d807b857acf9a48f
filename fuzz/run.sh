#!/usr/bin/env bash
# Runs every fuzz target of a build for a bounded time, from its seeds in fuzz/corpus/ plus what
# earlier runs of this build found, as many at once as there are cores. Fails when any target
# finds a crash, a leak, undefined behaviour, a slow input or an input that takes too much memory.
#   fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
seconds=${2:-30}
targets=(socks5_fuzz proxy_request_fuzz response_framing_fuzz download_headers_fuzz dashboard_request_fuzz
         settings_fuzz probe_trace_fuzz proxy_auth_fuzz)

run_one() {  # target
  local t=$1 work=$build/fuzz-runs/$1
  mkdir -p "$work/corpus" "$work/crashes"
  # New inputs go to the build's own corpus, never into the tree's seeds. The outer timeout bounds
  # a target that hangs outside the inputs' own limit.
  local rc=0
  timeout $((seconds + 120)) "$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/crashes/" "$work/corpus" "fuzz/corpus/$t" >"$work/log" 2>&1 || rc=$?
  local runs rate
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log")
  if [ "$rc" -eq 0 ]; then
    printf '%-24s ok      %10s runs %8s/s\n' "$t" "${runs:-?}" "${rate:-?}"
  else
    printf '%-24s FAILED  (exit %d) input and log in %s\n' "$t" "$rc" "$work"
    grep -E -A3 'check failed|ERROR: |runtime error' "$work/log" | head -20 || true
  fi
  return "$rc"
}

failed=0
running=0
for t in "${targets[@]}"; do
  # As many targets at once as there are cores.
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
[ "$failed" -eq 0 ] || { echo "fuzzing found a fault"; exit 1; }
