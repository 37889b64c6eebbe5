#!/usr/bin/python3
"""orvisk-batch's HTML report drawn by Debian's headless Firefox (firefox-esr).

Firefox has no driver in Debian, so this takes its own screenshots
(`firefox --headless --screenshot`): the index, and the pages of two files
matched against the sample's templates. The index shows its table (not a
blank page), each file page shows outlines in the first class's colour, and
the two file pages differ. The scripted checks (sorting, console, escaping)
run in Chromium (report_in_chromium.py).

Exit status 77 (skipped) when firefox-esr or PIL is missing.
"""
import glob
import os
import shutil
import sys
import tempfile

from report_common import ROUND_COLOUR, arguments, near, run

try:
    from PIL import Image
except ImportError as missing:
    print(f"skipped: {missing}")
    sys.exit(77)

FIREFOX = "firefox-esr"

def screenshot(page, shot, home):
    """Firefox's picture of the page, 1200 x 1400 pixels."""
    env = dict(os.environ, HOME=home, MOZ_HEADLESS="1")
    status, err = run([FIREFOX, "--headless", "--no-remote", "--profile", os.path.join(home, "profile"),
                       "--window-size=1200,1400", "--screenshot", shot, "file://" + page], env=env)
    assert status == 0 and os.path.exists(shot), f"{page}: firefox gave {status}: {err}"
    return Image.open(shot).convert("RGB")


def main():
    args = arguments()
    if not shutil.which(FIREFOX):
        print(f"skipped: {FIREFOX} is not installed")
        return 77

    work = tempfile.mkdtemp(prefix="orvisk-firefox-")
    try:
        os.makedirs(os.path.join(work, "profile"))
        data = os.path.join(work, "data")
        os.makedirs(data)
        shutil.copy(os.path.join(args.sample, "sample.grd"), os.path.join(data, "sample.grd"))
        other = os.path.join(work, "other")
        status, err = run([args.make_sample, "--seed", "2", other])
        assert status == 0, err
        shutil.copy(os.path.join(other, "sample.grd"), os.path.join(data, "second.grd"))
        templates = []
        for name in ("round.kvla", "dumbbell.kvla", "rod.grd", "ring.kvla"):
            templates += ["-t", os.path.join(args.sample, name)]
        report = os.path.join(work, "report")
        status, err = run([args.batch, *templates, "-o", "all.csv", "--html", report, "data"], work)
        assert status == 0, err

        index = screenshot(os.path.join(report, "index.html"), os.path.join(work, "index.png"), work)
        colours = index.getcolors(maxcolors=1 << 20)
        assert colours is not None and len(colours) > 50, "the index is blank"

        files = sorted(glob.glob(os.path.join(report, "files", "*.html")))
        assert len(files) == 2, files
        shots = [screenshot(page, os.path.join(work, f"file{k}.png"), work) for k, page in enumerate(files)]
        for page, shot in zip(files, shots):
            colours = shot.getcolors(maxcolors=1 << 20)
            assert colours is not None and len(colours) > 50, f"{page}: the page is blank"
            outline = sum(count for count, pixel in colours if near(pixel, ROUND_COLOUR))
            assert outline > 200, f"{page}: no outlines of the first class ({outline} pixels)"
        assert list(shots[0].getdata()) != list(shots[1].getdata()), "two files' pages look the same"
        print(f"{report}: the index and {len(files)} file pages drawn by Firefox, outlines shown")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
