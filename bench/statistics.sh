#!/usr/bin/env bash
# The statistics benchmark: tessary on a generated database (1,000,000
# request-log rows over 90 days, their daily statistics, a few thousand
# events) behind a mock upstream of our own. build/proxy_load drives the proxy
# at 2,000 req/s and times the statistics and log routes while it runs; a
# retention of 45 days makes the cleanup at start delete about half the rows.
#   SECONDS_PER_LOAD=10 ROWS=1000000 bench/statistics.sh
# Routes that still answer 501 are reported as not available.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
use_build tessary proxy_load statistics_load

seconds="${SECONDS_PER_LOAD:-10}"
rows="${ROWS:-1000000}"
days=90
retention_days=45
mock_port="${MOCK_BENCH_PORT:-18194}"
tessary_port="${TESSARY_BENCH_PORT:-18195}"
token="$(new_token)"

ulimit -n "$(ulimit -Hn)"

start_mock_and_seed "$mock_port"
"$build/statistics_load" generate "$work/data" "$rows" "$days"
# The other settings keep their defaults; the proxy token comes from the environment.
printf '{"log_retention_days":%d}\n' "$retention_days" >"$work/data/settings.json"

sql() { sqlite3 "$work/data/config.db" "$1" 2>/dev/null || echo '?'; }
rows_before="$(sql 'SELECT COUNT(*) FROM requests')"
started_ms="$(date +%s%3N)"

TESSARY_DATA_DIR="$work/data" TESSARY_HOST=127.0.0.1 TESSARY_PORT="$tessary_port" TESSARY_PROXY_TOKEN="$token" \
  NO_COLOR=1 "$build/tessary" >>"$work/tessary.log" 2>&1 &
tessary_pid=$!
pids+=($tessary_pid)

wait_for_port "$mock_port"
wait_for_port "$tessary_port"

echo "statistics benchmark on $(nproc) cores, $(date -u +%Y-%m-%dT%H:%M:%SZ)"
status=0
load() {
  "$build/proxy_load" run mock="$mock_port" tessary="$tessary_port" tessary_pid="$tessary_pid" phases="$1" \
    token="$token" seconds="$seconds" | tee -a "$work/report.txt" || status=$?
}
cleanup_line() { grep -m 1 -e 'cleaned up old request logs' -e 'cleanup query failed' "$work/tessary.log" || true; }

# The cleanup at start runs while the first load does; the statistics loads
# come after it, on the smaller table.
load cleanup
for _ in $(seq 1800); do
  [ -z "$(cleanup_line)" ] || break
  sleep 1
done
line="$(cleanup_line)"
echo "retention cleanup at start (${retention_days} of ${days} days, $rows_before rows before):" \
  "${line#*: }" "(tessary started at $(date -u -d "@${started_ms:0:10}" +%H:%M:%S), the line at ${line:11:8})"
load statistics
sleep 6  # the writers flush at least every 5 seconds

answered="$(sed -n 's/^requests answered by tessary: //p' "$work/report.txt" | paste -sd+ | bc)"
echo "rows left older than the loads: $(sql "SELECT COUNT(*) FROM requests WHERE timestamp < $started_ms")," \
  "written by tessary during the loads: $(sql "SELECT COUNT(*) FROM requests WHERE timestamp >= $started_ms")" \
  "of $answered answered"
echo "largest request-log flush: $(grep -o 'flushing request logs count=[0-9]*' "$work/tessary.log" |
  sed 's/.*=//' | sort -n | tail -n 1) rows (the buffer holds at most 1000; beyond, the oldest are dropped)"
echo "request-log flushes of 500 rows or more (the writer was held up): $(grep 'flushing request logs count=' \
  "$work/tessary.log" | awk -F'count=' '$2 >= 500 {printf "%s at %s, ", $2, substr($1, 12, 8)}')"
echo "request-log transactions that could not begin: $(grep -c '无法开启事务' "$work/tessary.log" || true)"
if [ "$status" -ne 0 ]; then
  echo "--- tessary log (tail) ---"
  tail -n 20 "$work/tessary.log"
fi
exit "$status"
