# Shared by the benchmark scripts (sourced): a scratch directory and the
# background processes, both cleaned up on exit, and a wait for a listener.
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The build measured, in $build: the binaries of $BUILD_DIR as they are, or
# ./build with the given targets built first.
use_build() {
  build="${BUILD_DIR:-build}"
  [ -n "${BUILD_DIR:-}" ] || ./scripts/build.sh "$@" >/dev/null
}

# A fresh proxy token: 32 hexadecimal digits.
new_token() { head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

# Waits for a listener on port $1, $2 tries of 0.1 s (default 100).
wait_for_port() {
  for _ in $(seq "${2:-100}"); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# tessary from build directory $1 on port $2 with data directory $3, output
# appended to $4; its pid in $started_pid. Needs $token.
start_tessary_at() {
  TESSARY_DATA_DIR="$3" TESSARY_HOST=127.0.0.1 TESSARY_PORT="$2" TESSARY_PROXY_TOKEN="$token" \
    TESSARY_CHATGPT_AUTH_URL="http://127.0.0.1:${mock_port:-0}" NO_COLOR=1 "$1/tessary" >>"$4" 2>&1 &
  started_pid=$!
  pids+=($started_pid)
}

# The mock upstream on port $1 and the data directory $work/data whose bench
# subscriptions it serves.
start_mock_and_seed() {
  "$build/proxy_load" mock "$1" &
  pids+=($!)
  "$build/proxy_load" seed "$work/data" "http://127.0.0.1:$1"
}
