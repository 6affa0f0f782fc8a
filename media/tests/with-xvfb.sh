#!/usr/bin/env bash
# Runs a command under a private Xvfb, on a display number Xvfb picks itself
# (so parallel tests never collide), then stops that server by its PID.
# -noreset: by default Xvfb resets when its last client leaves, and a
# capture opening its connection at that moment is refused.
set -u
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x720x24 -wr -noreset -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; rm -f "$fifo"' EXIT
display=""
read -r -t 20 display <"$fifo" || true
if [ -z "$display" ]; then echo "with-xvfb: Xvfb did not start" >&2; exit 1; fi
DISPLAY=":$display" "$@"
