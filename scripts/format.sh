#!/usr/bin/env bash
# Formats the C++ sources (server, desktop client, media library, benchmarks)
# by the one .clang-format at the root.
#   scripts/format.sh          rewrites the files in place
#   scripts/format.sh --check  changes nothing; lists each file that differs and fails
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files -- 'server/*.cpp' 'server/*.hpp' 'desktop/*.cpp' 'desktop/*.h' \
  'media/*.cpp' 'media/*.h' 'bench/*.cpp' 'bench/*.h' 'bench/*.hpp')
[ ${#files[@]} -gt 0 ] || exit 0

if [ "${1:-}" = --check ]; then
  bad=()
  for f in "${files[@]}"; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
  done
  if [ ${#bad[@]} -gt 0 ]; then
    printf 'format.sh: not formatted: %s\n' "${bad[@]}" >&2
    echo "format.sh: run scripts/format.sh to format them" >&2
    exit 1
  fi
  echo "format.sh: ${#files[@]} files formatted"
else
  clang-format -i "${files[@]}"
fi
