"""orvisk.report.write_html: the report of analyses made in Python is the one
orvisk-batch --html writes for the same file, settings and name."""

import orvisk
import orvisk.report

from conftest import SAMPLE, TEMPLATES, run_batch


def test_pages_and_pictures_equal_the_batch_programs(tmp_path):
    data = str(SAMPLE / "sample.grd")
    result = orvisk.analyse(data, templates=TEMPLATES)
    orvisk.report.write_html(tmp_path / "python", [result], names=[data])
    arguments = [part for template in TEMPLATES for part in ("-t", template)]
    run_batch(*arguments, "-o", tmp_path / "report.csv", "--html", tmp_path / "batch", data)
    for part in ("files/f000001.html", "files/f000001.png", "files/f000001-thumb.png", "classes.html",
                 "stats.html", "style.css", "sort.js"):
        assert (tmp_path / "python" / part).read_bytes() == (tmp_path / "batch" / part).read_bytes(), part
    index = (tmp_path / "python" / "index.html").read_text()
    assert "1: 1 done (0 with no objects), 0 failed" in index
    assert 'href="files/f000001.html"' in index


def test_names_show_as_text(tmp_path):
    result = orvisk.analyse(str(SAMPLE / "sample.grd"))
    orvisk.report.write_html(tmp_path, [result, result], names=["<script>alert(1)</script>.grd", 'a"b&c'])
    index = (tmp_path / "index.html").read_text()
    assert "<script>alert" not in index
    assert "&lt;script&gt;alert(1)&lt;/script&gt;.grd" in index
    assert "a&quot;b&amp;c" in index
    assert (tmp_path / "files" / "f000002.html").exists()
    assert not list(tmp_path.rglob("*.part"))
