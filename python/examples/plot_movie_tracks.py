#!/usr/bin/env python3
"""Draws the tracks of a movie run over the movie's first frame: each track of
two or more frames as a line through its drift-corrected positions (which are
in the first frame's place), its start marked.

    PYTHONPATH=build/python python3 python/examples/plot_movie_tracks.py MOVIE.asd TRACK.csv OUTPUT.png

TRACK.csv is the --track table of `orvisk-batch --drift --track TRACK.csv MOVIE.asd`.
docs/movie-tracks.png is this picture of the real movie of the tests.
"""
import csv
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

import orvisk

movie_path, track_path, output = sys.argv[1:4]
movie = orvisk.read(movie_path)
channel = movie.frame(0).channel
x0, x1, y0, y1 = channel.extent_nm
px, py = channel.pixel_size_nm
extent = (x0 - px / 2, x1 + px / 2, y0 - py / 2, y1 + py / 2)  # pixel edges

paths = defaultdict(list)
with open(track_path, newline="") as table:
    for row in csv.DictReader(table):
        x = float(row.get("X_corrected_nm") or row["X_nm"])
        y = float(row.get("Y_corrected_nm") or row["Y_nm"])
        paths[int(row["Track_ID"])].append((int(row["Frame"]), x, y))

fig, ax = plt.subplots(figsize=(6.4, 6.0))
shown = ax.imshow(channel.data, cmap="gray", extent=extent)
fig.colorbar(shown, ax=ax, label="height (%s)" % channel.units, shrink=0.8)
long_tracks = 0
for track, points in sorted(paths.items()):
    points.sort()
    xs = [p[1] for p in points]
    ys = [p[2] for p in points]
    if len(points) > 1:
        long_tracks += 1
        line = ax.plot(xs, ys, linewidth=1.2)[0]
        ax.plot(xs[:1], ys[:1], "o", markersize=3, color=line.get_color())
    else:
        ax.plot(xs, ys, ".", markersize=2, color="0.6")
ax.set(xlim=extent[:2], ylim=extent[2:], xlabel="x (nm)", ylabel="y (nm)",
       title="%s: %d tracks, %d of two or more frames" % (movie_path.split("/")[-1], len(paths), long_tracks))
fig.savefig(output, dpi=90, metadata={"Software": None})
