#!/usr/bin/env bash
# Installs what the Windows x86-64 cross build and its tests under wine need, only what is missing:
# MinGW-w64 with posix threads (std::thread, std::mutex), wine64, MinGW's zlib, and the tools that
# fetch and build the remaining libraries from Debian's source packages (scripts/build-windows-deps.sh).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/install-missing.sh"

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  libz-mingw-w64-dev wine64
  dpkg-dev make perl cmake
)

install_missing "${packages[@]}"
