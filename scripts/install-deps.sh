#!/usr/bin/env bash
# Installs every Debian package Hollowmere needs to build, test and run.
# Idempotent: packages already present are left alone. Must run as root.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git ca-certificates clang-format
  # server
  libboost1.74-dev libsqlite3-dev sqlite3 nlohmann-json3-dev libsodium-dev libssl-dev libcurl4-openssl-dev libarchive-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev curl openssl
  # a session bus for the desktop notification test
  dbus
  # desktop client
  qt6-base-dev qt6-websockets-dev qcoro-qt6-dev qtkeychain-qt6-dev libgl-dev
  qt6-declarative-dev qt6-declarative-dev-tools qml6-module-qtquick qml6-module-qtquick-controls
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtqml-workerscript
  qml6-module-qtquick-templates qml6-module-qtquick-dialogs qml6-module-qtqml fonts-dejavu-core
  libqt6svg6
  # media
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-nice gstreamer1.0-pulseaudio gstreamer1.0-alsa gstreamer1.0-x gstreamer1.0-tools
  gstreamer1.0-libav glib-networking
  libnice-dev libx11-dev libxext-dev xvfb xauth coturn ffmpeg
  # a window for the call window's screen picker to list in its test
  x11-utils
  # speech (the media worker's transcription; espeak-ng speaks for its test)
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us espeak-ng
  # the deployment rehearsal: network namespaces, NAT and filtering, a reverse proxy
  iproute2 nftables nginx
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}" >&2
  echo "install-deps: run this script as root to install them" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
