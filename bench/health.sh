#!/usr/bin/env bash
# Loads GET /health of tessary and a fixed "ok" answer of nginx with wrk, on
# loopback, in the same run, and prints requests/s of each and their ratio.
#   DURATION=10s CONNECTIONS=64 bench/health.sh
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh nginx-light wrk
./scripts/build.sh tessary >/dev/null

duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"
threads="${WRK_THREADS:-2}"
tessary_port="${TESSARY_BENCH_PORT:-18181}"
nginx_port="${NGINX_BENCH_PORT:-18182}"

source bench/common.sh

TESSARY_DATA_DIR="$work/data" TESSARY_HOST=127.0.0.1 TESSARY_PORT="$tessary_port" NO_COLOR=1 \
  ./build/tessary >"$work/tessary.log" 2>&1 &
pids+=($!)

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health {
      default_type "text/plain; charset=utf-8";
      return 200 "ok";
    }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)

wait_for_port "$tessary_port"
wait_for_port "$nginx_port"

run_wrk() {
  wrk -t"$threads" -c"$connections" -d2s "$1" >/dev/null  # warm-up
  wrk -t"$threads" -c"$connections" -d"$duration" --latency "$1" >"$work/$2.txt"
  awk '/Requests\/sec/ {print $2}' "$work/$2.txt"
}

tessary_rps="$(run_wrk "http://127.0.0.1:$tessary_port/health" tessary)"
nginx_rps="$(run_wrk "http://127.0.0.1:$nginx_port/health" nginx)"

latency() { awk '/^ +(50|99)%/ {printf "%s=%s ", $1, $2}' "$work/$1.txt"; }
echo "GET /health, $connections connections, $duration, wrk threads $threads, $(nproc) cores"
printf "  %-8s %12s req/s   latency %s\n" tessary "$tessary_rps" "$(latency tessary)"
printf "  %-8s %12s req/s   latency %s\n" nginx "$nginx_rps" "$(latency nginx)"
awk -v a="$tessary_rps" -v b="$nginx_rps" 'BEGIN { printf "  ratio tessary/nginx: %.2f\n", a / b }'
