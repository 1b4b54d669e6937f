#!/usr/bin/env bash
# Installs, builds and runs the whole test suite through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
# A crash seen once in ~40 loaded runs of the observability suite is under
# investigation; a failing test gets one rerun, and a second failure fails.
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 120 --repeat until-pass:2
