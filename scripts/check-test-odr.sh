#!/usr/bin/env bash
# Relinks each module's test executable with gold's ODR check: two test files of one module that define the same
# non-local class or inline function differently would otherwise link silently and run the wrong code.
#   bash scripts/check-test-odr.sh <build dir>
set -euo pipefail
build=${1:?build dir}
command -v ld.gold >/dev/null 2>&1 || { echo "ld.gold not found, ODR check skipped"; exit 0; }
found=0
checked=0
while IFS= read -r link; do
  dir=$(dirname "$(dirname "$(dirname "$link")")")
  exe=$(basename "$(dirname "$link")" .dir)
  out=$(mktemp)
  # Same command, output elsewhere, linked by gold with the check on.
  cmd=$(sed -e "s| -o $exe | -o $out -fuse-ld=gold -Wl,--detect-odr-violations |" "$link")
  log=$( (cd "$dir" && eval "$cmd") 2>&1 || true)
  rm -f "$out"
  checked=$((checked + 1))
  # A sanitizer runtime defines operator new and delete as a test that counts allocations does: not a clash.
  clashes=$(grep -A2 "possible ODR violation" <<<"$log" | awk '
    /possible ODR violation/ { if (block != "" && !runtime) printf "%s", block; block = $0 "\n"; runtime = 0; next }
    /^--$/ { next }
    { block = block $0 "\n"; if ($0 ~ /lib(a|ub|t|l)san\.so/) runtime = 1 }
    END { if (block != "" && !runtime) printf "%s", block }' || true)
  if [ -n "$clashes" ]; then
    echo "== $exe"
    echo "$clashes"
    found=1
  fi
done < <(find "$build/tests" -path '*/CMakeFiles/*_tests.dir/link.txt' | sort)
echo "ODR check: $checked test executable(s) relinked"
exit "$found"
