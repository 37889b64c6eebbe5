#!/usr/bin/python3
"""Draws the class counts (the Match column) of object tables side by side, as a bar chart.

Usage: tools/class-counts.py OUT.png LABEL=OBJECTS.csv...

Each OBJECTS.csv is an object table of orvisk-batch (--objects); its rows are counted by Match,
an empty Match as "no match". Also prints the counts as a Markdown table.
"""
import collections
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main():
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    out = sys.argv[1]
    tables = []
    for arg in sys.argv[2:]:
        label, path = arg.split("=", 1)
        with open(path) as f:
            counts = collections.Counter(r["Match"] or "no match" for r in csv.DictReader(f))
        tables.append((label, counts))
    classes = sorted({c for _, counts in tables for c in counts if c != "no match"}) + ["no match"]
    print("| Match |" + "".join(" %s |" % label for label, _ in tables))
    print("|---|" + "---|" * len(tables))
    for c in classes:
        print("| %s |" % c + "".join(" %d |" % counts.get(c, 0) for _, counts in tables))
    print("| objects |" + "".join(" %d |" % sum(counts.values()) for _, counts in tables))

    figure, axes = plt.subplots(figsize=(7, 3.2), dpi=100)
    width = 0.8 / len(tables)
    for n, (label, counts) in enumerate(tables):
        xs = [i + (n - (len(tables) - 1) / 2) * width for i in range(len(classes))]
        bars = axes.bar(xs, [counts.get(c, 0) for c in classes], width, label=label)
        axes.bar_label(bars, fontsize=8)
    axes.set_xticks(range(len(classes)), classes)
    axes.set_ylabel("objects")
    axes.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
