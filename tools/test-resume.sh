#!/bin/bash
# A run over many files killed with SIGKILL at random moments and resumed with
# --skip-existing must end with the combined report and object table of a
# clean run, byte for byte (and its per-file outputs), and no temporary file left.
#
#   tools/test-resume.sh ORVISK_BATCH ORVISK_MAKE_SAMPLE [FILES [ROUNDS]]
#
# Exits 0 when every round agrees, 1 otherwise; prints the random seed, so
# a failing round can be run again with RESUME_SEED=N.
set -u
batch=$1
make_sample=$2
files=${3:-200}
rounds=${4:-5}
seed=${RESUME_SEED:-$$}
RANDOM=$seed
echo "test-resume: $files files, $rounds rounds, seed $seed"

work=$(mktemp -d "${TMPDIR:-/tmp}/orvisk-resume.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

# A few small generated images under many names.
mkdir data
for s in 1 2 3; do
    timeout 60 "$make_sample" --seed "$s" "gen$s" >/dev/null || { echo "cannot make samples"; exit 1; }
done
for ((i = 0; i < files; ++i)); do
    cp "gen$((i % 3 + 1))/sample.grd" "data/f$(printf %04d "$i").grd"
done

options() {  # options OUT: the run's options with its outputs in OUT
    # An object table per file, so that a resumed run has files to pass over.
    echo -j 2 -t gen1/round.kvla -o "$1/all.csv" --objects "$1/{name}.csv" data
}

run() {  # run OUT [extra options]: the whole run into OUT
    local out=$1
    shift
    mkdir -p "$out"
    timeout 300 "$batch" "$@" $(options "$out") 2>"$out.err"
}

start=$(date +%s%N)
run clean || { echo "the clean run failed:"; cat clean.err; exit 1; }
clean_ms=$((($(date +%s%N) - start) / 1000000))
[ "$(wc -l <clean/all.csv)" -gt "$files" ] || { echo "the clean run found too few rows"; exit 1; }
echo "clean run: $clean_ms ms"

failed=0
for ((round = 1; round <= rounds; ++round)); do
    rm -rf resumed resumed.err
    mkdir resumed
    # Some rounds resume over the outputs of an earlier run, as a rerun does.
    if ((round % 2 == 0)); then cp clean/all.csv resumed/; fi
    delay=$((RANDOM % (clean_ms + 1)))
    "$batch" --skip-existing $(options resumed) 2>/dev/null &
    pid=$!
    sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    parts=$(find resumed -name '*.part' | wc -l)
    if ! run resumed --skip-existing; then
        echo "round $round (killed at $delay ms): the resumed run failed:"
        cat resumed.err
        failed=1
        continue
    fi
    left=$(find resumed -name '*.part' | wc -l)
    if cmp -s clean/all.csv resumed/all.csv && diff -rq -x '.*' -x '*.run.json' clean resumed >/dev/null && [ "$left" -eq 0 ]; then
        echo "round $round: killed at $delay ms ($parts temporary files left), resumed: same bytes"
    else
        echo "round $round (killed at $delay ms): the resumed outputs differ or $left temporary files stay"
        wc -l clean/all.csv resumed/all.csv
        failed=1
    fi
done
exit $failed
