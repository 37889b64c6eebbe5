#!/usr/bin/env bash
# Submits an archive to Slurm: a job array of N tasks and the merge job that
# waits for it. Prints the two job ids.
#
#   tools/slurm/submit.sh N OUTDIR [orvisk-batch options] DATA...
#
# Extra sbatch options (partition, account, time, CPUs per task) go in
# SBATCH_OPTIONS, e.g. SBATCH_OPTIONS="--partition=short --cpus-per-task=4".
set -euo pipefail
if [ $# -lt 3 ]; then
    echo "Usage: $0 N OUTDIR [orvisk-batch options] DATA..." >&2
    exit 2
fi
tasks=$1
out=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
# shellcheck disable=SC2086  # SBATCH_OPTIONS is a list of options
array=$(sbatch --parsable ${SBATCH_OPTIONS:-} --array="0-$((tasks - 1))" \
    --output="$out/slurm-%A_%a.out" "$here/orvisk-array.sh" "$out" "$@")
array=${array%%;*}
# shellcheck disable=SC2086
merge=$(sbatch --parsable ${SBATCH_OPTIONS:-} --dependency="afterany:$array" \
    --output="$out/slurm-merge-%j.out" "$here/orvisk-merge.sh" "$out")
echo "$array ${merge%%;*}"
