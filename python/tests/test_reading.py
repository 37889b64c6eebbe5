"""Reading files and arrays: orientation, units, views, errors, real files."""

import os

import numpy as np
import pytest

import orvisk
from conftest import REALFILES, SAMPLE, SOURCE


def test_rows_are_top_first_and_the_lattice_is_kept(tmp_path):
    heights = np.arange(12.0).reshape(3, 4)  # 3 rows of 4
    orvisk.write_grd(tmp_path / "grid.grd", heights, (10.0, 20.0))
    scan = orvisk.read(tmp_path / "grid.grd")
    assert scan.format == "DSBB binary grid"
    channel = scan.channel
    np.testing.assert_array_equal(channel.data, heights)
    assert channel.units == "nm" and channel.calibrated
    assert channel.pixel_size_nm == (10.0, 20.0)
    assert channel.extent_nm == (0.0, 30.0, 0.0, 40.0)
    assert channel.shape == (3, 4)


def test_the_dsaa_fixture_reads_as_orvisk_info_tells_it():
    """tiny.dsaa lists rows from y = 0 up; the array shows the last one first."""
    scan = orvisk.read(SOURCE / "tests" / "data" / "grid" / "tiny.dsaa")
    assert scan.channel.extent_nm == (0.0, 30.0, 0.0, 20.0)
    rows = (SOURCE / "tests" / "data" / "grid" / "tiny.dsaa").read_text().split("\n")[5:8]
    first_file_row = [float(v) for v in rows[0].split()]
    np.testing.assert_array_equal(scan.data[-1], first_file_row)


def test_unscaled_channels_are_read_only_views_that_keep_the_grid():
    data = orvisk.read(SAMPLE / "sample.grd").data
    assert data.dtype == np.float32 and not data.flags.writeable and not data.flags.owndata
    with pytest.raises(ValueError):
        data[0, 0] = 1.0
    assert float(data.sum()) == pytest.approx(float(data.copy().sum()))  # the scan itself is gone


def test_kvla_written_reads_back(tmp_path):
    heights = np.array([[0.0, 1.5, 2.0], [3.25, 4.0, 5.0]])
    orvisk.write_kvla(tmp_path / "t.kvla", heights, 4.0)
    scan = orvisk.read(tmp_path / "t.kvla")
    assert scan.format == "KVLA native text grid"
    np.testing.assert_array_equal(scan.data, heights)
    assert scan.channel.pixel_size_nm == (4.0, 4.0)


@pytest.mark.parametrize("name, content, line, details", [
    ("missing.grd", None, "it cannot be opened: No such file or directory", 'Could not open input file "{path}"'),
    ("short.grd", b"DSBB\x10\x00", "not a readable DSBB binary grid file", "Could not read data from"),
    ("empty.txt", b"", "not a height file of a format orvisk reads", "{path}"),
])
def test_read_errors_say_one_line_with_the_readers_details(tmp_path, name, content, line, details):
    """The message is the programs' one line; what the readers said is in `details`."""
    path = tmp_path / name
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(orvisk.ReadError) as raised:
        orvisk.read(path)
    assert str(raised.value) == f"cannot read {path}: {line}"
    assert details.format(path=path) in raised.value.details
    assert isinstance(raised.value, OSError)


def test_bad_arrays_are_refused(tmp_path):
    with pytest.raises(ValueError, match="two dimensions"):
        orvisk.Scan.from_array(np.zeros(5), 1.0)
    with pytest.raises(ValueError, match="pixel size"):
        orvisk.Scan.from_array(np.zeros((4, 4)), 0.0)
    with pytest.raises(FileNotFoundError):
        orvisk.write_grd(tmp_path / "no" / "such.grd", np.zeros((4, 4)), 1.0)


REAL = [  # file, format, whether its first channel is calibrated
    ("gwy/topostats_file_landscape.gwy", "Gwyddion", True),
    ("ibw/st_10x10-one_channel_without_name.ibw", "Igor binary wave", False),  # no unit given
    ("jpk/afmreader_sample_0.jpk", "JPK image", True),
    ("nanoscope/surftopo_di-3.di", "Nanoscope", True),
    ("sxm/pynx_A151216.123306-02602.sxm", "Nanonis SXM", True),
    ("wsxm/AFMReader_sample_0.top", "Nanotec WSxM", True),
    ("raster/libtiff_minisblack-1c-16b.tiff", "raster image", False),
]


@pytest.mark.parametrize("relative, format_name, calibrated", REAL)
def test_real_files_read(relative, format_name, calibrated):
    path = REALFILES / relative
    if not path.exists():
        pytest.skip(f"{path} is absent")
    scan = orvisk.read(path)
    assert scan.format.startswith(format_name)
    for channel in scan.channels.values():
        data = channel.data
        assert data.ndim == 2 and data.shape == channel.shape and np.isfinite(data).all()
        assert all(size > 0 for size in channel.pixel_size_nm)
    assert scan.channel.calibrated == calibrated


def test_read_errors_keep_text_that_is_not_utf8(tmp_path):
    """A name (or a reader's line) with Latin-1 bytes still gives the reason, the bytes replaced."""
    path = os.fsencode(tmp_path) + b"/caf\xe9.kvla"
    with open(path, "wb") as file:
        file.write(b"KVLA\n3 3\n0 1\n")
    with pytest.raises(orvisk.ReadError) as raised:
        orvisk.read(path)
    assert str(raised.value).endswith("caf\ufffd.kvla: not a readable KVLA native text grid file")
    assert raised.value.details.startswith("BCGrid::readKVLAFile: ")


def test_a_movie_reads_its_frames_on_demand(tmp_path):
    """The real .asd movie: 32 frames of 200 x 200 at 0.5 nm, 1 s apart; the sum of
    every height of every frame is the one playNano asserts."""
    path = REALFILES / "asd" / "playnano_asd_sample_0.asd"
    if not path.exists():
        pytest.skip(f"{path} absent")
    movie = orvisk.read(path)
    assert isinstance(movie, orvisk.Movie)
    assert len(movie) == 32 and movie.stated_frames == 32 and movie.frame_time_s == 1.0
    assert movie.channel.pixel_size_nm == (0.5, 0.5)
    np.testing.assert_array_equal(movie.data, movie[0].data)
    total = sum(frame.data.astype(np.float64).sum() for frame in movie)
    assert total == pytest.approx(-251179816.91781396, rel=1e-6)
    assert not np.array_equal(movie[1].data, movie[0].data)
    np.testing.assert_array_equal(movie[-1].data, movie.frame(31).data)
    with pytest.raises(IndexError):
        movie.frame(32)
    # A movie cut inside its 21st frame holds 20 whole frames.
    cut = tmp_path / "cut.asd"
    cut.write_bytes(path.read_bytes()[: 174 + 20 * (32 + 80000) + 1000])
    cut_movie = orvisk.read(cut)
    assert len(cut_movie) == 20 and cut_movie.stated_frames == 32
