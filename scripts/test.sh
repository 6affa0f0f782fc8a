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

# Formatting is checked first and reported last, so one stray space does not
# hide what the tests found.
format_status=0
bash scripts/format.sh --check || format_status=$?

# Run through sudo, the tree is handed back to whoever asked for it, so the
# launch script, which runs as that person, can build in it and reuse it.
tree=$build
[[ $tree = /* ]] || tree=$(pwd)/$tree
give_back() {
  if [ -n "${SUDO_UID:-}" ] && [ "${SUDO_UID}" != 0 ] && [ -d "$tree" ]; then
    chown -R "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "$tree" || true
  fi
}
trap give_back EXIT

bash scripts/configure.sh "$build" "${extra[@]}" "$@"
cmake --build "$build" -j2
cd "$build"
ctest --output-on-failure -j2 --timeout 600
if [ "$format_status" -ne 0 ]; then
  echo "test.sh: the tests passed, but some files are not formatted (scripts/format.sh)" >&2
  exit "$format_status"
fi
