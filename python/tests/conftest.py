"""Shared fixtures: the source tree, the batch program of the same build, and one
orvisk-batch run on the sample that several tests compare against."""

import os
import subprocess
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("ORVISK_SOURCE", Path(__file__).resolve().parents[2]))
SAMPLE = SOURCE / "sample"
TEMPLATES = [SAMPLE / "round.kvla", SAMPLE / "dumbbell.kvla", SAMPLE / "rod.grd", SAMPLE / "ring.kvla"]
REALFILES = SOURCE.parent / "shared" / "realfiles"


def batch_program() -> Path:
    given = os.environ.get("ORVISK_BATCH")
    program = Path(given) if given else SOURCE / "build" / "cli" / "orvisk-batch"
    if not program.exists():
        pytest.skip(f"no orvisk-batch at {program}")
    return program


def run_batch(*arguments) -> subprocess.CompletedProcess:
    return subprocess.run([str(batch_program()), *map(str, arguments)], capture_output=True, check=True)


@pytest.fixture(scope="session")
def batch_sample(tmp_path_factory):
    """orvisk-batch on the sample with its four templates: the report and three saved planes."""
    out = tmp_path_factory.mktemp("batch")
    arguments = [a for t in TEMPLATES for a in ("-t", t)]
    arguments += ["-o", out / "report.csv"]
    for plane in ("flat", "height_threshold", "thresholded_components", "splat"):
        arguments += ["--save-plane", f"{plane}={out / plane}.grd"]
    run_batch(*arguments, SAMPLE / "sample.grd")
    return out
