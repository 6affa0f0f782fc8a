#!/usr/bin/env bash
# Runs Hollowmere locally for trying it out: installs what is missing, builds
# the programs in the test command's build/ when needed, starts the server in
# test mode on 127.0.0.1:8787 with a data folder that persists between runs,
# and opens two windows signed in as the two partners. Closing both windows
# stops the server.
#
# Without a display the two windows run under Xvfb: each saves a screenshot once
# its workspace has loaded, the script prints where, and everything stops.
set -euo pipefail
cd "$(dirname "$0")/.."

# The windows belong to whoever runs this, so it runs as that person and asks
# sudo only for the packages that are missing.
if [ "$(id -u)" -eq 0 ]; then
  bash scripts/install-deps.sh
elif ! bash scripts/install-deps.sh >/dev/null 2>&1; then
  if command -v sudo >/dev/null 2>&1; then
    echo "launch: installing the missing packages (sudo)"
    sudo bash scripts/install-deps.sh
  else
    echo "launch: packages are missing; run scripts/install-deps.sh as root first" >&2
    exit 1
  fi
fi

# The test command's tree: a tree it built already has the programs, and a tree
# made here is configured as it would be, so a later test run reuses every
# object. Only the three programs are built.
build=build
if [ -e "$build" ] && [ ! -w "$build" ]; then
  echo "launch: $build/ belongs to another user; sudo chown -R $(id -un) $build, then run this again" >&2
  exit 1
fi
if [ ! -f "$build/build.ninja" ]; then
  bash scripts/configure.sh "$build"
fi
cmake --build "$build" -j2 --target hollowmere-server hollowmere-media-worker hollowmere
server_bin="$build/server/hollowmere-server"
client_bin="$build/desktop/app/hollowmere"

data="${XDG_DATA_HOME:-$HOME/.local/share}/hollowmere-local"
mkdir -p "$data"
log="$data/server.log"
echo "launch: data folder $data, server log $log"

# Everything runs on this machine, so the two windows and the server's call
# recorder meet on 127.0.0.1; ICE would otherwise offer only the network
# interfaces, and a recorded call between the windows could not connect.
"$server_bin" --test-mode --listen 127.0.0.1 --port 8787 --data-dir "$data" --ice-address 127.0.0.1 >"$log" 2>&1 &
server_pid=$!
stop_server() {
  if kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap stop_server EXIT

# The server prints its address once it listens; a busy port ends it at once.
for _ in $(seq 1 200); do
  if grep -q ' Listening on ' "$log"; then break; fi
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "launch: the server did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done
grep -q ' Listening on ' "$log" || { echo "launch: the server did not start within 20 s" >&2; exit 1; }

export HOLLOWMERE_TEST_MODE=true HOLLOWMERE_ICE_LOCAL_ADDRESSES=127.0.0.1

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  HOLLOWMERE_TEST_PROFILE= "$client_bin" &
  first=$!
  HOLLOWMERE_TEST_PROFILE=partner "$client_bin" &
  second=$!
  status=0
  wait "$first" || status=$?
  wait "$second" || status=$?
  exit "$status"
fi

shots="$(pwd)/$build/screenshots"
mkdir -p "$shots"
rm -f "$shots/user.png" "$shots/partner.png"
echo "launch: no display; running both windows under Xvfb"
export LAUNCH_CLIENT="$client_bin" LAUNCH_SHOTS="$shots"
xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
  HOLLOWMERE_TEST_PROFILE= HOLLOWMERE_READY_SCREENSHOT="$LAUNCH_SHOTS/user.png" \
    timeout 120 "$LAUNCH_CLIENT" & first=$!
  HOLLOWMERE_TEST_PROFILE=partner HOLLOWMERE_READY_SCREENSHOT="$LAUNCH_SHOTS/partner.png" \
    timeout 120 "$LAUNCH_CLIENT" & second=$!
  status=0
  wait "$first" || status=$?
  wait "$second" || status=$?
  exit "$status"
'
for shot in "$shots/user.png" "$shots/partner.png"; do
  [ -f "$shot" ] || { echo "launch: no screenshot at $shot" >&2; exit 1; }
  echo "launch: screenshot $shot"
done
