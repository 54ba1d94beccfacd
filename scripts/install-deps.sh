#!/usr/bin/env bash
# Installs the Debian packages that building and running the service need, only those that are missing.
# With TALVEK_WITH_TESTS=1 also what the tests need: GoogleTest, clang for the fuzz targets, clang-format for the format check, Node.js and npm
# for the pinned test tools, Chromium for the console test, and the tools the tests call.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/install-missing.sh"

packages=(
  build-essential cmake g++ pkg-config
  libboost-dev libboost-system-dev
  nlohmann-json3-dev libssl-dev libcurl4-openssl-dev
  libsnappy-dev libzstd-dev zlib1g-dev libbluetooth-dev
  iproute2 util-linux procps ca-certificates
)
tools=()
if [ "${TALVEK_WITH_TESTS:-0}" = 1 ]; then
  packages+=(
    git libgtest-dev libgmock-dev
    clang libclang-rt-14-dev clang-format ccache
    curl unzip chromium
  )
  # Node.js runs the pinned test tools; the export tests read archives and CSV with Python.
  tools=(node:nodejs npm:npm python3:python3)
fi

# A command that is already there (a Node.js from elsewhere, say) is not installed again.
for t in "${tools[@]}"; do
  command -v "${t%%:*}" >/dev/null 2>&1 || packages+=("${t#*:}")
done
install_missing "${packages[@]}"
