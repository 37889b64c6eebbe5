#!/usr/bin/env python3
"""Makes docs/python-sample.png: the bundled sample analysed with its four templates, the
flattened image with every kept object coloured by its best template.

    PYTHONPATH=build/python python3 python/examples/plot_sample.py [OUTPUT.png]

Run from the project root (after a build with -DORVISK_PYTHON=ON, or with orvisk installed).
docs/python.md shows the same code; a test keeps the two in step.
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
from matplotlib.colors import to_rgba
from matplotlib.patches import Patch

import orvisk

output = sys.argv[1] if len(sys.argv) > 1 else "docs/python-sample.png"
templates = ["sample/round.kvla", "sample/dumbbell.kvla", "sample/rod.grd", "sample/ring.kvla"]
result = orvisk.analyse("sample/sample.grd", templates=templates)

colours = {"round.kvla": "tab:orange", "dumbbell.kvla": "tab:green", "rod.grd": "tab:blue", "ring.kvla": "tab:red"}
channel = orvisk.read("sample/sample.grd").channel
x0, x1, y0, y1 = channel.extent_nm
px, py = channel.pixel_size_nm
extent = (x0 - px / 2, x1 + px / 2, y0 - py / 2, y1 + py / 2)  # pixel edges

planes = result.planes
overlay = np.zeros(planes.labels.shape + (4,))
for row in result.rows:
    overlay[planes.labels == row["object_id"] + 1] = to_rgba(colours[row["best_template"]], 0.55)

fig, ax = plt.subplots(figsize=(6.4, 5.6))
shown = ax.imshow(planes.flattened, cmap="gray", extent=extent)
ax.imshow(overlay, extent=extent)
fig.colorbar(shown, ax=ax, label="height (nm)")
ax.legend(handles=[Patch(color=c, label=name) for name, c in colours.items()], loc="lower left", fontsize=8)
ax.set(xlabel="x (nm)", ylabel="y (nm)", title="sample.grd: objects by best template")
fig.savefig(output, dpi=90, metadata={"Software": None})
