#!/usr/bin/env bash
# Sets up, builds and shows Orvisk at work on the bundled sample (sample/).
#
# With an X display the interactive program opens on the sample image (when it
# has been built); without one, orvisk-batch analyses the sample with its four
# templates and writes the report, the three window views and the report to
# open in a browser (out/html/index.html) into out/.
# Safe to run again: it rebuilds what changed and overwrites out/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target orvisk-batch

sample=$root/sample
templates=("$sample/round.kvla" "$sample/dumbbell.kvla" "$sample/rod.grd" "$sample/ring.kvla")

have_display() {
    [ -n "${DISPLAY:-}" ] && command -v xdpyinfo >/dev/null && xdpyinfo >/dev/null 2>&1
}

# The interactive program finds its two Tcl scripts by relative path, so it
# starts from the folder that holds them.
run_interactive() {
    local app=$root/build/app/orvisk dir targets
    targets=$(cmake --build build --target help 2>/dev/null || true)
    if grep -qE '^\.\.\. orvisk$' <<<"$targets"; then
        cmake --build build -j2 --target orvisk || return 1
    fi
    [ -x "$app" ] || return 1
    for dir in "$(dirname "$app")" "$root/scripts"; do
        if [ -f "$dir/vell_widgets.tcl" ] && [ -f "$dir/orvisk.tcl" ]; then
            echo "Starting the interactive program on $sample/sample.grd"
            echo "(load the templates from $sample through the control window)"
            cd "$dir"
            exec "$app" "$sample/sample.grd"
        fi
    done
    return 1
}

run_batch() {
    local out=$root/out args=()
    mkdir -p "$out"
    for t in "${templates[@]}"; do args+=(--template "$t"); done
    build/cli/orvisk-batch "${args[@]}" --report "$out/report.csv" \
        --png "data=$out/data.png" --png "flattened=$out/flattened.png" \
        --png "bestfit=$out/bestfit.png" --html "$out/html" "$sample/sample.grd"
    local objects
    objects=$(($(wc -l <"$out/report.csv") - 1))
    echo "Analysed $sample/sample.grd: $objects objects matched against ${#templates[@]} templates."
    echo "Best template per object:"
    awk -F, 'NR > 1 { n[$5]++ } END { for (t in n) printf "  %-14s %d\n", t, n[t] }' "$out/report.csv" | sort
    echo "Report:         $out/report.csv"
    echo "Data window:    $out/data.png"
    echo "Flattened:      $out/flattened.png"
    echo "Best fit:       $out/bestfit.png"
    echo "HTML report:    $out/html/index.html (open it in a browser)"
}

if have_display && run_interactive; then
    exit 0
fi
run_batch
