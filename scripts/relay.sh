#!/usr/bin/env bash
# Builds and starts tovix-relay, the self-hostable relay that partners meet through.
# Arguments go to tovix-relay (see: bash scripts/relay.sh --help); without any it listens
# on 127.0.0.1:8080 without TLS, for use behind a TLS-terminating proxy.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target tovix-relay

relay=build/release/apps/tovix-relay/tovix-relay
if (($# > 0)); then
  exec "$relay" "$@"
fi
exec "$relay" --listen 127.0.0.1:8080 --no-tls
