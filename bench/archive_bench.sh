#!/usr/bin/env bash
# orvisk-batch over an archive: 50 generated images of 512 x 512 samples with
# the generator's four templates, once with -j 1 and once with -j 2; checks the
# two reports are the same bytes and prints both times and their ratio.
# Run it alone on the machine (tools take the CPU lock: flock /tmp/orvisk-cpu.lock).
#
#   bench/archive_bench.sh [BUILD_DIR] [FILES]
set -euo pipefail
build=${1:-build}
files=${2:-50}
batch=$build/cli/orvisk-batch
make_sample=$build/cli/orvisk-make-sample
work=$(mktemp -d /tmp/orvisk-archive-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/archive"
seed=0
made=0
while [ "$made" -lt "$files" ]; do
    seed=$((seed + 1))
    "$make_sample" --seed "$seed" --size 512 "$work/s" >/dev/null 2>&1 || continue
    made=$((made + 1))
    mv "$work/s/sample.grd" "$(printf '%s/archive/image%03d.grd' "$work" "$made")"
    [ "$made" -eq 1 ] && mv "$work/s" "$work/templates"
    rm -rf "$work/s"
done
t=$work/templates
templates=(-t "$t/round.kvla" -t "$t/dumbbell.kvla" -t "$t/rod.grd" -t "$t/ring.kvla")

seconds() {
    local start end
    start=$(date +%s.%N)
    "$batch" "$@" 2>/dev/null || true
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}
one=$(seconds -j 1 "${templates[@]}" -o "$work/j1.csv" "$work/archive")
two=$(seconds -j 2 "${templates[@]}" -o "$work/j2.csv" "$work/archive")
cmp -s "$work/j1.csv" "$work/j2.csv" || { echo "archive_bench: the reports differ" >&2; exit 1; }
printf '%d files of 512 x 512, %d report rows, %d processors\n' "$files" \
    "$(($(wc -l <"$work/j1.csv") - 1))" "$(nproc)"
printf -- '-j 1: %.2f s\n-j 2: %.2f s\nratio -j 2 / -j 1: %.2f\n' "$one" "$two" "$(awk -v a="$one" -v b="$two" 'BEGIN { print b / a }')"
