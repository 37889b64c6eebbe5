"""Height files of scanning probe microscopes and Orvisk's analysis, from Python.

    import orvisk
    scan = orvisk.read("image.gwy")            # any format the programs read
    heights = scan.data                        # numpy array, rows as the pictures show them
    result = orvisk.analyse("sample/sample.grd",
                            templates=["sample/round.kvla", "sample/rod.grd"])
    result.objects                             # the object table, a column per name
    result.report_csv()                        # the text `orvisk-batch -o` writes

Arrays put the top row of the pictures first (the grid's highest y) and x
along the columns. Heights are in nm where the channel is a length, else in
the channel's units. Which calls copy and which give views: docs/python.md.
"""

from __future__ import annotations

import csv
import io
import os
import sys
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, Iterator, List, Mapping, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from . import _orvisk

__all__ = [
    "Analysis", "Channel", "Movie", "Planes", "ReadError", "Scan", "Setting", "SETTINGS", "analyse", "read",
    "summary_csv", "write_grd", "write_kvla",
]

ReadError = _orvisk.ReadError
ReadError.__doc__ = ("A height file could not be read: the message is the programs' one line (\"cannot read F: it is "
                     "cut short ...\"); `reason` the words after \"cannot read F: \"; `details` holds what the readers "
                     "said.")

PathLike = Union[str, "os.PathLike[str]"]
PixelSize = Union[float, Tuple[float, float]]


def _pixel_pair(pixel_size_nm: PixelSize) -> Tuple[float, float]:
    if np.ndim(pixel_size_nm) == 0:
        return float(pixel_size_nm), float(pixel_size_nm)  # type: ignore[arg-type]
    x, y = pixel_size_nm  # type: ignore[misc]
    return float(x), float(y)


@dataclass(frozen=True)
class Channel:
    """One plane of a scan.

    ``data`` is a numpy array of shape (rows, columns) with the top row of the
    pictures first: a read-only float32 view of the samples when the plane
    stores heights unscaled, else a float64 copy of the heights.
    """

    name: str
    units: str
    calibrated: bool
    pixel_size_nm: Tuple[float, float]
    extent_nm: Tuple[float, float, float, float]
    _grid: Any = field(repr=False, compare=False)

    @property
    def data(self) -> np.ndarray:
        return self._grid.array(self.name)

    @property
    def shape(self) -> Tuple[int, int]:
        nx, ny = self._grid.lattice[:2]
        return ny, nx


class Scan:
    """A height file as read (or an array given to :meth:`from_array`).

    ``channels`` maps each channel's name to its :class:`Channel`, in file
    order; ``format`` is the name the format table gives the file's format.
    """

    def __init__(self, grid: Any, name: str):
        self._grid = grid
        self.name = name
        nx, ny, min_x, max_x, min_y, max_y = grid.lattice
        pixel = ((max_x - min_x) / (nx - 1) if nx > 1 else 0.0,
                 (max_y - min_y) / (ny - 1) if ny > 1 else 0.0)
        self.channels: Dict[str, Channel] = {
            plane: Channel(plane, units, calibrated, pixel, (min_x, max_x, min_y, max_y), grid)
            for plane, units, _scale, calibrated in grid.planes
        }

    @property
    def format(self) -> str:
        return self._grid.format

    @property
    def path(self) -> str:
        return self._grid.path

    @property
    def messages(self) -> str:
        """What the reader said about the file while reading it (empty for most files)."""
        return self._grid.messages

    @property
    def channel(self) -> Channel:
        """The first channel: the one the analysis takes unless told otherwise."""
        return next(iter(self.channels.values()))

    @property
    def data(self) -> np.ndarray:
        """The first channel's heights."""
        return self.channel.data

    def __getitem__(self, name: str) -> Channel:
        return self.channels[name]

    def __repr__(self) -> str:
        nx, ny = self._grid.lattice[:2]
        return f"<orvisk.Scan {self.name!r}: {self.format}, {nx} x {ny}, channels {list(self.channels)}>"

    @classmethod
    def from_array(cls, heights_nm: Any, pixel_size_nm: PixelSize, name: str = "array") -> "Scan":
        """A scan of one channel in nm from a 2-D array (top row first), copied.

        ``pixel_size_nm`` is one number or (x, y); the lattice starts at (0, 0).
        """
        x, y = _pixel_pair(pixel_size_nm)
        return cls(_orvisk.from_array(heights_nm, x, y, name), name)


