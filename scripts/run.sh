#!/usr/bin/env bash
# Installs dependencies, builds the two programs and starts the App.
#
# The App (tovix-windows) opens its window when there is a display; without one (or with
# --headless) it prints this device's ID, its connection information and pairing codes, and
# asks on the terminal about partners' requests. Extra arguments go to the App (see: bash
# scripts/run.sh --help). The console client is build/release/apps/tovix/tovix (e.g.
# tovix run -- 'uname -a').
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target tovix-windows tovix tovix-relay

exec build/release/apps/tovix-windows/tovix-windows "$@"
