#!/usr/bin/env bash
# Makes the Debian packages hollowmere-server and hollowmere from a build folder whose
# programs are built, into OUT (default BUILD/packages), and prints their paths:
#   bash packaging/build-packages.sh BUILD [OUT]
# Each caller may use an OUT of its own: CPack stages everything inside it.
set -euo pipefail

build=$(cd "${1:?usage: build-packages.sh BUILD [OUT]}" && pwd)
out=${2:-$build/packages}
mkdir -p "$out"
out=$(cd "$out" && pwd)
if [ ! -f "$build/CPackConfig.cmake" ]; then
  echo "build-packages: $build is not a configured build folder (no CPackConfig.cmake)" >&2
  exit 1
fi
rm -f "$out"/hollowmere_*.deb "$out"/hollowmere-server_*.deb
if ! cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1; then
  cat "$out/cpack.log" >&2
  echo "build-packages: cpack failed; are the programs built (cmake --build $build)?" >&2
  exit 1
fi
rm -rf "$out/_CPack_Packages"
ls "$out"/*.deb
