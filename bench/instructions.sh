#!/usr/bin/env bash
# Instructions tessary executes per proxied request (its user-space code and
# libraries, kernel excluded), counted by callgrind over a fixed number of
# requests sent one after another: unlike timings, the count hardly moves
# from run to run, so it shows changes of a few percent that a shared machine
# hides in noise. Prints the total per request, split into the event loops,
# the database writers and the log output, then the costliest functions.
#   REQUESTS=2000 LARGE_REQUESTS=200 bench/instructions.sh
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh valgrind
source bench/common.sh
use_build tessary proxy_load

requests="${REQUESTS:-2000}"
large_requests="${LARGE_REQUESTS:-200}"
mock_port="${MOCK_BENCH_PORT:-18291}"
tessary_port="${TESSARY_BENCH_PORT:-18292}"
token="$(new_token)"

start_mock_and_seed "$mock_port"
wait_for_port "$mock_port"

# tessary under callgrind, counting switched off: start-up and the warm-up
# are left out. Its pid in $tessary_pid.
start_counted_tessary() {  # OUTPUT_FILE
  TESSARY_DATA_DIR="$work/data" TESSARY_HOST=127.0.0.1 TESSARY_PORT="$tessary_port" \
    TESSARY_PROXY_TOKEN="$token" NO_COLOR=1 valgrind --tool=callgrind --instr-atstart=no \
    --callgrind-out-file="$1" "$build/tessary" >>"$work/tessary.log" 2>&1 &
  tessary_pid=$!
  wait_for_port "$tessary_port" 300  # start-up is slower under callgrind
}

send() {  # COUNT BYTES
  "$build/proxy_load" run mock="$mock_port" tessary="$tessary_port" token="$token" phases=serial \
    requests="$1" body_bytes="$2" | grep -v '^requests answered'
}

# The instructions counted under a function (inclusive).
under() {  # REPORT PATTERN
  grep -m1 -E "$2" "$1" | awk '{gsub(",", "", $1); print $1}'
}

# One process per load: callgrind writes its counts when tessary ends.
measure() {  # LABEL COUNT BYTES
  local out="$work/callgrind.$1"
  start_counted_tessary "$out"
  echo "$1 (after a warm-up of 100 requests, not counted):"
  send 100 "$3" >/dev/null  # connections, caches, the first rows
  callgrind_control --instr=on "$tessary_pid" >/dev/null 2>&1
  send "$2" "$3"
  sleep 6  # the request log is written within 5 seconds
  callgrind_control --instr=off "$tessary_pid" >/dev/null 2>&1
  kill "$tessary_pid"
  wait "$tessary_pid" || true
  callgrind_annotate --inclusive=yes --threshold=100 "$out" >"$work/inclusive.txt" 2>/dev/null
  callgrind_annotate --threshold=100 "$out" >"$work/exclusive.txt" 2>/dev/null
  local total loops db log
  total="$(under "$work/inclusive.txt" 'PROGRAM TOTALS')"
  loops="$(under "$work/inclusive.txt" 'scheduler::run\(')"
  db="$(under "$work/inclusive.txt" 'Pool::State::worker\(\)')"
  log="$(under "$work/inclusive.txt" 'DeferredSink::write_waiting\(\)')"
  awk -v n="$2" -v t="$total" -v l="${loops:-0}" -v d="${db:-0}" -v g="${log:-0}" 'BEGIN {
    printf "    instructions per request: %.0f (event loops %.0f, database writers %.0f, log output %.0f, other %.0f)\n",
      t / n, l / n, d / n, g / n, (t - l - d - g) / n }'
  echo "    costliest functions (own instructions per request):"
  grep -E '^ *[0-9,]+ \(' "$work/exclusive.txt" | grep -v 'PROGRAM TOTALS' |
    awk -v n="$2" 'NR <= 12 {c = $1; gsub(",", "", c); sub(/^ *[0-9,]+ \( *[0-9.]+%\) +/, ""); printf "      %8.0f  %s\n", c / n, substr($0, 1, 110)}'
}

echo "instructions per request, $(date -u +%Y-%m-%dT%H:%M:%SZ)"
measure small "$requests" 1024
measure large "$large_requests" $((200 * 1024))
