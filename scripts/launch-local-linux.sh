#!/usr/bin/env bash
# Runs Hollowmere locally for trying it out: builds what is needed and starts the
# server in test mode on 127.0.0.1:8787 with a data folder that persists between runs.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then
  bash scripts/install-deps.sh
else
  bash scripts/install-deps.sh || { echo "launch: run scripts/install-deps.sh as root first" >&2; exit 1; }
fi

build=build-release
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOLLOWMERE_BUILD_TESTS=OFF
fi
cmake --build "$build" -j2 --target hollowmere-server

data="${XDG_DATA_HOME:-$HOME/.local/share}/hollowmere-local"
mkdir -p "$data"
echo "launch: data folder $data"
exec "$build/server/hollowmere-server" --test-mode --listen 127.0.0.1 --port 8787 --data-dir "$data"
