#!/usr/bin/env bash
# Installs what the Windows x86-64 cross build and its tests under wine need, only what is missing:
# MinGW-w64 with posix threads (std::thread, std::mutex), wine64, MinGW's zlib, and the tools that
# fetch and build the remaining libraries from Debian's source packages (scripts/build-windows-deps.sh).
set -euo pipefail

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  libz-mingw-w64-dev wine64
  dpkg-dev make perl cmake
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
