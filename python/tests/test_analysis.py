"""The analysis from Python against orvisk-batch on the same input."""

import csv
import io
import os
import signal
import subprocess
import threading

import numpy as np
import pytest

import orvisk
from conftest import REALFILES, SAMPLE, TEMPLATES, batch_program, run_batch


@pytest.fixture(scope="module")
def sample_analysis():
    return orvisk.analyse(SAMPLE / "sample.grd", templates=TEMPLATES)


def test_report_is_the_batch_report_byte_for_byte(sample_analysis, batch_sample):
    assert sample_analysis.report_csv() == (batch_sample / "report.csv").read_text()


def test_planes_are_the_saved_planes(sample_analysis, batch_sample):
    for name in ("flat", "height_threshold", "thresholded_components", "splat"):
        saved = orvisk.read(batch_sample / f"{name}.grd").data
        np.testing.assert_array_equal(sample_analysis.plane(name), saved, err_msg=name)
    planes = sample_analysis.planes
    np.testing.assert_array_equal(planes.flattened, orvisk.read(batch_sample / "flat.grd").data)
    assert planes.mask.dtype == bool and planes.labels.dtype == np.int32
    kept = {row["object_id"] for row in sample_analysis.rows}
    assert set(np.unique(planes.labels[planes.labels > 0]) - 1) == kept
    components = sample_analysis.plane("thresholded_components")
    np.testing.assert_array_equal(planes.labels == 0, components < 0)


@pytest.mark.parametrize("data, templates", [
    (SAMPLE / "sample.grd", TEMPLATES),
    (REALFILES / "gwy" / "topostats_file_square.gwy", [SAMPLE / "round.kvla"]),
], ids=["sample", "real"])
def test_objects_are_the_object_table_of_the_batch(tmp_path, data, templates):
    """The arrays hold the numbers of orvisk-batch --objects (which prints 6 digits), column by column;
    the batch matches (-o) as analyse does, so the fit columns are filled."""
    if not data.exists():
        pytest.skip(f"{data} is absent")
    run_batch(*[a for t in templates for a in ("-t", t)], "-o", tmp_path / "report.csv", "--objects",
              tmp_path / "objects.csv", data)
    text = (tmp_path / "objects.csv").read_text()
    result = orvisk.analyse(data, templates=templates)
    assert result.objects_csv() == text
    header, *rows = list(csv.reader(io.StringIO(text, newline="")))
    objects = result.objects
    assert list(objects) == [name.lower() for name in header]
    assert len(rows) > 1 and all(len(values) == len(rows) for values in objects.values())
    for c, name in enumerate(objects):
        column = objects[name]
        fields = [row[c] for row in rows]
        if column.dtype.kind == "U":
            assert column.tolist() == fields, name
        elif column.dtype.kind == "i":
            assert column.tolist() == [int(f) for f in fields], name
        else:
            expected = np.array([float(f) if f else np.nan for f in fields])
            np.testing.assert_allclose(column, expected, rtol=5e-6, atol=0, equal_nan=True, err_msg=name)


def test_objects_and_threshold(sample_analysis):
    rows = sample_analysis.rows
    assert len(rows) == 34
    assert set(rows[0]) == {"object_id", "x", "y", "volume", "best_template", "best_error", "best_angle",
                            "second_best_template", "second_best_error", "second_best_angle"}
    assert {row["best_template"] for row in rows} == {"round.kvla", "dumbbell.kvla", "rod.grd", "ring.kvla"}
    flat = sample_analysis.plane("median_filter")
    low, high = float(flat.min()), float(flat.max())
    fraction = float(np.float32(0.4))  # settings are held as floats
    assert sample_analysis.threshold_nm == pytest.approx(low + (high - low) * fraction, rel=1e-12)
    assert sample_analysis.substrate_points == [(32, 32), (128, 224), (224, 32)]


