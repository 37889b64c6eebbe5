#!/usr/bin/env bash
# A real single-node Slurm cluster for the test of tools/slurm/: starts munged,
# slurmctld and slurmd of its own (private key, socket, ports and state in a
# scratch folder), submits the job array and the merge job over a folder of
# generated files with a corrupt one among them, and checks that the merged
# report equals a one-machine run with two jobs byte for byte. Every daemon it
# started is stopped by its pid on every way out.
#
#   tools/test-slurm.sh ORVISK_BATCH ORVISK_MAKE_SAMPLE
#
# Needs root and Debian's slurm-wlm and munge; exits 77 (skipped) without them.
set -uo pipefail
if [ $# -ne 2 ]; then
    echo "Usage: $0 ORVISK_BATCH ORVISK_MAKE_SAMPLE" >&2
    exit 2
fi
batch=$(realpath "$1")
make_sample=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" -ne 0 ] || ! command -v slurmctld >/dev/null || ! command -v munged >/dev/null; then
    echo "test-slurm: skipped (needs root, slurm-wlm and munge)"
    exit 77
fi

scratch=$(mktemp -d /tmp/orvisk-slurm-XXXXXX)
chmod 711 "$scratch"  # munged wants its socket folder searchable
stop_daemons() {
    for pidfile in "$scratch/slurmd.pid" "$scratch/slurmctld.pid" "$scratch/munged.pid"; do
        [ -s "$pidfile" ] || continue
        pid=$(cat "$pidfile")
        kill "$pid" 2>/dev/null
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null
    done
    rm -rf "$scratch"
}
trap stop_daemons EXIT
fail() {
    echo "test-slurm: $*" >&2
    for log in "$scratch"/*.log; do echo "== $log" >&2; tail -n 20 "$log" >&2; done
    exit 1
}

# munge with a key, socket and pid file of its own.
dd if=/dev/urandom of="$scratch/munge.key" bs=1024 count=1 status=none
chmod 400 "$scratch/munge.key"
/usr/sbin/munged --force --key-file="$scratch/munge.key" --socket="$scratch/munge.socket" \
    --pid-file="$scratch/munged.pid" --log-file="$scratch/munged.log" \
    --seed-file="$scratch/munged.seed" || fail "munged did not start"

host=$(hostname -s)
port=$((20000 + RANDOM % 20000))
mkdir -p "$scratch/state" "$scratch/spool"
cat >"$scratch/slurm.conf" <<CONF
ClusterName=orvisktest
SlurmctldHost=$host
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$scratch/munge.socket
MpiDefault=none
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool
SlurmctldPidFile=$scratch/slurmctld.pid
SlurmdPidFile=$scratch/slurmd.pid
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
SlurmctldLogFile=$scratch/slurmctld.log
SlurmdLogFile=$scratch/slurmd.log
NodeName=$host CPUs=$(nproc) RealMemory=1000 State=UNKNOWN
PartitionName=main Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF=$scratch/slurm.conf
/usr/sbin/slurmctld -f "$SLURM_CONF" || fail "slurmctld did not start"
/usr/sbin/slurmd -f "$SLURM_CONF" || fail "slurmd did not start"
for _ in $(seq 120); do
    sinfo -h -o %T 2>/dev/null | grep -q idle && break
    sleep 0.5
done
sinfo -h -o %T | grep -q idle || fail "the node did not become idle"

# Seven generated images and a truncated one.
archive=$scratch/archive
mkdir -p "$archive"
for seed in 1 2 3 4 5 6 8; do
    "$make_sample" --seed "$seed" "$scratch/seed$seed" >/dev/null || fail "orvisk-make-sample failed"
    cp "$scratch/seed$seed/sample.grd" "$archive/image$seed.grd"
done
head -c 3000 "$archive/image1.grd" >"$archive/image0-cut.grd"
options=(-t "$scratch/seed1/round.kvla" -t "$scratch/seed1/rod.grd" -t "$scratch/seed1/ring.kvla")

export ORVISK_BATCH=$batch
ids=$("$here/slurm/submit.sh" 3 "$scratch/out" "${options[@]}" "$archive") || fail "sbatch failed"
for _ in $(seq 600); do
    [ -z "$(squeue -h 2>/dev/null)" ] && break
    sleep 0.5
done
[ -z "$(squeue -h)" ] || fail "jobs $ids did not finish"

"$batch" -j 2 "${options[@]}" -o "$scratch/local.csv" "$archive" 2>/dev/null
[ -s "$scratch/out/all.csv" ] || fail "the merge job wrote no report"
cmp "$scratch/local.csv" "$scratch/out/all.csv" || fail "the merged report differs from the one-machine run"
[ "$(cat "$scratch/out/failures.txt")" = "$archive/image0-cut.grd" ] ||
    fail "failures.txt does not name the corrupt file alone"
echo "test-slurm: merged report of 3 array tasks equals the one-machine run ($(($(wc -l <"$scratch/local.csv") - 1)) rows)"
