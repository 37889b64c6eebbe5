#!/usr/bin/env bash
# Takes the picture docs/orvisk-screenshot.png: runs orvisk on the bundled
# sample data under a private Xvfb, loads the sample templates, numbers the
# objects, runs a matching (the report goes to a temporary directory), points
# the mouse at an object for the cursor read-out and saves the whole screen.
# Every window stays where the program puts it.
#
# Usage: tools/screenshot-orvisk.sh [BUILD_DIR] [OUTPUT.png]
#   BUILD_DIR   a configured build tree (default: build); orvisk is built there
#   OUTPUT.png  where to put the picture (default: docs/orvisk-screenshot.png)
# Needs Xvfb, xwd and ImageMagick's convert (tools/install-deps.sh).
# Without sample/sample.grd the data is made with orvisk-make-sample.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
output=${2:-docs/orvisk-screenshot.png}
case $build in /*) ;; *) build=$root/$build ;; esac
case $output in /*) ;; *) output=$root/$output ;; esac

cmake --build "$build" --target orvisk >/dev/null

work=$(mktemp -d)
xvfb_pid=
orvisk_pid=
cleanup() {
    [ -n "$orvisk_pid" ] && kill "$orvisk_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

sample=$root/sample
if [ ! -f "$sample/sample.grd" ]; then
    cmake --build "$build" --target orvisk-make-sample >/dev/null
    sample=$work/sample
    mkdir -p "$sample"
    "$build/cli/orvisk-make-sample" "$sample" >/dev/null
fi

# The program sources its scripts from its own directory: run a copy beside
# the widget script and a control script that drives the real one.
cp "$build/app/orvisk" "$root/scripts/vell_widgets.tcl" "$work/"
templates=()
for t in "$sample"/*.kvla "$sample"/rod.grd; do
    [ -f "$t" ] && templates+=("$t")
done
{
    printf 'source {%s}\n' "$root/scripts/orvisk.tcl"
    printf 'set screenshot_templates [list'
    printf ' {%s}' "${templates[@]}"
    printf ']\n'
    printf 'set screenshot_dir {%s}\n' "$work"
    cat <<'EOF'
proc ::orvisk::choose_save_file {title types extension initial} {
    return [file join $::screenshot_dir report.csv]
}
proc screenshot_run {} {
    foreach path $::screenshot_templates {
        set ::template_filename $path
    }
    set ::show_labels 1
    # The ring shows best in the preview window.
    set ::template_preview ring.kvla
    ::orvisk::save_report
    # Let the windows redraw before the picture is taken.
    after 1500 {close [open [file join $::screenshot_dir matched] w]}
}
proc screenshot_quit_when_taken {} {
    if {[file exists [file join $::screenshot_dir taken]]} {
        set ::quit 1
    } else {
        after 50 screenshot_quit_when_taken
    }
}
after 1000 screenshot_run
screenshot_quit_when_taken
after 120000 {set quit 1}
EOF
} >"$work/orvisk.tcl"

dispfile=$work/display
Xvfb -displayfd 3 -screen 0 1180x680x24 -nolisten tcp 3>"$dispfile" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$dispfile" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$dispfile")"

(cd "$work" && exec ./orvisk "$sample/sample.grd") >"$work/stdout" 2>"$work/stderr" &
orvisk_pid=$!
for _ in $(seq 1200); do
    [ -f "$work/matched" ] && break
    kill -0 "$orvisk_pid" 2>/dev/null || { cat "$work/stderr" >&2; exit 1; }
    sleep 0.1
done
[ -f "$work/matched" ] || { echo "orvisk did not finish the matching run" >&2; exit 1; }
# The cursor read-out of a sample in the Flattened window.
xdotool mousemove --sync --window "$(xdotool search --name '^Flattened$')" 120 90
sleep 0.5

mkdir -p "$(dirname "$output")"
xwd -root -silent | /usr/bin/convert xwd:- "png:$output"
touch "$work/taken"
wait "$orvisk_pid" || true
orvisk_pid=
echo "wrote $output"
