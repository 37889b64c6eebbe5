#!/usr/bin/python3
"""Measures how well the matching names shapes on generated images: a repeatable benchmark.

Each case is a set of orvisk-make-sample variations (shapes without a template, sizes, heights,
touching neighbours, tilt, line offsets); each case is drawn with several seeds, and every image
is matched with each option set (the default, the recommended options, and those with --refine 1)
against the generator's four templates. Each row of the object table is paired with the nearest
true object off the border (within 6 pixels); a row is right when its Match names the true shape's
template, or is empty for a shape that has no template. Printed as Markdown: the accuracy per case
and option set, the share of objects with a template wrongly left without a match, and the
confusion matrix of each option set over all cases. Rows with no true object near (debris, a pair
merged into one object), fragments (a row of less than a quarter of its true object's area: a piece
the threshold cut off) and true objects no row found are counted apart.

The same build, seeds and cases give the same figures on every run.

Usage: tools/measure-accuracy.py [--build DIR] [--seeds N] [--first SEED] [--cases NAME,...]
                                 [--options NAME,...] [--angles]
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
SHAPES = ["round", "dumbbell", "rod", "ring"]
ABSENT = ["trimer", "square"]
ORIENTED = {"rod", "dumbbell"}
# Area above the default threshold of each shape at size 1 (about; for telling fragments apart).
NOMINAL_AREA_NM2 = {"round": 800, "dumbbell": 1700, "rod": 2300, "ring": 4000, "trimer": 2400, "square": 3800}

# name, orvisk-make-sample options
CASES = [
    ("nominal", []),
    ("absent shapes", ["--absent", "2"]),
    ("sizes 0.85-1.15", ["--sizes", "0.85:1.15"]),
    ("heights 0.8-1.25", ["--heights", "0.8:1.25"]),
    ("touching pairs", ["--pair-gap", "0"]),
    ("tilt, line offsets x3", ["--tilt", "3", "--line-offsets", "3"]),
    ("absent + sizes", ["--absent", "2", "--sizes", "0.85:1.15"]),
    ("all at once", ["--absent", "2", "--sizes", "0.85:1.15", "--heights", "0.8:1.25", "--pair-gap", "0.5",
                     "--tilt", "2", "--line-offsets", "2"]),
]

RECOMMENDED = ["--score", "normalised", "--no-match", "auto", "--scales", "0.85:1.15:0.05"]
OPTION_SETS = [
    ("default", []),
    ("recommended", RECOMMENDED),
    ("recommended + refine", RECOMMENDED + ["--refine", "1"]),
]


def run_batch(batch, folder, stem, extra):
    report = os.path.join(folder, stem + ".csv")
    objects = os.path.join(folder, stem + "-objects.csv")
    args = [batch, "-j", "1"]
    for t in TEMPLATES:
        args += ["-t", os.path.join(folder, t)]
    args += ["-o", report, "--objects", objects] + extra + [os.path.join(folder, "sample.grd")]
    subprocess.run(args, check=True, stderr=subprocess.DEVNULL)
    return objects


def angle_error(reported, truth):
    d = (reported - truth) % 180.0
    return min(d, 180.0 - d)


class Tally:
    def __init__(self):
        self.right = 0
        self.total = 0
        self.with_template = 0
        self.wrongly_none = 0
        self.unpaired = 0
        self.missed = 0
        self.fragments = 0
        self.confusion = {}  # (true shape, match) -> count
        self.angle_errors = []
        self.scores = {"template": [], "absent": []}  # Best_score by whether the shape has a template

    def add(self, other):
        self.right += other.right
        self.total += other.total
        self.with_template += other.with_template
        self.wrongly_none += other.wrongly_none
        self.unpaired += other.unpaired
        self.missed += other.missed
        self.fragments += other.fragments
        for key, count in other.confusion.items():
            self.confusion[key] = self.confusion.get(key, 0) + count
        self.angle_errors += other.angle_errors
        for key in self.scores:
            self.scores[key] += other.scores[key]


def score(folder, objects):
    with open(os.path.join(folder, "objects.csv")) as f:
        truth = [t for t in csv.DictReader(f) if t["Touches_border"] == "0"]
    with open(objects) as f:
        rows = list(csv.DictReader(f))
    tally = Tally()
    found = set()
    for r in rows:
        x, y = float(r["X_px"]), float(r["Y_px"])
        if not truth:
            break
        n = min(range(len(truth)),
                key=lambda i: (float(truth[i]["X"]) - x) ** 2 + (float(truth[i]["Y"]) - y) ** 2)
        t = truth[n]
        if math.hypot(float(t["X"]) - x, float(t["Y"]) - y) > 6.0 or n in found:
            tally.unpaired += 1  # debris, a merged pair, or an object on the border
            continue
        if float(r["Area_nm2"]) < 0.25 * NOMINAL_AREA_NM2[t["Shape"]] * float(t["Size"]) ** 2:
            tally.fragments += 1  # a piece of an object the threshold cut apart: not the object
            continue
        found.add(n)
        shape = t["Shape"]
        match = os.path.splitext(r["Match"])[0] if r["Match"] else "none"
        tally.total += 1
        if r["Best_score"]:
            tally.scores["template" if shape in SHAPES else "absent"].append(float(r["Best_score"]))
        tally.confusion[(shape, match)] = tally.confusion.get((shape, match), 0) + 1
        if shape in SHAPES:
            tally.with_template += 1
            if match == "none":
                tally.wrongly_none += 1
        right = match == shape if shape in SHAPES else match == "none"
        if right:
            tally.right += 1
            if shape in ORIENTED:
                tally.angle_errors.append(angle_error(float(r["Best_angle_deg"]), float(t["Angle"])))
    tally.missed = len(truth) - len(found)
    return tally


def percent(part, whole):
    return 100.0 * part / max(whole, 1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--seeds", type=int, default=3, help="images per case")
    parser.add_argument("--first", type=int, default=102, help="first seed tried")
    parser.add_argument("--cases", help="comma-separated case names (default: all)")
    parser.add_argument("--options", help="comma-separated option set names (default: all)")
    parser.add_argument("--angles", action="store_true", help="also print the angle errors")
    options = parser.parse_args()
    make = os.path.join(options.build, "cli", "orvisk-make-sample")
    batch = os.path.join(options.build, "cli", "orvisk-batch")
    cases = [c for c in CASES if not options.cases or c[0] in options.cases.split(",")]
    sets = [o for o in OPTION_SETS if not options.options or o[0] in options.options.split(",")]

    per_case = {}  # (case, option set) -> Tally
    seeds_of = {}
    with tempfile.TemporaryDirectory() as scratch:
        for case, variation in cases:
            seeds_of[case] = []
            seed = options.first
            while len(seeds_of[case]) < options.seeds:
                folder = os.path.join(scratch, "%s-%d" % (case.replace(" ", "_"), seed))
                made = subprocess.run([make, "--seed", str(seed)] + variation + [folder],
                                      stderr=subprocess.DEVNULL)
                seed += 1
                if made.returncode != 0:
                    continue  # a layout with no room for every object
                seeds_of[case].append(seed - 1)
                for name, extra in sets:
                    objects = run_batch(batch, folder, name.replace(" ", "_").replace("+", "p"), extra)
                    per_case.setdefault((case, name), Tally()).add(score(folder, objects))

    print("Cases drawn by orvisk-make-sample, %d seeds each (from %d on); templates: %s." % (
        options.seeds, options.first, ", ".join(TEMPLATES)))
    print()
    header = "| case | seeds | objects |" + "".join(" %s |" % name for name, _ in sets)
    print(header)
    print("|---|---|---|" + "---|" * len(sets))
    overall = {name: Tally() for name, _ in sets}
    for case, _ in cases:
        first = per_case[(case, sets[0][0])]
        cells = ""
        for name, _ in sets:
            t = per_case[(case, name)]
            overall[name].add(t)
            cells += " %.1f %% (%d/%d) |" % (percent(t.right, t.total), t.right, t.total)
        print("| %s | %s | %d |%s" % (case, " ".join(map(str, seeds_of[case])), first.total, cells))
    cells = ""
    for name, _ in sets:
        t = overall[name]
        cells += " **%.1f %%** (%d/%d) |" % (percent(t.right, t.total), t.right, t.total)
    print("| all | | %d |%s" % (overall[sets[0][0]].total, cells))
    print()
    print("| option set | right | \"no match\" for a shape with a template | fragments |"
          " rows without a true object | true objects without a row |")
    print("|---|---|---|---|---|---|")
    for name, extra in sets:
        t = overall[name]
        print("| %s (`%s`) | %.1f %% | %d of %d (%.2f %%) | %d | %d | %d |" % (
            name, " ".join(extra) or "no options", percent(t.right, t.total), t.wrongly_none, t.with_template,
            percent(t.wrongly_none, t.with_template), t.fragments, t.unpaired, t.missed))
    for name, _ in sets:
        t = overall[name]
        print()
        print("Confusion matrix, %s (rows: true shape; columns: Match):" % name)
        print()
        columns = SHAPES + ["none"]
        print("| true \\ Match |" + "".join(" %s |" % c for c in columns))
        print("|---|" + "---|" * len(columns))
        for shape in SHAPES + ABSENT:
            counts = [t.confusion.get((shape, c), 0) for c in columns]
            if sum(counts) == 0:
                continue
            print("| %s |" % shape + "".join(" %d |" % c for c in counts))
        if "normalised" in dict(sets)[name] and t.scores["template"] and t.scores["absent"]:
            print()
            print("Best normalised score: at most %.3f for shapes with a template, at least %.3f for "
                  "shapes without one." % (max(t.scores["template"]), min(t.scores["absent"])))
        if options.angles and t.angle_errors:
            e = t.angle_errors
            print()
            print("Angle error of rods and dumbbells named right: median %.1f°, mean %.1f°, max %.1f°." % (
                statistics.median(e), statistics.mean(e), max(e)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
