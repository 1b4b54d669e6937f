#!/usr/bin/env bash
# npm ci in the folder given, skipped when its node_modules was installed
# from the same package-lock.json (npm ci always starts from scratch).
set -euo pipefail
dir="$1"
stamp="$dir/node_modules/.installed-from-lock"
if ! cmp -s "$dir/package-lock.json" "$stamp" 2>/dev/null; then
  npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error
  cp "$dir/package-lock.json" "$stamp"
fi
