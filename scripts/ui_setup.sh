#!/usr/bin/env bash
# Installs what the web UI in ./dist needs: Node and npm from Debian when
# missing, then its libraries exactly as dist/package-lock.json pins them.
set -euo pipefail
cd "$(dirname "$0")/.."
# A Node from elsewhere (with its own npm) conflicts with Debian's npm package.
command -v npm >/dev/null || ./scripts/setup.sh nodejs npm
./scripts/npm_ci.sh dist
