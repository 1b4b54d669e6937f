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

wait_for_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# The mock upstream on port $1 and the data directory $work/data whose bench
# subscriptions it serves.
start_mock_and_seed() {
  "$build/proxy_load" mock "$1" &
  pids+=($!)
  "$build/proxy_load" seed "$work/data" "http://127.0.0.1:$1"
}
