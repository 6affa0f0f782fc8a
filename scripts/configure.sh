#!/usr/bin/env bash
# Configures a build folder the way the test command builds it, so the launch
# script and the test command share one tree and every object in it:
#   bash scripts/configure.sh BUILD [cmake options]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: configure.sh BUILD [cmake options]}
shift
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
