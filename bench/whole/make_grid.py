#!/usr/bin/python3
"""Writes a synthetic height image as a binary "DSBB" grid of doubles.

Usage: make_grid.py SIDE OUT [SEED]

A tilted substrate, an offset that wanders from line to line, white noise and
Gaussian bumps of 4 to 12 samples radius (about one per 64 x 64 samples),
heights in nm, 4 nm per sample. The three levelling points the analysis seeds
for this size are kept free of bumps.
"""
import struct
import sys

import numpy as np


def main():
    side = int(sys.argv[1])
    out = sys.argv[2]
    rng = np.random.default_rng(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    y, x = np.mgrid[0:side, 0:side].astype(np.float64)
    z = 0.002 * x + 0.001 * y
    z += np.cumsum(rng.normal(0.0, 0.02, side))[:, None]
    z += rng.normal(0.0, 0.05, (side, side))
    seeds = [(side >> 3, side >> 3), (side >> 1, (7 * side) >> 3), ((7 * side) >> 3, side >> 3)]
    count = max(1, (side // 64) ** 2)
    for _ in range(count):
        r = rng.uniform(4.0, 12.0)
        cx, cy = rng.uniform(0, side), rng.uniform(0, side)
        if any((cx - sx) ** 2 + (cy - sy) ** 2 < (r + 8) ** 2 for sx, sy in seeds):
            continue
        x0, x1 = int(max(0, cx - 3 * r)), int(min(side, cx + 3 * r + 1))
        y0, y1 = int(max(0, cy - 3 * r)), int(min(side, cy + 3 * r + 1))
        if x0 >= x1 or y0 >= y1:
            continue
        dx = x[y0:y1, x0:x1] - cx
        dy = y[y0:y1, x0:x1] - cy
        z[y0:y1, x0:x1] += rng.uniform(3.0, 6.0) * np.exp(-(dx * dx + dy * dy) / (2 * (r / 2) ** 2))
    extent = 4.0 * (side - 1)
    with open(out, "wb") as f:
        f.write(b"DSBB" + struct.pack("<hh4d", side, side, 0.0, extent, 0.0, extent))
        f.write(struct.pack("<2d", float(z.min()), float(z.max())))
        f.write(z.astype("<f8").tobytes())


if __name__ == "__main__":
    main()
