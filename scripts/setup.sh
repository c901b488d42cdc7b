#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent and quick when all are
# present: apt is only consulted for packages that are missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev libboost1.81-dev libboost-json1.81-dev libzip-dev
  qt6-base-dev libfontconfig-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  unicode-data
  openssh-client openssh-server python3-paramiko python3-zeroconf
  curl unzip
  iproute2 xvfb fonts-noto-cjk
  nodejs
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi

# The official MCP TypeScript SDK client for the interop tests of `tovix mcp`, at the
# version pinned by tests/agentmcp/package-lock.json. Debian's nodejs comes without npm;
# NodeSource's includes it.
if ! command -v npm >/dev/null; then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm
fi
npm ci --prefix "$(dirname "$0")/../tests/agentmcp" --no-audit --no-fund --loglevel=error
