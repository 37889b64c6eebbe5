"""The object table of orvisk-batch against an independent implementation
(scikit-image's regionprops) on the same objects, and the per-image
summary's roughness against numpy on the saved levelled plane.

Scenes of random ellipses, rectangles and rings (some with holes) are drawn as
flat-topped objects 1 nm over a flat substrate, so that the threshold finds
exactly the drawn masks and the height-weighted centroid is the plain one."""

import csv

import numpy as np
import pytest
from skimage.measure import label, regionprops

import orvisk
from conftest import run_batch

SIDE = 256
# Tolerances the docs state for the columns compared here.
PERIMETER_AGAINST_CROFTON = 0.03  # relative, against scikit-image's four-direction Crofton perimeter
FERET_PX = 1.5


def draw_scene(seed):
    rng = np.random.default_rng(seed)
    rows, cols = np.mgrid[0:SIDE, 0:SIDE]
    mask = np.zeros((SIDE, SIDE), bool)
    placed = []
    for _ in range(400):
        if len(placed) == 12:
            break
        radius = rng.uniform(6, 30)
        cy, cx = rng.uniform(radius + 10, SIDE - radius - 10, 2)
        if any(np.hypot(cx - x, cy - y) < radius + r + 3 for x, y, r in placed):
            continue
        placed.append((cx, cy, radius))
        t = rng.uniform(0, np.pi)
        u = (cols - cx) * np.cos(t) - (rows - cy) * np.sin(t)
        v = (cols - cx) * np.sin(t) + (rows - cy) * np.cos(t)
        minor = radius * rng.uniform(0.3, 1.0)
        kind = rng.integers(3)
        if kind == 0:
            shape = (u / radius) ** 2 + (v / minor) ** 2 <= 1
        elif kind == 1:
            shape = (np.abs(u) <= radius * 0.7) & (np.abs(v) <= minor * 0.7)
        else:
            outer = (u / radius) ** 2 + (v / max(minor, 8)) ** 2 <= 1
            shape = outer & ((u / radius) ** 2 + (v / max(minor, 8)) ** 2 > 0.3)
        mask |= shape
    return mask


@pytest.fixture(scope="module", params=[11, 12, 13, 14])
def scene(request, tmp_path_factory):
    out = tmp_path_factory.mktemp(f"scene{request.param}")
    mask = draw_scene(request.param)
    data = out / "scene.grd"
    orvisk.write_grd(data, mask.astype(float), 1.0)
    run_batch("--objects", out / "objects.csv", "--save-plane", f"flat={out / 'flat.grd'}",
              "--save-plane", f"labels={out / 'labels.grd'}", "--summary", out / "summary.csv",
              "--substrate-fit", "0", "--median-filter", "0", "--threshold-mode", "nm",
              "--height-threshold", "0.5", "--substrate-points", "2,2,253,2,2,253", data)
    with open(out / "objects.csv", newline="") as table:
        objects = list(csv.DictReader(table))
    return mask, objects, out


def test_every_object_found_with_regionprops_measures(scene):
    mask, objects, _ = scene
    regions = regionprops(label(mask, connectivity=1))
    assert len(objects) == len(regions) > 0
    # Arrays are top row first: sample row y is array row SIDE - 1 - y.
    unpaired = {(float(row["X_px"]), SIDE - 1 - float(row["Y_px"])): row for row in objects}
    for region in regions:
        r, c = region.centroid
        # The table writes six significant digits.
        position = min(unpaired, key=lambda p: np.hypot(p[0] - c, p[1] - r))
        assert np.hypot(position[0] - c, position[1] - r) < 2e-3
        row = unpaired.pop(position)
        assert float(row["Area_nm2"]) == region.area
        assert int(row["Holes"]) == 1 - region.euler_number
        assert float(row["Area_with_holes_nm2"]) == region.filled_area
        assert float(row["Eccentricity"]) == pytest.approx(region.eccentricity, abs=2e-5)
        assert float(row["Feret_max_nm"]) == pytest.approx(region.feret_diameter_max, abs=FERET_PX)
        assert float(row["Perimeter_nm"]) == pytest.approx(
            regionprops(label(region.image_filled))[0].perimeter_crofton, rel=PERIMETER_AGAINST_CROFTON)
        if region.eccentricity > 0.3:  # the axis of a nearly round object says nothing
            # regionprops counts from the row axis, anticlockwise in the array;
            # the object table from +x towards -y with y upwards.
            expected = (90 - np.degrees(region.orientation)) % 180
            tensor = region.inertia_tensor
            if tensor[0, 0] == tensor[1, 1]:
                # regionprops answers +-45 degrees by a special case here whose
                # sign does not follow the tensor; take the tensor's own axis.
                values, vectors = np.linalg.eigh(tensor)
                row_part, col_part = vectors[:, 0]  # least inertia: the major axis
                expected = np.degrees(np.arctan2(row_part, col_part)) % 180
            difference = abs(float(row["Orientation_deg"]) - expected) % 180
            assert min(difference, 180 - difference) < 1e-3
    assert not unpaired



def test_label_plane_holds_the_object_ids(scene):
    mask, objects, out = scene
    labels = orvisk.read(out / "labels.grd").data
    assert set(np.unique(labels)) == {0} | {int(row["Object_ID"]) + 1 for row in objects}
    np.testing.assert_array_equal(labels > 0, mask)


def test_summary_roughness_equals_numpy_on_the_saved_levelled_plane(scene):
    mask, _, out = scene
    with open(out / "summary.csv", newline="") as table:
        (row,) = list(csv.DictReader(table))
    flat = orvisk.read(out / "flat.grd").data.astype(np.float64)
    for suffix, heights in (("", flat.ravel()), ("_substrate", flat[~mask])):
        z = heights - heights.mean()
        sq = np.sqrt(np.mean(z ** 2))
        expected = {"Sa": np.mean(np.abs(z)), "Sq": sq, "Sp": z.max(), "Sv": -z.min(), "Sz": z.max() - z.min(),
                    "Ssk": np.mean(z ** 3) / sq ** 3 if sq > 0 else 0.0,
                    "Sku": np.mean(z ** 4) / sq ** 4 if sq > 0 else 0.0}
        for name, value in expected.items():
            column = name + suffix + ("" if name in ("Ssk", "Sku") else "_nm")
            # The table writes six significant digits.
            assert float(row[column]) == pytest.approx(value, rel=1e-5, abs=1e-9), column
        # The module's own function on the same plane: equal to the last digits.
        measured = orvisk.roughness(flat, mask)
        for name, value in expected.items():
            assert measured[name + suffix] == pytest.approx(value, rel=1e-9, abs=1e-12), name + suffix
    assert int(row["Objects_kept"]) == int(row["Objects_found"]) > 0
    assert float(row["Coverage"]) == pytest.approx(mask.mean(), rel=1e-5)