class Movie(Scan):
    """A high-speed AFM movie (.asd): a :class:`Scan` of its first frame whose
    other frames are read from the file on demand, one at a time.

    ``len(movie)`` is the number of whole frames; ``movie.frame(k)`` (or
    ``movie[k]`` with an integer, k from 0) is frame k as a :class:`Scan`;
    iterating gives every frame in order; ``frame_time_s`` is the time from
    one frame to the next. Frame k was taken ``k * frame_time_s`` after the first.
    """

    def __init__(self, movie: Any, name: str):
        self._movie = movie
        super().__init__(movie.frame(0), name)

    def __len__(self) -> int:
        return self._movie.frames

    @property
    def frame_time_s(self) -> float:
        return self._movie.frame_time_s

    @property
    def stated_frames(self) -> int:
        """The frames the header claims; more than ``len`` for a movie cut short."""
        return self._movie.stated_frames

    def frame(self, index: int) -> Scan:
        if index < 0:
            index += len(self)
        return Scan(self._movie.frame(index), self.name)

    def __getitem__(self, key: Any) -> Any:
        if isinstance(key, int):
            return self.frame(key)
        return super().__getitem__(key)

    def __iter__(self) -> Iterator[Scan]:
        for index in range(len(self)):
            yield self.frame(index)

    def __repr__(self) -> str:
        nx, ny = self._grid.lattice[:2]
        return (f"<orvisk.Movie {self.name!r}: {len(self)} frames of {nx} x {ny}, "
                f"{self.frame_time_s} s apart, channels {list(self.channels)}>")


def read(path: PathLike) -> Scan:
    """Reads a height file in any supported format; :class:`ReadError` when it cannot.

    A movie (.asd) gives a :class:`Movie`, whose frames are read on demand."""
    path = os.fspath(path)
    if _orvisk.is_movie(path):
        movie = _orvisk.open_movie(path)
        if movie.messages:
            print(movie.messages, file=sys.stderr)
        return Movie(movie, os.path.basename(path) or path)
    grid = _orvisk.read(path)
    if grid.messages:
        print(grid.messages, file=sys.stderr)
    return Scan(grid, os.path.basename(path) or path)


def _write(path: PathLike, array: Any, pixel_size_nm: PixelSize, binary: bool) -> None:
    x, y = _pixel_pair(pixel_size_nm)
    _orvisk.write_grid(os.fspath(path), array, x, y, binary)


def roughness(heights_nm: Any, objects: Any = None) -> Dict[str, float]:
    """Areal roughness (ISO 25178 height parameters Sa, Sq, Sp, Sv, Sz, Ssk, Sku) of a 2-D height array,
    as the per-image summary gives it; with a boolean ``objects`` mask of the same shape also the
    values of the substrate alone (keys with ``_substrate``)."""
    return dict(_orvisk.roughness(heights_nm, objects))


def write_kvla(path: PathLike, heights_nm: Any, pixel_size_nm: PixelSize) -> None:
    """Writes a 2-D array (top row first) as a KVLA text grid in nm, as templates are kept."""
    _write(path, heights_nm, pixel_size_nm, False)


def write_grd(path: PathLike, heights_nm: Any, pixel_size_nm: PixelSize) -> None:
    """Writes a 2-D array (top row first) as a DSBB binary grid of doubles in nm."""
    _write(path, heights_nm, pixel_size_nm, True)


@dataclass(frozen=True)
class Setting:
    """One analysis setting as orvisk-batch takes it (``--name-with-dashes``)."""

    name: str
    kind: str  # "number", "switch" or "choice"
    default: Union[float, int]
    minimum: float
    maximum: float
    help: str
    choices: Tuple[str, ...] = ()


SETTINGS: Mapping[str, Setting] = {
    row["name"]: Setting(row["name"], row["kind"], row["default"], row["minimum"], row["maximum"], row["help"],
                         tuple(row["choices"]))
    for row in _orvisk.settings_table()
}
"""The analysis settings by name, with their defaults and ranges, from the programs' own table."""


class Planes(NamedTuple):
    """The analysis planes, top row first: levelled heights, the thresholded mask, object labels."""

    flattened: np.ndarray  # float32 view: heights after levelling
    mask: np.ndarray  # bool copy: above the height threshold
    labels: np.ndarray  # int32 copy: Object_ID + 1 on each kept object, 0 elsewhere (as --save-plane labels)


