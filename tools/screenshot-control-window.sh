#!/usr/bin/env bash
# Shows the control window (both scripts, every setting at its default) on a private Xvfb server
# and saves a picture of it.
#   tools/screenshot-control-window.sh [BUILD_DIR] [OUTPUT_PNG] [TCL]
# BUILD_DIR defaults to build (the target control_window_demo is built there first);
# OUTPUT_PNG defaults to docs/control-window.png; TCL is evaluated once the window is up, e.g.
#   tools/screenshot-control-window.sh build /tmp/run.png \
#       'track_progress; set comp_count 12; set comp_id 5; set temp_count 3; set temp_id 2'

set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
output=${2:-docs/control-window.png}
script=${3:-}

cmake --build "$build" --target control_window_demo >/dev/null
demo=$build/tests/tclvar/control_window_demo

work=$(mktemp -d)
xvfb_pid=
demo_pid=
cleanup() {
    [ -n "$demo_pid" ] && kill "$demo_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"

"$demo" "$root/scripts" 30 "$script" >"$work/window" &
demo_pid=$!
for _ in $(seq 100); do [ -s "$work/window" ] && break; sleep 0.1; done
sleep 0.5
# The demo prints the id of the main window; its parent, the toplevel wrapper, holds the menu bar.
inner=$(head -n 1 "$work/window")
window=$(xwininfo -children -id "$inner" | awk '/Parent window id/ {print $4}')

mkdir -p "$(dirname "$output")"
xwd -id "$window" -silent | /usr/bin/convert xwd:- "$output"
echo "wrote $output"
