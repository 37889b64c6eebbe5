#!/usr/bin/python3
"""Draws docs/split-veeco.png and docs/split-nanoscope.png: two real scans of
../shared/realfiles analysed without and with --split watershed, every kept
object in a colour of its own over the levelled heights.

    tools/split-figures.py [BUILD_DIR]      (default: build)
"""
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
sys.path.insert(0, str(BUILD / "python"))
import orvisk  # noqa: E402

REAL = ROOT.parent / "shared" / "realfiles" / "nanoscope"
SCANS = [
    ("split-veeco.png", "Veeco granular film", REAL / "nanoscopeAFM_Veeco_20160622.003",
     ["--level", "poly2", "--threshold-mode", "sigma", "--height-threshold", "0.5"]),
    ("split-nanoscope.png", "terraced Nanoscope scan", REAL / "jmarini_full_multiple_images.txt",
     ["--level", "auto", "--threshold-mode", "nm", "--height-threshold", "3"]),
]


def analyse(data, options, split, out):
    labels, flat = out / f"labels-{split}.grd", out / "flat.grd"
    subprocess.run([str(BUILD / "cli" / "orvisk-batch"), *options, "--split", split,
                    "--save-plane", f"thresholded_components={labels}", "--save-plane", f"flat={flat}", str(data)],
                   check=True)
    return orvisk.read(flat).data, orvisk.read(labels).data


def panel(ax, flat, labels, title):
    colours = np.random.default_rng(3).uniform(0.25, 1.0, (max(int(labels.max()) + 1, 1), 3))
    low, high = np.percentile(flat, [1, 99.5])
    rgb = np.dstack([np.clip((flat - low) / (high - low), 0, 1)] * 3) * 0.6
    inside = labels >= 0
    rgb[inside] = 0.35 * rgb[inside] + 0.65 * colours[labels[inside].astype(int)]
    ax.imshow(rgb)
    ax.set_title(title, fontsize=10)
    ax.axis("off")


for name, caption, data, options in SCANS:
    with tempfile.TemporaryDirectory() as folder:
        flat, whole = analyse(data, options, "off", Path(folder))
        _, parts = analyse(data, options, "watershed", Path(folder))
    fig, axes = plt.subplots(1, 2, figsize=(10, 5.2), dpi=80)
    panel(axes[0], flat, whole, f"{caption}: unsplit, {np.unique(whole[whole >= 0]).size} objects")
    panel(axes[1], flat, parts, f"--split watershed: {np.unique(parts[parts >= 0]).size} objects")
    fig.tight_layout()
    fig.savefig(ROOT / "docs" / name)
    plt.close(fig)
