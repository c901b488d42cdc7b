#!/usr/bin/env bash
# Pictures of the App's windows in their main states (idle, access on with a pairing code,
# a partner's command waiting for approval, connected, the terminal with output, the
# history with records), taken on a private Xvfb server with the
# CJK fonts installed by scripts/setup.sh.
#
# Usage: tools/screenshots/screenshots.sh OUTPUT_DIR [DRIVER]
#   DRIVER defaults to build/debug/tests/window/window_screenshots.
set -euo pipefail
out=${1:?usage: screenshots.sh OUTPUT_DIR [DRIVER]}
driver=${2:-"$(dirname "$0")/../../build/debug/tests/window/window_screenshots"}
mkdir -p "$out"

# Xvfb picks a free display number and writes it to the given descriptor.
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1024x720x24 -nolisten tcp &
xvfb=$!
runtime=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null || true; rm -rf "$runtime"' EXIT
read -r -t 10 -u "$fd" display || { echo "Xvfb did not start" >&2; exit 1; }

export DISPLAY=":$display" QT_QPA_PLATFORM=xcb LANG=C.UTF-8
# libxkbcommon calls strndup on a keymap buffer without a terminating NUL, which is legal
# but trips AddressSanitizer's strict string checks in a sanitizer build.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:strict_string_checks=0"
export XDG_RUNTIME_DIR="$runtime"
unset WAYLAND_DISPLAY
"$driver" "$out"
