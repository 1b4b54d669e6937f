#!/usr/bin/env bash
# The proxy benchmark: a mock upstream of our own, tessary and nginx
# (proxy_pass) in front of it, all on loopback, loaded by build/proxy_load,
# which prints the report.
#   SECONDS_PER_LOAD=10 STREAMS=2000 bench/proxy.sh
# PHASES=small,management picks the loads of the first run (default: all).
# BUILD_DIR=<dir> measures the binaries of another build directory as they are
# (to compare build options); by default ./build is built first.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh nginx-light
source bench/common.sh
use_build tessary proxy_load

seconds="${SECONDS_PER_LOAD:-10}"
streams="${STREAMS:-2000}"
mock_port="${MOCK_BENCH_PORT:-18191}"
tessary_port="${TESSARY_BENCH_PORT:-18192}"
nginx_port="${NGINX_BENCH_PORT:-18193}"
token="$(new_token)"

# Thousands of open streams need thousands of descriptors in every process.
ulimit -n "$(ulimit -Hn)"

start_mock_and_seed "$mock_port"
start_tessary() {
  start_tessary_at "$build" "$tessary_port" "$work/data" "$work/tessary.log"
  tessary_pid=$started_pid
}
start_tessary

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
worker_rlimit_nofile 65536;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  client_max_body_size 4m;
  client_body_buffer_size 512k;
  upstream mock {
    server 127.0.0.1:$mock_port;
    keepalive 256;
    keepalive_requests 1000000;
  }
  server {
    listen 127.0.0.1:$nginx_port backlog=4096;
    location / {
      proxy_pass http://mock;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)

wait_for_port "$mock_port"
wait_for_port "$tessary_port"
wait_for_port "$nginx_port"

echo "proxy benchmark on $(nproc) cores, $(date -u +%Y-%m-%dT%H:%M:%SZ)"
status=0
"$build/proxy_load" run mock="$mock_port" tessary="$tessary_port" nginx="$nginx_port" \
  tessary_pid="$tessary_pid" phases="${PHASES:-throughput,small,large,single,management,sustained,sse,ramp,streams}" \
  token="$token" seconds="$seconds" streams="$streams" | tee "$work/report.txt" || status=$?
sleep 6  # the writers flush at least every 5 seconds
count() { sqlite3 "$work/data/config.db" "SELECT COUNT(*) FROM $1" 2>/dev/null || echo '?'; }
answered="$(awk '/^requests answered by tessary:/ {print $NF}' "$work/report.txt")"
echo "rows written by tessary: requests $(count requests), events $(count events)" \
  "for $answered answered requests (one each per answer; aim: none missing)"
# Producers never wait: a full event queue drops the event with a warning
# (a full request-log queue drops the row silently).
echo "events dropped by a full queue: $(grep -c 'channel 写入失败' "$work/tessary.log" || true)"
# Where tessary's CPU went over all the loads above, by thread.
echo "tessary CPU by thread (s):$(
  for task in /proc/"$tessary_pid"/task/*; do
    echo "$(cat "$task/comm") $(sed 's/.*) //' "$task/stat" | awk '{print $12 + $13}')"
  done | awk -v tick="$(getconf CLK_TCK)" '{s[$1] += $2} END {for (n in s) printf " %s %.2f", n, s[n] / tick}'
)"

# ChatGPT streams (translated from the Responses protocol) on a fresh process,
# so that its memory growth is theirs alone.
kill "$tessary_pid"; wait "$tessary_pid" 2>/dev/null || true
start_tessary
wait_for_port "$tessary_port"
"$build/proxy_load" run mock="$mock_port" tessary="$tessary_port" tessary_pid="$tessary_pid" phases=chatgpt \
  token="$token" streams="$streams" | tee -a "$work/report.txt" || status=$?
awk '/^    tessary resident memory/ {k=$(NF-6)} /^    chatgpt resident memory/ {c=$(NF-6)}
     END {if (k > 0) printf "    memory per ChatGPT stream / per API-key stream: %.2f (aim <= 1.5)\n", c / k}' \
  "$work/report.txt"
if [ "$status" -ne 0 ]; then
  echo "--- tessary log (tail) ---"
  tail -n 20 "$work/tessary.log"
fi
exit "$status"
