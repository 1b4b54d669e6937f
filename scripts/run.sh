#!/usr/bin/env bash
# Installs, builds and starts tessary on a data directory you can write
# (./data unless TESSARY_DATA_DIR says otherwise), with a proxy token that is
# generated once and kept in that directory.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh tessary
./scripts/ui_setup.sh

data_dir="${TESSARY_DATA_DIR:-./data}"
mkdir -p "$data_dir"
chmod 700 "$data_dir"
data_dir="$(cd "$data_dir" && pwd)"

token_file="$data_dir/proxy-token"
if [ ! -s "$token_file" ]; then
  (umask 077 && head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$token_file")
fi
token="$(cat "$token_file")"
port="${PORT:-${TESSARY_PORT:-8080}}"

cat <<MSG
tessary data directory: $data_dir
tessary proxy token:    $token

Open the management UI at http://127.0.0.1:$port/ and sign in with the token.

Point a coding agent at it:
  export ANTHROPIC_BASE_URL=http://127.0.0.1:$port
  export ANTHROPIC_AUTH_TOKEN=$token

MSG
export TESSARY_DATA_DIR="$data_dir" TESSARY_PROXY_TOKEN="$token"
exec ./build/tessary
