"""docs/python.md's examples run as written, and the figure's script holds the page's plotting code."""

import os
import re
import subprocess
import sys

import pytest

from conftest import REALFILES, SOURCE, batch_program, run_batch

PAGE = (SOURCE / "docs" / "python.md").read_text()
BLOCKS = re.findall(r"```python\n(.*?)```", PAGE, re.S)
SCRIPT = SOURCE / "python" / "examples" / "plot_sample.py"


def test_the_pages_examples_run(tmp_path, monkeypatch):
    """From a folder laid out like the project root: sample/ and ../shared beside it."""
    root = tmp_path / "project"
    root.mkdir()
    (root / "sample").symlink_to(SOURCE / "sample")
    if REALFILES.exists():
        (tmp_path / "shared").symlink_to(REALFILES.parent)
    monkeypatch.chdir(root)
    monkeypatch.setenv("MPLBACKEND", "Agg")
    namespace = {}
    ran = 0
    for block in BLOCKS:
        if "../shared/realfiles" in block and not REALFILES.exists():
            continue
        exec(compile(block, "docs/python.md", "exec"), namespace)
        ran += 1
    assert ran >= 2
    assert (root / "report.csv").read_text() == namespace["result"].report_csv()
    assert (root / "objects.png").stat().st_size > 10000


def test_the_figure_script_shows_the_pages_plot(tmp_path):
    plot = next(block for block in BLOCKS if "imshow" in block)
    script = SCRIPT.read_text()
    missing = [line for line in plot.splitlines() if line.strip() and "savefig" not in line and line not in script]
    assert not missing
    figure = tmp_path / "figure.png"
    subprocess.run([sys.executable, str(SCRIPT), str(figure)], cwd=SOURCE, check=True,
                   env={**os.environ, "MPLBACKEND": "Agg"})
    assert figure.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_the_tracks_script_draws_a_movie_run(tmp_path):
    """python/examples/plot_movie_tracks.py (docs/movies.md's picture) over a generated movie's run."""
    maker = batch_program().parent / "orvisk-make-sample"
    subprocess.run([str(maker), "--size", "64", "--movie", "6", str(tmp_path / "m")], check=True, capture_output=True)
    movie, track = tmp_path / "m" / "movie.asd", tmp_path / "track.csv"
    run_batch("--threshold-mode", "nm", "--height-threshold", "2.5", "--drift", "--track", track, movie)
    figure = tmp_path / "tracks.png"
    subprocess.run([sys.executable, str(SOURCE / "python" / "examples" / "plot_movie_tracks.py"), str(movie),
                    str(track), str(figure)], check=True, env={**os.environ, "MPLBACKEND": "Agg"})
    assert figure.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_the_movie_scores_of_the_page_hold_on_a_generated_movie(tmp_path):
    """docs/movies.md's settings on the 100-frame generated movie of seed 1, scored by
    tools/movie-accuracy.py: every drift step within 0.1 pixel, every link right,
    no particle broken and no track merged."""
    maker = batch_program().parent / "orvisk-make-sample"
    subprocess.run([str(maker), "--movie", "100", "--seed", "1", str(tmp_path / "m")], check=True, capture_output=True)
    objects, track = tmp_path / "objects.csv", tmp_path / "track.csv"
    run_batch("--threshold-mode", "nm", "--height-threshold", "2.5", "--level", "plane", "--drift",
              "--track-max-step", "10", "--track-gap", "3", "--track-reach", "diffusive",
              "--track-max-height-change", "1", "--objects", objects, "--track", track, tmp_path / "m" / "movie.asd")
    scores = subprocess.run([sys.executable, str(SOURCE / "tools" / "movie-accuracy.py"),
                             str(tmp_path / "m" / "movie-truth.csv"), str(objects), str(track)],
                            check=True, capture_output=True, text=True).stdout
    assert "100.0 % within 0.1 px" in scores, scores
    assert re.search(r"links: (\d+) of \1 right", scores), scores
    assert "broken: 0 of" in scores and "merged: 0 of" in scores, scores
