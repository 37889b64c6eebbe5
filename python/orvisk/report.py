"""The HTML report of analyses, as ``orvisk-batch --html`` writes it.

    import orvisk, orvisk.report
    results = [orvisk.analyse(path, templates=templates) for path in paths]
    orvisk.report.write_html("report", results, names=paths)

Open report/index.html in a browser: the files with thumbnails, a page per
file with its objects outlined in their class colours, the objects by class
and histograms of their sizes (docs/report.md).
"""

from __future__ import annotations

import os
from typing import Iterable, Optional, Sequence, Union

from . import Analysis, _orvisk

__all__ = ["write_html"]


def write_html(folder: Union[str, "os.PathLike[str]"], results: Iterable[Analysis],
               names: Optional[Sequence[str]] = None) -> None:
    """Writes the report of ``results`` (from :func:`orvisk.analyse`, in order) into
    ``folder`` (made when missing). ``names`` are the files' names as the pages
    show them (default: "image 1", "image 2", ...); a file's page and pictures
    are those ``orvisk-batch --html`` writes for the same file, settings and name."""
    results = list(results)
    if names is None:
        names = [f"image {n + 1}" for n in range(len(results))]
    if len(names) != len(results):
        raise ValueError(f"{len(names)} names for {len(results)} results")
    _orvisk.write_html(os.fspath(folder), [(str(name), result._result) for name, result in zip(names, results)])
