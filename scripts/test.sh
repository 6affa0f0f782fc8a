#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
#   scripts/test.sh              RelWithDebInfo build in build/
#   SANITIZE=1 scripts/test.sh   ASan+UBSan build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then
  bash scripts/install-deps.sh
else
  bash scripts/install-deps.sh || { echo "test.sh: install the missing packages first" >&2; exit 1; }
fi

if [ "${SANITIZE:-0}" = 1 ]; then
  build=${BUILD_DIR:-build-asan}
  extra=(-DHOLLOWMERE_SANITIZE=ON)
else
  build=${BUILD_DIR:-build}
  extra=()
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" "$@"
cmake --build "$build" -j2
cd "$build"
ctest --output-on-failure -j2 --timeout 600
