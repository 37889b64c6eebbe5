#!/usr/bin/env bash
# One task of a Slurm job array over an archive: task K of N analyses every
# N-th data file from the K-th (orvisk-batch --shard K/N) and writes
# OUTDIR/part-K.csv with its run record and OUTDIR/failures-K.txt.
#
#   sbatch --array=0-15 tools/slurm/orvisk-array.sh OUTDIR [orvisk-batch options] DATA...
#
# Each task runs as many files at a time as it has CPUs (--cpus-per-task).
# Set ORVISK_BATCH to the program when it is not on PATH. Then run
# tools/slurm/orvisk-merge.sh OUTDIR (tools/slurm/submit.sh does both).
#SBATCH --job-name=orvisk
#SBATCH --cpus-per-task=1
set -euo pipefail
if [ $# -lt 2 ]; then
    echo "Usage: sbatch --array=0-(N-1) $0 OUTDIR [orvisk-batch options] DATA..." >&2
    exit 2
fi
out=$1
shift
task=${SLURM_ARRAY_TASK_ID:?run this script as a Slurm job array (sbatch --array)}
first=${SLURM_ARRAY_TASK_MIN:-0}
count=${SLURM_ARRAY_TASK_COUNT:?run this script as a Slurm job array (sbatch --array)}
shard=$((task - first))
mkdir -p "$out"
exec "${ORVISK_BATCH:-orvisk-batch}" -j "${SLURM_CPUS_PER_TASK:-1}" --shard "$shard/$count" \
    -o "$out/part-$shard.csv" --failures "$out/failures-$shard.txt" "$@"
