#!/usr/bin/env bash
# Installs what the Linux ARM64 cross build and its emulated tests need, only what is missing: Debian's
# cross toolchain, user-mode qemu, and the :arm64 builds of the libraries the program and tests link.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/install-missing.sh"

packages=(
  crossbuild-essential-arm64 qemu-user
  libc6:arm64 libgtest-dev:arm64 libgmock-dev:arm64
  libboost-dev:arm64 libboost-system-dev:arm64
  libssl-dev:arm64 libcurl4-openssl-dev:arm64
  libsnappy-dev:arm64 libzstd-dev:arm64 zlib1g-dev:arm64 libbluetooth-dev:arm64
  nlohmann-json3-dev
)

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
fi

install_missing "${packages[@]}"
