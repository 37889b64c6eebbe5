#!/usr/bin/env bash
# The merge job after an array of tools/slurm/orvisk-array.sh: joins
# OUTDIR/part-*.csv into OUTDIR/all.csv in input order (each part's run record
# says where its rows belong) and the failure lists into OUTDIR/failures.txt.
#
#   sbatch --dependency=afterany:ARRAYJOB tools/slurm/orvisk-merge.sh OUTDIR
#
# afterany: the merge runs even when some files failed (their tasks exit 1).
#SBATCH --job-name=orvisk-merge
#SBATCH --cpus-per-task=1
set -euo pipefail
if [ $# -ne 1 ]; then
    echo "Usage: sbatch --dependency=afterany:ARRAYJOB $0 OUTDIR" >&2
    exit 2
fi
out=$1
shopt -s nullglob
parts=("$out"/part-*.csv)
if [ ${#parts[@]} -eq 0 ]; then
    echo "orvisk-merge: no part-*.csv in $out" >&2
    exit 1
fi
"${ORVISK_BATCH:-orvisk-batch}" --merge -o "$out/all.csv" "${parts[@]}"
failures=("$out"/failures-*.txt)
if [ ${#failures[@]} -gt 0 ]; then cat -- "${failures[@]}"; fi >"$out/failures.txt"
if [ -s "$out/failures.txt" ]; then
    echo "orvisk-merge: $(wc -l <"$out/failures.txt") data files failed; see $out/failures.txt" >&2
fi
