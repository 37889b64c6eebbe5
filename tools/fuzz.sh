#!/usr/bin/env bash
# Fuzzes every reader family for SECONDS each (default 60), one after the
# other under the shared CPU lock, then minimises each family's corpus into
# fuzz/formats/corpus/<family>/ (kept in the repository). Prints one line per
# family: executions, executions per second, coverage, and the crashers found
# (saved under build-fuzz/artifacts/<family>/; make each a regression input in
# tests/data/fuzz-regressions/).
#
#   tools/fuzz.sh [SECONDS] [FAMILY...]
#
# FUZZ_RUNS=N stops each family after N executions instead (SECONDS is then
# only the cap): FUZZ_RUNS=10000000 tools/fuzz.sh 14400 is the full run.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
shift || true
families=${*:-$(cat fuzz/formats/families.txt)}
# Every heavy step takes the shared CPU lock, unless the caller holds it.
locked() { if [ -n "${ORVISK_LOCK_HELD:-}" ]; then "$@"; else flock /tmp/orvisk-cpu.lock "$@"; fi; }

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DORVISK_FUZZ=ON -DORVISK_BENCH=OFF -DORVISK_MANPAGES=OFF \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null || exit 1
locked cmake --build build-fuzz -j2 --target $(for f in $families; do printf 'fuzz_%s ' "$f"; done) \
    >/dev/null || exit 1

export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
# A short quarantine and short allocation stacks: the readers free everything
# per input, so this only buys speed (a third more for MagickCore).
# Temporary files (the readers that open a path) in memory, not on disk.
[ -n "${TMPDIR:-}" ] || { [ -w /dev/shm ] && export TMPDIR=/dev/shm; }
export ASAN_OPTIONS="quarantine_size_mb=16:malloc_context_size=4${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
status=0
for f in $families; do
    work=build-fuzz/corpus/$f
    kept=fuzz/formats/corpus/$f
    mkdir -p "$work" "$kept" "build-fuzz/artifacts/$f"
    log=build-fuzz/fuzz-$f.log
    extra=()
    started=$SECONDS
    [ -z "${FUZZ_RUNS:-}" ] || extra+=(-runs="$FUZZ_RUNS")
    # MagickCore's decoders cost time in proportion to the image: small inputs
    # keep the raster family at thousands of executions a second. The time
    # limit per input is generous: a fuzzer sharing the CPU with a build runs
    # many times slower, and the hostile-input tests hold every reader to 10 s.
    [ "$f" != raster ] || extra+=(-max_len=1024)
    # The load target starts from every family's seeds: it takes any file.
    seeds=("fuzz/formats/seeds/$f")
    [ "$f" != load ] || seeds=(fuzz/formats/seeds/*/)
    locked build-fuzz/fuzz/formats/fuzz_$f "$work" "$kept" "${seeds[@]}" "${extra[@]}" \
        -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=120 -close_fd_mask=3 \
        -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$f/" >"$log" 2>&1
    # The smallest set of inputs that keeps the coverage of all of them.
    fresh=$(mktemp -d)
    locked build-fuzz/fuzz/formats/fuzz_$f -merge=1 -close_fd_mask=3 "$fresh" "$kept" "$work" \
        >>"$log" 2>&1
    rm -rf "$kept" && mv "$fresh" "$kept" && chmod 755 "$kept"
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | head -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | head -n 1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
    # Slow units are reported, not failures (a fuzzer sharing the CPU is slow).
    crashes=$(find "build-fuzz/artifacts/$f" -type f ! -name 'slow-unit-*' | wc -l)
    [ "$crashes" -eq 0 ] || status=1
    printf '%-10s %12s runs %6d s %8s exec/s  %-10s corpus %4d files  crashers %d\n' "$f" "${runs:-?}" \
        $((SECONDS - started)) "${rate:-?}" "$cov" "$(find "$kept" -type f | wc -l)" "$crashes"
done
exit $status
