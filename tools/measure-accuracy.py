#!/usr/bin/python3
"""Measures how well the matching names shapes and angles on generated images.

For each seed, orvisk-make-sample draws a fresh image (objects of four shapes at random
positions and angles, scanner tilt, line offsets and noise) with its ground truth; orvisk-batch
matches it against the four templates, once plainly and once with --refine. Each reported object
is paired with the nearest true object. Printed: the share of objects whose best template is the
true shape, and the angle error of the shapes whose angle is defined (rods and dumbbells, which
look alike after half a turn, so errors are taken modulo 180 degrees), as a Markdown table.

Usage: tools/measure-accuracy.py [--build DIR] [--seeds N] [--first SEED]
"""
import argparse
import csv
import math
import os
import statistics
import subprocess
import sys
import tempfile

TEMPLATES = ["round.kvla", "dumbbell.kvla", "rod.grd", "ring.kvla"]
ORIENTED = {"rod", "dumbbell"}


def run_batch(batch, folder, report, extra):
    args = [batch]
    for t in TEMPLATES:
        args += ["-t", os.path.join(folder, t)]
    args += ["-o", report] + extra + [os.path.join(folder, "sample.grd")]
    subprocess.run(args, check=True, stderr=subprocess.DEVNULL)


def angle_error(reported, truth):
    d = (reported - truth) % 180.0
    return min(d, 180.0 - d)


def score(folder, report):
    with open(os.path.join(folder, "objects.csv")) as f:
        truth = [t for t in csv.DictReader(f) if t["Touches_border"] == "0"]
    with open(report) as f:
        rows = list(csv.DictReader(f))
    named, total, errors = 0, 0, []
    for r in rows:
        x, y = float(r["X"]), float(r["Y"])
        t = min(truth, key=lambda t: (float(t["X"]) - x) ** 2 + (float(t["Y"]) - y) ** 2)
        if math.hypot(float(t["X"]) - x, float(t["Y"]) - y) > 6.0:
            continue  # debris or a merged pair: no true object here
        total += 1
        shape = os.path.splitext(r["Best_template"])[0]
        if shape == t["Shape"]:
            named += 1
            if shape in ORIENTED:
                errors.append(angle_error(float(r["Best_angle"]), float(t["Angle"])))
    return named, total, errors


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--seeds", type=int, default=8)
    parser.add_argument("--first", type=int, default=101)
    options = parser.parse_args()
    make = os.path.join(options.build, "cli", "orvisk-make-sample")
    batch = os.path.join(options.build, "cli", "orvisk-batch")
    results = {"coarse": [0, 0, []], "refined": [0, 0, []]}
    seeds = []
    with tempfile.TemporaryDirectory() as scratch:
        seed = options.first
        while len(seeds) < options.seeds:
            folder = os.path.join(scratch, str(seed))
            made = subprocess.run([make, "--seed", str(seed), folder], stderr=subprocess.DEVNULL)
            seed += 1
            if made.returncode != 0:
                continue  # a layout with no room for every object
            seeds.append(seed - 1)
            for name, extra in (("coarse", []), ("refined", ["--refine", "1"])):
                report = os.path.join(folder, name + ".csv")
                run_batch(batch, folder, report, extra)
                named, total, errors = score(folder, report)
                results[name][0] += named
                results[name][1] += total
                results[name][2] += errors
    print("Seeds %s; %d objects off the border per run." % (
        ", ".join(map(str, seeds)), results["coarse"][1]))
    print()
    print("| search | best template = true shape | angle error, median | mean | max |")
    print("|---|---|---|---|---|")
    for name in ("coarse", "refined"):
        named, total, errors = results[name]
        print("| %s | %d of %d (%.1f %%) | %.1f° | %.1f° | %.1f° |" % (
            "`--refine 1`" if name == "refined" else "default (10°, 5 px)", named, total,
            100.0 * named / max(total, 1), statistics.median(errors), statistics.mean(errors),
            max(errors)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
