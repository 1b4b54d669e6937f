#!/usr/bin/env bash
# Builds into ./build-asan with AddressSanitizer and UndefinedBehaviorSanitizer
# (benchmarks off) and runs the whole test suite through CTest; the service
# binary the tests start runs sanitized too. Arguments go to ctest, e.g.
# `-R Proxy`. A finding stops the process that made it and fails its test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
if [ ! -f build-asan/build.ninja ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSARY_SANITIZE=ON -DTESSARY_BUILD_BENCH=OFF >/dev/null
fi

# Set before the build too: test discovery runs the test binaries. Exit
# status 86, not 1, which the service uses for a failed start.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:exitcode=86"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=86"

ninja -C build-asan
./scripts/check_layers.sh build-asan/layers.txt
# Timeout above test.sh's: sanitized code runs a few times slower.
ctest --test-dir build-asan --output-on-failure -j "$(nproc)" --timeout 300 "$@"
