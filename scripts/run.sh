#!/usr/bin/env bash
# Installs dependencies, builds and starts the most useful program this build has.
#
# The desktop App (tovix-windows) and the console client (tovix) are not built yet; what
# runs today is tovix-relay, the self-hostable relay that partners meet through. Extra
# arguments go to tovix-relay (see: bash scripts/run.sh --help).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target tovix-relay

relay=build/release/apps/tovix-relay/tovix-relay
if (($# > 0)); then
  exec "$relay" "$@"
fi
echo "tovix: the desktop App and the console client are not built yet."
echo "tovix: starting the relay server tovix-relay on 127.0.0.1:8080 without TLS;"
echo "tovix: for a public relay run it with --cert/--key (bash scripts/run.sh --help)."
exec "$relay" --listen 127.0.0.1:8080 --no-tls
