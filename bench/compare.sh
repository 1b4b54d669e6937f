#!/usr/bin/env bash
# Two builds of tessary side by side behind one mock upstream, for changes
# smaller than the run-to-run noise of a shared machine: both run at once on
# copies of the same data, the loads alternate between them, and every round
# swaps which build goes first.
#   bench/compare.sh BUILD_DIR_A BUILD_DIR_B [ROUNDS]
# PHASES (default small,throughput) and SECONDS_PER_LOAD (default 8) pick the
# loads. In the report, the "tessary" line is the build that went first and
# the "nginx" line the other one (no nginx runs here); CPU per answer is
# measured for the first only.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { echo "usage: bench/compare.sh BUILD_DIR_A BUILD_DIR_B [ROUNDS]" >&2; exit 2; }
build_a="$(realpath "$1")"
build_b="$(realpath "$2")"
rounds="${3:-2}"
build="$build_a"  # proxy_load and the mock come from the first build
mock_port="${MOCK_BENCH_PORT:-18191}"
first_port="${TESSARY_BENCH_PORT:-18192}"
second_port=$((first_port + 1))
ulimit -n "$(ulimit -Hn)"
source bench/common.sh
token="$(new_token)"

start_mock_and_seed "$mock_port"
wait_for_port "$mock_port"
seed="$work/data"

# One round: $1 goes first ("tessary" in the report), $2 second ("nginx").
round() {
  local first="$1" second="$2" dir pid
  for dir in one two; do rm -rf "$work/$dir"; cp -a "$seed" "$work/$dir"; done
  start_tessary_at "$first" "$first_port" "$work/one" "$work/one.log"
  pid=$started_pid
  start_tessary_at "$second" "$second_port" "$work/two" "$work/two.log"
  local other=$started_pid
  wait_for_port "$first_port"
  wait_for_port "$second_port"
  "$build/proxy_load" run mock="$mock_port" tessary="$first_port" nginx="$second_port" tessary_pid="$pid" \
    phases="${PHASES:-small,throughput}" token="$token" seconds="${SECONDS_PER_LOAD:-8}" streams=100 |
    grep -vE '^    (mock|direct to the mock)' || true
  kill "$pid" "$other"
  wait "$pid" "$other" 2>/dev/null || true
}

for r in $(seq "$rounds"); do
  echo "== round $r: first A ($build_a), second B ($build_b)"
  round "$build_a" "$build_b"
  echo "== round $r: first B ($build_b), second A ($build_a)"
  round "$build_b" "$build_a"
done
