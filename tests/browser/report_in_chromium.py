#!/usr/bin/python3
"""orvisk-batch's HTML report opened in Debian's headless Chromium.

Two runs: the bundled sample beside a second generated sample whose name is
markup, matched against the sample's templates; and a few real files from
../shared/realfiles (left out when that folder is absent). On every page of
both reports: no broken image, no console error, no alert. On the index and a
file's object table a click on a column heading sorts the rows. Each file
page's image holds its outlines (pixels in the class colours) and differs from
another file's.

Exit status 77 (skipped) when chromium, chromedriver or selenium is missing.
With --shots DIR the screenshots of the sample's index and file page are kept.
"""
import glob
import io
import os
import shutil
import sys
import tempfile

from report_common import ROUND_COLOUR, arguments, near, run

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from PIL import Image
except ImportError as missing:
    print(f"skipped: {missing}")
    sys.exit(77)

CHROMEDRIVER = "/usr/bin/chromedriver"
HOSTILE = "<script>alert(1)</script>.grd"  # the slash makes a folder of its first part

def make_reports(args, work):
    """The reports to check: (folder, expected exit status)."""
    data = os.path.join(work, "data")
    os.makedirs(os.path.join(data, HOSTILE.split("/")[0]))
    shutil.copy(os.path.join(args.sample, "sample.grd"), os.path.join(data, "sample.grd"))
    other = os.path.join(work, "other")
    status, err = run([args.make_sample, "--seed", "2", other])
    assert status == 0, err
    shutil.copy(os.path.join(other, "sample.grd"), os.path.join(data, HOSTILE))
    templates = []
    for name in ("round.kvla", "dumbbell.kvla", "rod.grd", "ring.kvla"):
        templates += ["-t", os.path.join(args.sample, name)]
    reports = []
    sample_report = os.path.join(work, "sample-report")
    # From the work folder, so the report names the files as a user would give them.
    status, err = run([args.batch, *templates, "-o", "all.csv", "--html", "sample-report", "data"], work)
    assert status == 0, err
    reports.append(sample_report)

    real = sorted(glob.glob(os.path.join(args.realfiles, "gwy", "*.gwy")))[:2]
    real += sorted(glob.glob(os.path.join(args.realfiles, "wsxm", "*.top")))[:1]
    real += sorted(glob.glob(os.path.join(args.realfiles, "nanoscope", "*.003")))[:1]
    real += sorted(glob.glob(os.path.join(args.realfiles, "surfer", "*surfer7.grd")))[:1]  # fails: a row with its reason
    if real:
        listing = os.path.join(work, "real.txt")
        with open(listing, "w") as out:
            out.write("".join(path + "\n" for path in real))
        real_report = os.path.join(work, "real-report")
        status, err = run([args.batch, "--files-from", listing, "--html", real_report])
        assert status in (0, 1), err
        assert os.path.exists(os.path.join(real_report, "index.html")), err
        reports.append(real_report)
    else:
        print("real files absent: only the sample's report is checked")
    return reports


def open_browser():
    options = webdriver.ChromeOptions()
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,1000"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


def check_page(driver, path):
    """Opens a page; every image loaded, no console error, no alert."""
    driver.get("file://" + path)
    try:
        alert = driver.switch_to.alert
        raise AssertionError(f"{path}: an alert opened: {alert.text}")
    except NoAlertPresentException:
        pass
    broken = driver.execute_script(
        "return Array.from(document.images).filter(i => !i.complete || i.naturalWidth === 0).map(i => i.src);")
    assert not broken, f"{path}: broken images {broken}"
    errors = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
    assert not errors, f"{path}: console errors {errors}"
    return driver.execute_script("return document.images.length;")


def column_values(driver, table, column):
    return driver.execute_script(
        "var t = document.querySelector(arguments[0]);"
        "return Array.from(t.tBodies[0].rows).map(r => r.cells[arguments[1]].getAttribute('data-v'));",
        table, column)


def check_sorting(driver, page, table, heading):
    driver.get("file://" + page)
    headings = driver.find_elements(By.CSS_SELECTOR, table + " thead th")
    column = [h.text for h in headings].index(heading)
    before = column_values(driver, table, column)
    numbers = lambda values: [float(v) for v in values if v]
    headings[column].click()
    rising = column_values(driver, table, column)
    assert numbers(rising) == sorted(numbers(before)), f"{page}: {heading} not sorted up"
    headings[column].click()
    falling = column_values(driver, table, column)
    assert numbers(falling) == sorted(numbers(before), reverse=True), f"{page}: {heading} not sorted down"
    assert rising != falling, f"{page}: sorting {heading} did not reorder the rows"


def view_shot(driver, page):
    driver.get("file://" + page)
    return Image.open(io.BytesIO(driver.find_element(By.CSS_SELECTOR, ".view").screenshot_as_png)).convert("RGB")


def main():
    args = arguments("--realfiles", "--shots")
    if not (shutil.which("chromium") and os.access(CHROMEDRIVER, os.X_OK)):
        print("skipped: chromium or chromedriver is not installed")
        return 77

    work = tempfile.mkdtemp(prefix="orvisk-browser-")
    driver = open_browser()
    try:
        reports = make_reports(args, work)
        for report in reports:
            pages = sorted(glob.glob(os.path.join(report, "*.html")) + glob.glob(os.path.join(report, "files", "*.html")))
            images = sum(check_page(driver, page) for page in pages)
            print(f"{report}: {len(pages)} pages, {images} images, all loaded, no console error")

        sample_report = reports[0]
        index = os.path.join(sample_report, "index.html")
        check_sorting(driver, index, "table.files", "#")
        files = sorted(glob.glob(os.path.join(sample_report, "files", "*.html")))
        assert len(files) == 2, files
        check_sorting(driver, files[0], "table.objects", "Area_nm2")
        if len(reports) > 1:
            check_sorting(driver, os.path.join(reports[1], "index.html"), "table.files", "pixel (nm)")

        driver.get("file://" + index)
        assert HOSTILE in driver.find_element(By.CSS_SELECTOR, "table.files").text, "the markup name is not shown as text"

        shots = [view_shot(driver, page) for page in files]
        for page, shot in zip(files, shots):
            colours = shot.getcolors(maxcolors=1 << 20)
            assert colours is not None and len(colours) > 50, f"{page}: the image is blank"
            outline = sum(count for count, pixel in colours if near(pixel, ROUND_COLOUR))
            assert outline > 200, f"{page}: no outlines of the first class ({outline} pixels)"
        assert shots[0].size != shots[1].size or list(shots[0].getdata()) != list(shots[1].getdata()), \
            "two files' pages show the same image"
        print("sorting, escaping and outlines checked")

        if args.shots:
            os.makedirs(args.shots, exist_ok=True)
            driver.set_window_size(1100, 760)
            driver.get("file://" + index)
            driver.save_screenshot(os.path.join(args.shots, "report-index.png"))
            driver.set_window_size(1100, 1160)
            driver.get("file://" + files[1])
            driver.save_screenshot(os.path.join(args.shots, "report-file.png"))
            driver.get("file://" + os.path.join(sample_report, "classes.html"))
            driver.save_screenshot(os.path.join(args.shots, "report-classes.png"))
            for name in ("report-index.png", "report-file.png", "report-classes.png"):
                # 128 colours keep the pictures small enough for the package's docs.
                shot = Image.open(os.path.join(args.shots, name)).convert("RGB")
                shot.quantize(colors=128, dither=Image.Dither.NONE).save(os.path.join(args.shots, name), optimize=True)
            print(f"screenshots in {args.shots}")
    finally:
        driver.quit()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
