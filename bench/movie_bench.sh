#!/bin/sh
# Movie throughput and memory: a generated movie of FRAMES frames (default
# 1000) of 256 x 256 samples analysed by orvisk-batch with tracking, without
# and with drift (levelled as by default and by a plane through every sample),
# and its first 10 frames, each timed whole by /usr/bin/time.
#   bench/movie_bench.sh BUILD_DIR [FRAMES]
set -eu
build=${1:?usage: bench/movie_bench.sh BUILD_DIR [FRAMES]}
frames=${2:-1000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/cli/orvisk-make-sample" --movie "$frames" "$work/m" >/dev/null
settings="--threshold-mode nm --height-threshold 2.5 --track-max-step 8 --track-gap 5"
run() {
    label=$1
    shift
    /usr/bin/time -f "%e %M" -o "$work/time" "$build/cli/orvisk-batch" $settings "$@" "$work/m/movie.asd"
    read -r seconds kbytes <"$work/time"
    printf '%-28s %7.2f s  %8.1f frames/s  %7.1f MB peak\n' "$label" "$seconds" \
        "$(echo "$count / $seconds" | bc -l)" "$(echo "$kbytes / 1024" | bc -l)"
}
count=$frames
run "tracking" --objects "$work/o.csv" --track "$work/t.csv" --tracks "$work/k.csv"
run "drift + tracking" --drift --objects "$work/o.csv" --track "$work/t.csv" --tracks "$work/k.csv"
run "the same, --level plane" --level plane --drift --objects "$work/o.csv" --track "$work/t.csv" \
    --tracks "$work/k.csv"
count=10
run "drift + tracking, 10 frames" --frames 1:10 --drift --objects "$work/o.csv" --track "$work/t.csv"