def test_settings_follow_the_batch_options(tmp_path):
    """The settings table's names are the batch options with dashes; values narrow alike."""
    report = tmp_path / "report.csv"
    run_batch("-t", TEMPLATES[0], "--height-threshold", "0.3", "--median-filter", "0", "--angle-step", "30",
              "-o", report, SAMPLE / "sample.grd")
    result = orvisk.analyse(SAMPLE / "sample.grd", templates=TEMPLATES[:1], height_threshold=0.3,
                            median_filter=False, angle_step=30)
    assert result.report_csv() == report.read_text()
    assert set(orvisk.SETTINGS) >= {"height_threshold", "dilation", "angle_step", "pixel_step"}
    assert orvisk.SETTINGS["height_threshold"].default == pytest.approx(0.4)


def test_recommended_matching_is_the_batch_one(tmp_path):
    """--scales LO:HI:STEP is the three scale settings; the score columns and Match come out alike."""
    objects = tmp_path / "objects.csv"
    run_batch(*sum((["-t", t] for t in TEMPLATES), []), "--score", "normalised", "--no-match", "auto",
              "--scales", "0.85:1.15:0.05", "-o", tmp_path / "report.csv", "--objects", objects,
              SAMPLE / "sample.grd")
    result = orvisk.analyse(SAMPLE / "sample.grd", templates=TEMPLATES, score="normalised", no_match="auto",
                            scale_min=0.85, scale_max=1.15, scale_step=0.05)
    assert result.objects_csv() == objects.read_text()
    columns = result.objects
    assert np.all((columns["best_scale"] >= 0.85 - 1e-6) & (columns["best_scale"] <= 1.15 + 1e-6))
    assert np.all(columns["best_score"] <= columns["second_score"])


def test_choice_settings_take_names_as_the_batch_options_do(tmp_path):
    report = tmp_path / "report.csv"
    run_batch("-t", TEMPLATES[0], "--level", "plane", "--threshold-mode", "nm", "--height-threshold", "1.5",
              "-o", report, SAMPLE / "sample.grd")
    result = orvisk.analyse(SAMPLE / "sample.grd", templates=TEMPLATES[:1], level="plane", threshold_mode="nm",
                            height_threshold=1.5)
    assert result.report_csv() == report.read_text()
    assert result.threshold_nm == pytest.approx(1.5)
    levels = orvisk.SETTINGS["level"].choices
    by_index = orvisk.analyse(SAMPLE / "sample.grd", templates=TEMPLATES[:1], level=levels.index("plane"),
                              threshold_mode="nm", height_threshold=1.5)
    assert by_index.report_csv() == result.report_csv()


@pytest.mark.parametrize("settings, error, text", [
    ({"level": "cubic"}, ValueError, "level: expected one of three-point, plane"),
    ({"level": 99}, ValueError, "level: 99 is not a value it can take"),
    ({"height_threshold": 1.5}, ValueError, "height_threshold: 1.5 is not a value it can take (0 .. 1) in fraction mode"),
    ({"dilation": 9}, ValueError, "dilation: 9 is not a value it can take (0 .. 5)"),
    ({"median_filter": 2}, ValueError, "median_filter: 2 is not a value"),
    ({"no_such_setting": 1}, TypeError, "unexpected keyword argument 'no_such_setting'"),
])
def test_bad_settings_are_refused(settings, error, text):
    with pytest.raises(error) as raised:
        orvisk.analyse(SAMPLE / "sample.grd", **settings)
    assert text in str(raised.value)


def test_array_in_gives_the_objects_of_the_same_dsbb_file(tmp_path):
    rng = np.random.default_rng(5)
    heights = rng.normal(0.0, 0.05, (96, 128))
    yy, xx = np.mgrid[0:96, 0:128]
    for cx, cy in ((30, 30), (80, 60), (100, 25)):
        heights += 3.0 * np.exp(-((xx - cx) ** 2 + (yy - cy) ** 2) / 30.0)
    orvisk.write_grd(tmp_path / "image.grd", heights, (2.0, 3.0))
    orvisk.write_kvla(tmp_path / "blob.kvla", heights[20:41, 20:41], (2.0, 3.0))
    from_array = orvisk.analyse(orvisk.Scan.from_array(heights, (2.0, 3.0)),
                                templates=[orvisk.Scan.from_array(heights[20:41, 20:41], (2.0, 3.0), "blob.kvla")])
    from_file = orvisk.analyse(tmp_path / "image.grd", templates=[tmp_path / "blob.kvla"])
    assert len(from_file.rows) == 3
    assert from_array.rows == pytest.approx(from_file.rows, rel=1e-5)
    # The top row of the array is the top row of the pictures: the grid's highest y.
    assert from_file.rows[0]["y"] == pytest.approx(95 - 30, abs=0.5)


