#!/usr/bin/env bash
# Builds the service and runs it in service mode from run/, serving frontend-example/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Only the service: the tests and their packages come with scripts/test.sh.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEK_SANITIZE= -DTALVEK_FUZZ=OFF -DTALVEK_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target main
mkdir -p run
[ -e run/frontend-example ] || ln -s ../frontend-example run/frontend-example
cd run
exec ../build/main "$@"