class Analysis:
    """What :func:`analyse` found."""

    def __init__(self, result: Any, settings: Dict[str, Union[float, int]]):
        self._result = result
        self.settings = settings
        self.threshold_nm: float = result.threshold_height
        self.substrate_points: List[Tuple[int, int]] = result.substrate_points

    def report_csv(self) -> str:
        """The report, byte for byte as ``orvisk-batch -o`` writes it for the same file and settings."""
        return self._result.report

    @property
    def rows(self) -> List[Dict[str, Union[int, float, str]]]:
        """The report's rows as dicts keyed by the lower-case column names."""
        reader = csv.reader(io.StringIO(self._result.report, newline=""))
        header = [name.lower() for name in next(reader)]
        rows = []
        for record in reader:
            row: Dict[str, Union[int, float, str]] = {}
            for key, text in zip(header, record):
                row[key] = _number(text)
            rows.append(row)
        return rows

    @property
    def objects(self) -> Dict[str, np.ndarray]:
        """The object table of ``orvisk-batch --objects``: one array per column, keyed by the
        lower-case column names in the table's order, one entry per kept object. Positions,
        areas, heights and fits are float64 (NaN where the table leaves a fit empty), the
        object ids and boxes int32, the template names str ("" where empty).
        ``pandas.DataFrame(result.objects)`` makes it a frame."""
        columns = self._result.object_columns
        return {name: np.asarray(values, dtype=str) if isinstance(values, list) else values
                for name, values in columns.items()}

    def objects_csv(self) -> str:
        """The object table, byte for byte as ``orvisk-batch --objects`` writes it for the same file and settings."""
        return self._result.object_table

    def summary(self, file: str = "") -> Dict[str, Union[int, float, str]]:
        """This analysis's row of the per-image summary (``orvisk-batch --summary``), keyed by the
        summary's column names (``Sa_nm``, ``Count_round.kvla``, ...); ``file`` fills the ``File`` column.
        Numbers are int or float, as the table writes them."""
        reader = csv.reader(io.StringIO(summary_csv([(file, self)]), newline=""))
        header = next(reader)
        return {key: _number(text) for key, text in zip(header, next(reader))}

    @property
    def plane_names(self) -> List[str]:
        return self._result.plane_names

    def plane(self, name: str) -> np.ndarray:
        """Any plane of the analysis by name ("data", "substrate", "flat", "splat", ...)."""
        return self._result.array(name)

    @property
    def planes(self) -> Planes:
        components = np.asarray(self._result.array("thresholded_components"))
        labels = np.where(components >= 0, components + 1, 0).astype(np.int32)
        return Planes(self._result.array("flat"), self._result.array("height_threshold") != 0, labels)


def _number(text: str) -> Union[int, float, str]:
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


def summary_csv(entries: Iterable[Tuple[str, Union[Analysis, BaseException, str]]]) -> str:
    """The per-image summary, byte for byte as ``orvisk-batch --summary`` writes it: one row per
    ``(file, result)`` pair in order, ``result`` an :class:`Analysis`, or for a file that failed the
    exception raised or the reason as text (status ``failed``, its other cells empty; a
    :class:`ReadError` gives the batch program's reason, ``cannot read the data file: it ...``).
    The ``Count_`` columns are the templates of the first analysis."""
    pairs = []
    for name, result in entries:
        if isinstance(result, Analysis):
            pairs.append((os.fspath(name), result._result))
        elif isinstance(result, ReadError) and getattr(result, "reason", ""):
            pairs.append((os.fspath(name), "cannot read the data file: " + result.reason))
        else:
            pairs.append((os.fspath(name), str(result)))
    return _orvisk.summary_table(pairs)


def _setting_value(name: str, value: Any) -> float:
    setting = SETTINGS.get(name)
    if setting is not None and isinstance(value, str) and setting.choices:
        if value not in setting.choices:
            raise ValueError(f"{name}: expected one of {', '.join(setting.choices)}, not {value!r}")
        return float(setting.choices.index(value))
    if isinstance(value, (bool, np.bool_)):
        return float(int(value))
    return float(value)


DataSource = Union[PathLike, Scan]


def analyse(data: DataSource, templates: Iterable[Union[PathLike, Scan]] = (), channel: Optional[str] = None, *,
            substrate_points: Optional[Sequence[Tuple[int, int]]] = None, force: bool = False,
            threads: Optional[int] = None, progress: Optional[Callable[[int, int, int, int], Any]] = None,
            **settings: Any) -> Analysis:
    """Runs orvisk-batch's analysis and matching on a file or a :class:`Scan`.

    ``templates`` are files or scans, in order (a file's template is named
    after its base name, a scan's after its name). ``channel`` picks a scan's
    channel (default: the first; a file is always analysed on its first).
    The settings are those of :data:`SETTINGS` by name (``height_threshold=0.3``;
    a choice by name or index). ``substrate_points`` are three (x, y) samples,
    by default those the programs start from. ``force`` matches even when a
    template's pixel size makes the run implausible. ``threads`` is the
    matching's thread count (default: every processor); the report is the same
    for any. ``progress(object, objects, template, templates)`` is called as the
    matching goes; Ctrl-C or an exception from it stops the run and is raised.
    """
    pairs = []
    for template in templates:
        if isinstance(template, Scan):
            pairs.append((template._grid, template.name))
        else:
            path = os.fspath(template)
            pairs.append((path, path.replace("\\", "/").rsplit("/", 1)[-1]))
    numbers = {name: _setting_value(name, value) for name, value in settings.items()}
    if isinstance(data, Scan):
        source: Any = data._grid
        if channel is not None and channel not in data.channels:
            raise KeyError(channel)
    else:
        source = os.fspath(data)
        if channel is not None:
            scan = read(source)
            if channel not in scan.channels:
                raise KeyError(channel)
            source = scan._grid
    points = [tuple(int(v) for v in point) for point in substrate_points] if substrate_points is not None else None
    result = _orvisk.analyse(source, channel or "", pairs, numbers, points, force, threads or 0, progress)
    return Analysis(result, numbers)