def test_a_scan_channel_analyses_as_its_file(sample_analysis):
    scan = orvisk.read(SAMPLE / "sample.grd")
    again = orvisk.analyse(scan, templates=[orvisk.read(t) for t in TEMPLATES])
    assert again.report_csv() == sample_analysis.report_csv()


def test_implausible_matching_needs_force(tmp_path):
    orvisk.write_kvla(tmp_path / "huge.kvla", np.ones((9, 9)), 400.0)
    with pytest.raises(ValueError, match="template huge.kvla is .*force=True"):
        orvisk.analyse(SAMPLE / "sample.grd", templates=[tmp_path / "huge.kvla"])


def test_progress_is_reported_and_an_exception_stops_the_run():
    seen = []

    def progress(obj, objects, template, templates):
        seen.append((obj, objects, template, templates))
        if obj == 3:
            raise RuntimeError("enough")

    with pytest.raises(RuntimeError, match="enough"):
        orvisk.analyse(SAMPLE / "sample.grd", templates=TEMPLATES, progress=progress)
    assert seen[0] == (1, 34, 0, 0) and (1, 34, 4, 4) in seen and seen[-1][0] == 3


def test_ctrl_c_interrupts_the_matching():
    """SIGINT while the matching runs with the GIL released stops it with KeyboardInterrupt."""
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            # At these steps the run would take many minutes.
            orvisk.analyse(SAMPLE / "sample.grd", templates=TEMPLATES, angle_step=1, pixel_step=0.25,
                           force=True)
    finally:
        timer.cancel()


def test_summary_is_the_batch_summary_byte_for_byte(tmp_path):
    """orvisk.summary_csv over analyses and a failed read is orvisk-batch --summary's file for the same files
    (a file with objects, one without, one that cannot be read); Analysis.summary gives one row of it."""
    broken = tmp_path / "broken.grd"
    orvisk.write_grd(broken, np.ones((50, 50)), 1.0)
    broken.write_bytes(broken.read_bytes()[:2000])
    blank = tmp_path / "blank.grd"
    orvisk.write_grd(blank, np.zeros((200, 200)), 2.0)
    data = [SAMPLE / "sample.grd", blank, broken]
    arguments = [a for t in TEMPLATES for a in ("-t", t)]
    run = subprocess.run([str(batch_program()), *map(str, arguments), "-o", str(tmp_path / "report.csv"),
                          "--summary", str(tmp_path / "summary.csv"), *map(str, data)], capture_output=True)
    assert run.returncode == 1, run.stderr  # the broken file
    expected = (tmp_path / "summary.csv").read_text()
    entries = []
    for path in data:
        try:
            entries.append((str(path), orvisk.analyse(path, templates=TEMPLATES)))
        except orvisk.ReadError as error:
            entries.append((str(path), error))
    assert [type(result) for _, result in entries] == [orvisk.Analysis, orvisk.Analysis, orvisk.ReadError]
    assert orvisk.summary_csv(entries) == expected
    failed = list(csv.reader(io.StringIO(expected, newline="")))[3]
    reason = "cannot read the data file: it is cut short: 1,944 of 10,000 sample bytes"
    assert failed[:3] == [str(broken), "failed", reason]
    assert set(failed[3:]) == {""}

    sample = entries[0][1]
    row = sample.summary("sample.grd")
    header = expected.splitlines()[0].split(",")
    assert list(row) == header
    assert row["File"] == "sample.grd" and row["Status"] == "done" and row["Units"] == "nm"
    assert row["Objects_kept"] == len(sample.rows) > 0
    assert sum(row[f"Count_{t.name}"] for t in TEMPLATES) <= row["Objects_kept"]
    planes = sample.planes
    rough = orvisk.roughness(planes.flattened, sample.plane("thresholded_components") >= 0)
    assert row["Sa_nm"] == pytest.approx(rough["Sa"], rel=1e-5)
    assert entries[1][1].summary()["Status"] == "no objects"
