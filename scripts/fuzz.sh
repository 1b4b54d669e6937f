#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ into ./build-fuzz (clang 14, ASan and
# UBSan) and runs them on copies of their seed corpora.
#
#   scripts/fuzz.sh --short              every target for 30 s, two at a time;
#                                        fails when any of them finds a fault
#   scripts/fuzz.sh TARGET [ARG...]      one target, libFuzzer arguments passed
#                                        on (e.g. -runs=10000000 -max_total_time=1800)
#
# Corpus growth, logs and crash inputs stay under build-fuzz/, never in the
# repository: build-fuzz/corpus/<target>, build-fuzz/logs, build-fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(http_head sse json_record settings messages_intake responses headers provider)

build() {
  ./scripts/setup.sh clang-14 libclang-rt-14-dev
  if [ ! -f build-fuzz/build.ninja ]; then
    CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARY_FUZZ=ON >/dev/null
  fi
  ninja -C build-fuzz "$@"
}

# run TARGET [ARG...]: new inputs go to the first corpus directory, the
# seeds are only read.
run() {
  local target=$1
  shift
  local work=build-fuzz/corpus/$target
  mkdir -p "$work" build-fuzz/findings
  build-fuzz/fuzz_"$target" -artifact_prefix=build-fuzz/findings/"$target"- -print_final_stats=1 "$@" \
    "$work" fuzz/corpus/"$target"
}

short() {
  build "${targets[@]/#/fuzz_}"
  mkdir -p build-fuzz/logs
  local failed=() passed=0 i
  for ((i = 0; i < ${#targets[@]}; i += 2)); do
    local pair=("${targets[@]:i:2}") pids=() t
    for t in "${pair[@]}"; do
      run "$t" -max_total_time=30 -timeout=25 >build-fuzz/logs/"$t".log 2>&1 &
      pids+=($!)
    done
    for j in "${!pair[@]}"; do
      t=${pair[j]}
      if wait "${pids[j]}"; then
        passed=$((passed + 1))
        echo "fuzz: $t: $(grep -m1 -o '^stat::number_of_executed_units: [0-9]*' build-fuzz/logs/"$t".log | cut -d' ' -f2) runs, no finding"
      else
        failed+=("$t")
        echo "fuzz: $t FAILED; log build-fuzz/logs/$t.log:" >&2
        tail -n 40 build-fuzz/logs/"$t".log >&2
      fi
    done
  done
  echo "fuzz: ${passed} passed, ${#failed[@]} failed"
  [ ${#failed[@]} -eq 0 ]
}

case "${1:-}" in
  --short) short ;;
  "" | -h | --help) sed -n '2,13p' "$0" ;;
  *)
    target=$1
    shift
    build fuzz_"$target"
    run "$target" "$@"
    ;;
esac
