#!/usr/bin/env bash
# Times the statistics and log-page routes on a seeded database: ROWS request
# rows (default 1,000,000) over the last 90 days, 4 virtual models and 7
# subscriptions, 10% of them errors with a 2 KB upstream body; 90 days of daily
# aggregates (4 virtual models x 10 subscriptions); EVENTS event rows. Prints
# the best of RUNS calls per route.
#   ROWS=1000000 EVENTS=200000 RUNS=5 bench/queries.sh
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh tessary >/dev/null

rows="${ROWS:-1000000}"
events="${EVENTS:-200000}"
runs="${RUNS:-5}"
port="${TESSARY_BENCH_PORT:-18183}"
token=0123456789abcdef0123456789abcdef

source bench/common.sh

TESSARY_DATA_DIR="$work/data" TESSARY_HOST=127.0.0.1 TESSARY_PORT="$port" TESSARY_PROXY_TOKEN="$token" \
  NO_COLOR=1 ./build/tessary >"$work/tessary.log" 2>&1 &
pids+=($!)
wait_for_port "$port"

now_ms=$(($(date +%s) * 1000))
day=86400000
today=$((now_ms / day * day))
echo "seeding $rows requests, $events events ..."
sqlite3 "$work/data/config.db" <<SQL
PRAGMA busy_timeout = 5000;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $rows - 1)
INSERT INTO requests (id, timestamp, virtual_model_name, subscription_id, provider_id, endpoint_id,
  real_model_name, response_model_name, is_streaming, status, http_status, ttft_ms, total_latency_ms,
  upstream_input_tokens, upstream_output_tokens, upstream_cache_creation, upstream_cache_read,
  retry_count, error_message, upstream_response_body)
SELECT lower(hex(randomblob(16))), $now_ms - (($rows - i) * (90 * $day / $rows)),
  CASE i % 4 WHEN 0 THEN 'model-opus' WHEN 1 THEN 'model-sonnet' WHEN 2 THEN 'model-haiku' ELSE 'model-fallback' END,
  'sub-' || (i % 7), 'zhipu', 'cn', 'glm-4.6', 'glm-4.6', i % 2,
  CASE WHEN i % 10 = 0 THEN 'error' ELSE 'success' END,
  CASE WHEN i % 10 = 0 THEN 429 ELSE 200 END,
  abs(random() % 2000), abs(random() % 60000), 1000, 200, 0, 500, 0,
  CASE WHEN i % 10 = 0 THEN 'rate limited' END,
  CASE WHEN i % 10 = 0 THEN printf('%.2000c', 'x') END
FROM n;
WITH RECURSIVE d(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM d WHERE k < 89),
  v(name) AS (VALUES ('model-opus'), ('model-sonnet'), ('model-haiku'), ('model-fallback')),
  s(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM s WHERE j < 9)
INSERT INTO request_stats_daily (date_utc, virtual_model_name, subscription_id, provider_id, request_count,
  success_count, error_count, input_tokens, output_tokens, total_duration_ms_sum, total_duration_ms_count)
SELECT $today - k * $day, v.name, 'sub-' || s.j, 'zhipu', 280, 252, 28, 280000, 56000, 280 * 30000, 280
FROM d, v, s;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $events - 1)
INSERT INTO events (id, timestamp, kind, severity, subscription_id, request_id, summary, payload)
SELECT lower(hex(randomblob(16))), $now_ms - (($events - i) * 1000),
  CASE WHEN i % 50 = 0 THEN 'subscription_state_change' ELSE 'request' END,
  CASE WHEN i % 50 = 0 THEN 'warn' WHEN i % 10 = 0 THEN 'error' ELSE 'info' END,
  'sub-' || (i % 10), lower(hex(randomblob(16))), 'request finished', '{"status":200}'
FROM n;
COMMIT;
SQL

time_route() {
  local best=""
  for _ in $(seq "$runs"); do
    local t
    t=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -H "x-api-key: $token" "http://127.0.0.1:$port$1")
    case "$t" in 200\ *) ;; *) echo "unexpected answer for $1: $t" >&2; exit 1 ;; esac
    t="${t#* }"
    if [ -z "$best" ] || awk "BEGIN { exit !($t < $best) }"; then best="$t"; fi
  done
  printf '%8.1f ms  %s\n' "$(awk "BEGIN { print $best * 1000 }")" "$1"
}

for range in today last7_days last30_days last90_days all_time; do
  time_route "/api/statistics/overall?range=$range"
done
time_route "/api/statistics/daily-series?range=all_time"
time_route "/api/statistics/breakdown?range=all_time&by=subscription"
time_route "/api/statistics/breakdown?range=all_time&by=virtual_model"
time_route "/api/statistics/heatmap?days=730"
for query in "" "page=1000" "page_size=200" "virtual_model_name=model-opus" "status=error" "status=success" \
  "status=timeout" "subscription_id=sub-3" "provider_id=none" "virtual_model_name=model-opus&status=error" \
  "subscription_id=sub-3&status=error"; do
  time_route "/api/requests?$query"
done
for query in "" "kind=request" "kind=system_error" "severity=warn" "subscription_id=sub-3"; do
  time_route "/api/events?$query"
done
