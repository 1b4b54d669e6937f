#!/usr/bin/env bash
# Browser tests of the web UI: Debian's Chromium (driven by playwright-core,
# no browser download) against a real tessary and a mock upstream.
# TESSARY_BIN=<binary> tests a given build instead of building ./build/tessary.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh chromium fonts-noto-cjk
./scripts/ui_setup.sh
./scripts/npm_ci.sh tests/ui
[ -n "${TESSARY_BIN:-}" ] || ./scripts/build.sh tessary
cd tests/ui
exec node --test --test-concurrency=1 --test-reporter=tap ./*.test.mjs
