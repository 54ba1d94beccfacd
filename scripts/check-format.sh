#!/usr/bin/env bash
# Fails on a C++ source file of the repository that does not follow the .clang-format that applies to it
# (the nearest one up its folders); with --fix, rewrites those files instead. Needs clang-format (Debian 12's,
# version 14: another version may format some constructs differently).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(--dry-run --Werror)
[ "${1:-}" = --fix ] && mode=(-i)
git ls-files -z -- '*.cpp' '*.cc' '*.c' '*.h' '*.hpp' |
  xargs -0 -r -n 16 -P "$(nproc)" clang-format "${mode[@]}" --style=file
