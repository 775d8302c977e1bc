#!/usr/bin/env bash
# What a screen reader gets: starts the window under Xvfb on a private session bus with the accessibility
# bus on it, and reads its tree over AT-SPI (tests/window/atspi_tree.py). Skipped (77) where the tools are
# missing. Run from the repository root, where Images_Icons/ is.
set -euo pipefail
program=$1
for tool in Xvfb dbus-run-session /usr/libexec/at-spi-bus-launcher; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
done
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { echo "skipped: no python3-pyatspi"; exit 77; }

scratch=$(mktemp -d)
# Xvfb picks a free display itself and names it once it takes connections, so that tests running at once
# never meet on one.
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$scratch/display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; rm -rf "$scratch"' EXIT
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
display=:$(head -n 1 "$scratch/display")
export XDG_RUNTIME_DIR=$scratch DISPLAY=$display QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
# Inside its own session bus: the accessibility bus, the window, and the reader.
dbus-run-session -- bash -c '
  /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
  sleep 1
  "$0" 2>"$1/stderr" &
  window=$!
  status=0
  /usr/bin/python3 "$2" || status=$?
  kill "$window"
  exit "$status"' "$program" "$scratch" "$(dirname "$0")/atspi_tree.py" 2> >(grep -v "fd limit" >&2)
