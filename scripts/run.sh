#!/usr/bin/env bash
# Starts what `make run` built: Tarnwick on the current X display, or under a
# virtual X server when there is none.
set -euo pipefail
build=${1:-build-run}
app="$build/app/Tarnwick"
if [ ! -x "$app" ]; then
  echo "run: $app was not built" >&2
  exit 1
fi

if [ -n "${DISPLAY:-}" ] && xset q >/dev/null 2>&1; then
  echo "run: starting Tarnwick on display $DISPLAY"
  exec "$app" "${@:2}"
fi

if ! command -v Xvfb >/dev/null 2>&1; then
  echo "run: there is no X display and Xvfb is not installed" >&2
  exit 1
fi

# Xvfb picks a free display number itself and writes it to the pipe once it
# accepts connections.
fifo=$(mktemp -u)
mkfifo "$fifo"
exec 3<>"$fifo"
rm -f "$fifo"
# Its own session, so that Ctrl-C reaches Tarnwick (which then shuts down in
# order) but not the display it still draws on.
setsid Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true' EXIT
if ! read -r -t 20 number <&3; then
  echo "run: the virtual display did not start" >&2
  exit 1
fi
exec 3<&-
export DISPLAY=":$number"
echo "run: no X display found; starting Tarnwick under a virtual display (Xvfb $DISPLAY)."
echo "run: the log is ${XDG_DATA_HOME:-$HOME/.local/share}/app.tarnwick.Tarnwick/tarnwick.log; press Ctrl-C to quit."
"$app" "${@:2}" &
app_pid=$!
trap 'kill -TERM "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; kill "$xvfb" 2>/dev/null || true' EXIT INT TERM
wait "$app_pid"
