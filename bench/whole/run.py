#!/usr/bin/python3
"""Whole-process benchmark: orvisk-batch (segmentation only) against a small
OpenCV program doing the same steps, on synthetic DSBB grids.

Usage: run.py ORVISK_BATCH [--sizes 2048,4096,3000,4097] [--runs 5] [--work DIR]
              [--match-sizes 512] [--templates 5]

Installs libopencv-dev when it is missing (the yardstick only), builds
cv_segment.cpp, writes one grid per size, then runs the two programs as whole
processes in alternating pairs. Prints per size the median wall time of each,
their ratio, the median CPU time (user + system, from wait4: on a shared,
loaded machine the steadier figure), the peak resident set size (ru_maxrss)
and the number of kept objects of each side. Then the matching runs: orvisk-batch
with --templates 40 x 40 templates against cv_segment --match (the same
segmentation, then every kept object against every template at 36 angles and
65 offsets), both on every core. Run it under the build lock so no compile
shares the cores: flock /tmp/orvisk-cpu.lock bench/whole/run.py build/cli/orvisk-batch
"""
import argparse
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def ensure_opencv():
    if subprocess.run(["pkg-config", "--exists", "opencv4"]).returncode == 0:
        return
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update"], check=True, env=env, stdout=subprocess.DEVNULL)
    subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", "libopencv-dev"], check=True, env=env,
                   stdout=subprocess.DEVNULL)


def build_yardstick(work):
    exe = os.path.join(work, "cv_segment")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "opencv4"], check=True, capture_output=True,
                           text=True).stdout.split()
    subprocess.run(["g++", "-O2", "-march=native", "-std=c++17", os.path.join(HERE, "cv_segment.cpp"), "-o", exe] + flags,
                   check=True)
    return exe


def timed_run(argv):
    """Wall seconds, peak RSS in MB, standard output and CPU seconds of one whole process."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit("%s failed with %d" % (" ".join(argv), proc.returncode))
    return wall, usage.ru_maxrss / 1024.0, out.decode(), usage.ru_utime + usage.ru_stime


def write_template(path, t, side=40):
    """Template t of the matching yardstick as a DSBB grid at the images' 4 nm a sample."""
    import numpy as np
    half = side // 2
    y, x = np.mgrid[0:side, 0:side].astype(np.float64)
    dx, dy = x - half + 0.5, y - half + 0.5
    r = 6.0 + t
    z = (4.0 * np.exp(-(dx * dx + dy * dy * (1.0 + 0.3 * t)) / (2 * r * r))).astype(np.float32).astype(np.float64)
    extent = 4.0 * (side - 1)
    with open(path, "wb") as f:
        f.write(b"DSBB" + struct.pack("<hh4d", side, side, 0.0, extent, 0.0, extent))
        f.write(struct.pack("<2d", float(z.min()), float(z.max())))
        f.write(z.astype("<f8").tobytes())


def our_object_count(batch, grid, work):
    """Kept objects: the distinct non-negative labels of the saved label plane."""
    import numpy
    labels = os.path.join(work, "labels.grd")
    subprocess.run([batch, "--save-plane", "thresholded_components=" + labels, grid], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(labels, "rb") as f:
        f.seek(56)
        values = numpy.frombuffer(f.read(), dtype="<f8")
    os.remove(labels)
    return len(numpy.unique(values[values >= 0]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("batch")
    parser.add_argument("--sizes", default="2048,4096,3000,4097")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--match-sizes", default="512", help="images of the matching runs ('' for none)")
    parser.add_argument("--templates", type=int, default=5)
    parser.add_argument("--no-count", action="store_true", help="leave our object count out (it saves a plane)")
    parser.add_argument("--work")
    args = parser.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="orvisk-whole-")
    os.makedirs(work, exist_ok=True)
    ensure_opencv()
    yardstick = os.path.join(work, "cv_segment")
    if not os.path.exists(yardstick) or os.path.getmtime(yardstick) < os.path.getmtime(
            os.path.join(HERE, "cv_segment.cpp")):
        yardstick = build_yardstick(work)
    print("| image | orvisk-batch | OpenCV program | ratio | CPU ours / theirs | peak RSS ours / theirs | RSS ratio "
          "| objects ours / theirs |")
    print("|---|---|---|---|---|---|---|---|")
    for side in (int(s) for s in args.sizes.split(",")):
        grid = os.path.join(work, "grid%d.grd" % side)
        if not os.path.exists(grid):
            subprocess.run([sys.executable, os.path.join(HERE, "make_grid.py"), str(side), grid], check=True)
        ours, theirs = [], []
        cv_count = ""
        for _ in range(args.runs):
            ours.append(timed_run([args.batch, grid]))
            theirs.append(timed_run([yardstick, grid]))
            cv_count = theirs[-1][2].strip()
        ours_t = statistics.median(r[0] for r in ours)
        theirs_t = statistics.median(r[0] for r in theirs)
        ours_m = max(r[1] for r in ours)
        theirs_m = max(r[1] for r in theirs)
        ours_c = statistics.median(r[3] for r in ours)
        theirs_c = statistics.median(r[3] for r in theirs)
        print("| %d² | %.3f s | %.3f s | %.2f× | %.3f / %.3f s | %.0f MB / %.0f MB | %.2f | %d / %s |"
              % (side, ours_t, theirs_t, ours_t / theirs_t, ours_c, theirs_c, ours_m, theirs_m, ours_m / theirs_m,
                 0 if args.no_count else our_object_count(args.batch, grid, work), cv_count), flush=True)
    match(args, work, yardstick)


def match(args, work, yardstick):
    """Matching runs: orvisk-batch with the templates against cv_segment --match, both on every core."""
    templates = []
    for t in range(args.templates):
        path = os.path.join(work, "template%d.grd" % t)
        write_template(path, t)
        templates += ["-t", path]
    print()
    print("| matching, %d templates | orvisk-batch | OpenCV program | ratio | CPU ours / theirs "
          "| peak RSS ours / theirs |" % args.templates)
    print("|---|---|---|---|---|---|")
    for side in (int(s) for s in args.match_sizes.split(",") if s):
        grid = os.path.join(work, "grid%d.grd" % side)
        if not os.path.exists(grid):
            subprocess.run([sys.executable, os.path.join(HERE, "make_grid.py"), str(side), grid], check=True)
        report = os.path.join(work, "report.csv")
        ours, theirs = [], []
        for _ in range(args.runs):
            ours.append(timed_run([args.batch] + templates + ["-o", report, grid]))
            theirs.append(timed_run([yardstick, "--match", str(args.templates), grid]))
        ours_t = statistics.median(r[0] for r in ours)
        theirs_t = statistics.median(r[0] for r in theirs)
        print("| %d² | %.3f s | %.3f s | %.2f× | %.3f / %.3f s | %.0f MB / %.0f MB |"
              % (side, ours_t, theirs_t, ours_t / theirs_t, statistics.median(r[3] for r in ours),
                 statistics.median(r[3] for r in theirs), max(r[1] for r in ours), max(r[1] for r in theirs)),
              flush=True)


if __name__ == "__main__":
    main()
