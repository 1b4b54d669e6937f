#!/usr/bin/env bash
# Installs, builds and runs the whole test suite through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
./scripts/check_layers.sh build/layers.txt
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 120
# The fuzz targets, briefly: a crash on any of their inputs fails the run.
./scripts/fuzz.sh --short
# The web UI in Debian's Chromium against the binary just built.
TESSARY_BIN="$PWD/build/tessary" ./scripts/ui_test.sh
