#!/usr/bin/env bash
# Installs the test-only npm tools (versions pinned by tests/npm/package-lock.json) into a cache folder and
# prints the path of their node_modules. Prints nothing when there are none.
set -euo pipefail
cd "$(dirname "$0")/../tests/npm" 2>/dev/null || exit 0
[ -f package.json ] && [ -f package-lock.json ] || exit 0
command -v node >/dev/null 2>&1 || { echo "npm test tools: no Node.js on this machine (scripts/install-deps.sh installs it)" >&2; exit 1; }
node ../../scripts/node-engines.cjs package-lock.json || exit 1
cache=${TALVEK_NPM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/talvek-npm}
key=$(cat package.json package-lock.json | sha256sum | cut -c1-16)
dir=$cache/$key
if [ ! -f "$dir/.done" ]; then
  rm -rf "$dir"
  mkdir -p "$dir"
  cp package.json package-lock.json "$dir/"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >&2)
  touch "$dir/.done"
fi
echo "$dir/node_modules"
