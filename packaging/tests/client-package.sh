#!/usr/bin/env bash
# The client as a person installs it: builds the Debian packages, installs hollowmere with
# apt from what this machine already has, starts the installed program offscreen until its
# workspace is drawn (signed in to a test-mode server in a network namespace of its own,
# so nothing else on this machine is reached or disturbed), and removes the package again
# whatever happens.
#   client-package.sh BUILD SERVER_BINARY VERSION
set -euo pipefail

build=$1
server=$2
project_version=$3
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: installing a package needs root"
  exit 77
fi
if dpkg-query -W -f='${Status}' hollowmere 2>/dev/null | grep -q "install ok installed"; then
  echo "client-package: hollowmere is already installed here; this test installs and removes it" >&2
  echo "client-package: itself. Remove it first: apt-get remove hollowmere" >&2
  exit 1
fi

work=$(mktemp -d /tmp/hollowmere-package-XXXXXX)
chmod 755 "$work"
installed=0
cleanup() {
  if [ "$installed" = 1 ] && dpkg-query -W -f='${Status}' hollowmere 2>/dev/null | grep -q "ok installed"; then
    apt-get remove -y -o DPkg::Lock::Timeout=600 hollowmere >"$work/remove.log" 2>&1 ||
      { cat "$work/remove.log" >&2; dpkg --remove hollowmere || true; }
    if dpkg-query -W -f='${Status}' hollowmere 2>/dev/null | grep -q "install ok installed"; then
      echo "client-package: hollowmere could not be removed" >&2
    else
      echo "client-package: removed the package"
    fi
  fi
  rm -rf "$work"
}
trap cleanup EXIT

bash "$here/../build-packages.sh" "$build" "$work/debs" >/dev/null
deb=$(ls "$work"/debs/hollowmere_*.deb)
echo "client-package: built $(basename "$deb") and $(basename "$(ls "$work"/debs/hollowmere-server_*.deb)")"

# What a person's desktop needs of it is there, and its dependencies are declared.
contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/hollowmere ./usr/share/applications/hollowmere.desktop \
  ./usr/share/icons/hicolor/scalable/apps/hollowmere.svg; do
  grep -q " $file\$" <<<"$contents" || { echo "client-package: the package lacks $file" >&2; exit 1; }
done
depends=$(dpkg-deb -f "$deb" Depends)
for dependency in libqt6quick6 qml6-module-qtquick-controls gstreamer1.0-nice; do
  grep -q "$dependency" <<<"$depends" || { echo "client-package: Depends lacks $dependency: $depends" >&2; exit 1; }
done
version=$(dpkg-deb -f "$deb" Version)
[ "$version" = "$project_version" ] ||
  { echo "client-package: the package is version $version, the project $project_version" >&2; exit 1; }

# Installed from this machine's packages alone: apt may not download anything, so every
# dependency must be in place already and the package is all it installs.
if ! apt-get install -s "$deb" >"$work/plan.log" 2>&1; then
  cat "$work/plan.log" >&2
  echo "client-package: apt-get cannot install the package" >&2
  exit 1
fi
others=$(grep '^Inst ' "$work/plan.log" | grep -v '^Inst hollowmere ' || true)
if [ -n "$others" ]; then
  echo "$others" >&2
  echo "client-package: apt-get would download the packages above; install what the client depends" >&2
  echo "client-package: on first (scripts/install-deps.sh), or add the missing package there" >&2
  exit 1
fi
installed=1
if ! apt-get install -y -o DPkg::Lock::Timeout=600 "$deb" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "client-package: apt-get could not install the package" >&2
  exit 1
fi
echo "client-package: installed $(dpkg-query -W -f='${Package} ${Version}' hollowmere)"

# The installed program, signed in to a test-mode server through its test session, draws
# its workspace and saves a picture of it; the namespace has only its own loopback.
mkdir -p "$work/home" "$work/data" "$work/shots"
chmod 700 "$work/home"
export WORK="$work" SERVER="$server"
if ! timeout 300 unshare --net -- bash -c '
  set -euo pipefail
  ip link set lo up
  "$SERVER" --test-mode --port 8787 --data-dir "$WORK/data" --media-worker off >"$WORK/server.log" 2>&1 &
  server_pid=$!
  trap "kill $server_pid 2>/dev/null || true; wait $server_pid 2>/dev/null || true" EXIT
  until grep -q " Listening on " "$WORK/server.log"; do
    kill -0 "$server_pid" 2>/dev/null || { cat "$WORK/server.log" >&2; exit 1; }
    sleep 0.2
  done
  env -i PATH=/usr/bin:/bin HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/home" \
    QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software HOLLOWMERE_TEST_MODE=true \
    HOLLOWMERE_READY_SCREENSHOT="$WORK/shots/workspace.png" /usr/bin/hollowmere
' >"$work/run.log" 2>&1; then
  cat "$work/run.log" >&2
  echo "client-package: the installed hollowmere did not reach its workspace" >&2
  exit 1
fi
grep "Workspace ready" "$work/run.log"
[ -s "$work/shots/workspace.png" ] || { echo "client-package: no picture of the workspace" >&2; exit 1; }
if [ -n "${HOLLOWMERE_PACKAGE_SHOTS:-}" ]; then cp "$work/shots/workspace.png" "$HOLLOWMERE_PACKAGE_SHOTS"; fi
echo "client-package: the installed client reached its workspace"
