#!/usr/bin/env bash
# The cost of --html over an archive: FILES generated images of 512 x 512
# samples with the generator's four templates, analysed and matched by
# orvisk-batch three times each without and with --html (alternating); prints
# the best time of each and the report's share of the run with it. With
# COPIES, each generated image is linked that many times into the archive (a
# large run without generating every file), and ROUNDS sets the runs each way.
# Run it alone on the machine (tools take the CPU lock: flock /tmp/orvisk-cpu.lock).
#
#   bench/html_report_bench.sh [BUILD_DIR] [FILES] [COPIES] [ROUNDS]
#   bench/html_report_bench.sh build 40 250 1     # 10,000 files, one run each way
set -euo pipefail
build=${1:-build}
files=${2:-200}
copies=${3:-1}
rounds=${4:-3}
batch=$build/cli/orvisk-batch
make_sample=$build/cli/orvisk-make-sample
work=$(mktemp -d /tmp/orvisk-html-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/archive"
seed=0
made=0
while [ "$made" -lt "$files" ]; do
    seed=$((seed + 1))
    "$make_sample" --seed "$seed" --size 512 "$work/s" >/dev/null 2>&1 || continue
    made=$((made + 1))
    mv "$work/s/sample.grd" "$(printf '%s/archive/image%05d.grd' "$work" "$made")"
    for ((copy = 2; copy <= copies; copy++)); do
        ln "$(printf '%s/archive/image%05d.grd' "$work" "$made")" "$(printf '%s/archive/image%05d-%03d.grd' "$work" "$made" "$copy")"
    done
    [ "$made" -eq 1 ] && mv "$work/s" "$work/templates"
    rm -rf "$work/s"
done
t=$work/templates
templates=(-t "$t/round.kvla" -t "$t/dumbbell.kvla" -t "$t/rod.grd" -t "$t/ring.kvla")

# "wall cpu" seconds of one run (cpu: user + system, all threads).
seconds() {
    /usr/bin/time -f '%e %U %S' -o "$work/time" "$batch" "$@" 2>/dev/null || true
    awk '{ print $1, $2 + $3 }' "$work/time"
}
best() { printf '%s\n' "$@" | sort -g | head -n 1; }
wall_plain=()
cpu_plain=()
wall_html=()
cpu_html=()
for ((round = 1; round <= rounds; round++)); do
    rm -rf "$work/report"
    read -r w c < <(seconds "${templates[@]}" -o "$work/plain.csv" "$work/archive")
    wall_plain+=("$w")
    cpu_plain+=("$c")
    read -r w c < <(seconds "${templates[@]}" -o "$work/html.csv" --html "$work/report" "$work/archive")
    wall_html+=("$w")
    cpu_html+=("$c")
done
cmp -s "$work/plain.csv" "$work/html.csv" || { echo "html_report_bench: the reports differ" >&2; exit 1; }
share() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", 100 * (b - a) / b }'; }
wp=$(best "${wall_plain[@]}")
wh=$(best "${wall_html[@]}")
cp=$(best "${cpu_plain[@]}")
ch=$(best "${cpu_html[@]}")
printf '%d files of 512 x 512, %d objects, %d processors; report folder %s\n' "$((files * copies))" \
    "$(($(wc -l <"$work/plain.csv") - 1))" "$(nproc)" "$(du -sh "$work/report" | cut -f1)"
printf '                wall      cpu\n'
printf 'without --html: %6.2f s %6.2f s\n' "$wp" "$cp"
printf 'with --html:    %6.2f s %6.2f s\n' "$wh" "$ch"
printf 'report share:   %5s %% %6s %%\n' "$(share "$wp" "$wh")" "$(share "$cp" "$ch")"
