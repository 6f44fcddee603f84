#!/usr/bin/env python3
"""cascade-stats --html's page in Debian's Chromium, headless, through
Selenium, opened from file:// with the network cut: what the table shows,
sorts and filters against NumPy, the view of a clicked row, the plots'
data against cascade-stats --json, a database of 100,000 files, and the
Python package's report() and notebook view.

Usage: report_browser_test.py BIN_DIR [SCREENSHOT.png]. Exits 77 (skipped)
where Chromium, its driver or Selenium is absent."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    print("skipped: python3-selenium is not installed")
    sys.exit(77)

import io

import numpy
from PIL import Image

import cascade_tools
from cascade_tools.plot import size_points

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
if not (os.access(CHROMIUM, os.X_OK) and os.access(DRIVER, os.X_OK)):
    print("skipped: chromium and chromium-driver are not installed")
    sys.exit(77)

BIN = pathlib.Path(sys.argv[1])
SCREENSHOT = sys.argv[2] if len(sys.argv) > 2 else None
WAIT = 60  # seconds before a page that does not answer fails the test


def browser(webgl=True):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    # WebGL in software, where the machine has no GPU; or none at all.
    drawing = ("--use-angle=swiftshader", "--enable-unsafe-swiftshader") if webgl else ("--disable-webgl",)
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,1000", *drawing):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.emulateNetworkConditions",
                           {"offline": True, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
    return driver


def wait_for(driver, script, what):
    """The value of `script` once it is truthy."""
    end = time.monotonic() + WAIT
    while time.monotonic() < end:
        got = driver.execute_script(script)
        if got:
            return got
        time.sleep(0.02)
    raise AssertionError(f"{what}: nothing after {WAIT} s")


def open_page(driver, page):
    start = time.monotonic()
    driver.get(pathlib.Path(page).resolve().as_uri())
    wait_for(driver, "return window.cascadeReport", f"{page}: window.cascadeReport")
    return time.monotonic() - start


def check_clean(driver):
    """No console error, and nothing asked of the network."""
    # Too many WebGL contexts is a warning, but the page's views then go blank.
    errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE" or "WebGL contexts" in e["message"]]
    assert not errors, errors
    asked = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            asked.append(message["params"]["request"]["url"])
    remote = [u for u in asked if not u.startswith(("file:", "data:", "blob:", "about:"))]
    assert not remote, remote


def rows(driver):
    return driver.execute_script("return window.cascadeReport.rows()")


def stats(args):
    out = subprocess.run([str(BIN / "cascade-stats"), *args], check=True, capture_output=True).stdout
    return json.loads(out)


def make_database(root, rng):
    """Cascades in folders by energy (and a few by no energy), of 1 to 60
    records of two types, clustered in one or two lumps of the box."""
    paths = []
    for energy in (5, 10, 20):
        for k in range(12):
            paths.append(root / f"E{energy}keV" / f"dir{k % 3}" / f"cascade-{k:02d}.txt")
    paths += [root / "other" / "odd-1.txt", root / "other" / "odd-2.txt"]
    for n, path in enumerate(paths):
        path.parent.mkdir(parents=True, exist_ok=True)
        count = int(rng.integers(1, 60))
        centre = rng.integers(10, 90, size=3)
        positions = (centre + rng.normal(0, 1 + n % 7, size=(count, 3))).round().clip(0, 99).astype(numpy.uint16)
        types = rng.integers(1, 3, size=count)
        sizes = rng.choice([1, 1, 1, 2, 3, 5, 14, 40], size=count)
        params = numpy.stack([types, sizes], axis=1).astype(numpy.float32)
        cascade_tools.write(str(path), positions=positions, params=params, start_time=float(n % 5) * 0.25,
                            box=(100, 100, 100), ntypes=2)
    return [str(p) for p in paths]


def click_head(driver, key):
    driver.find_element(By.CSS_SELECTOR, f'th[data-key="{key}"]').click()


def stable_order(values, descending=False):
    """The files' order sorted by `values` (NaN last), ties in file order."""
    values = numpy.asarray(values, dtype=float)
    present = numpy.flatnonzero(~numpy.isnan(values))
    keys = -values[present] if descending else values[present]
    return list(present[numpy.argsort(keys, kind="stable")]) + list(numpy.flatnonzero(numpy.isnan(values)))


def measure(entry, name):
    """A measure of a --json entry by its dotted name; NaN for none."""
    value = entry
    for part in name.split("."):
        if isinstance(value, list):
            value = value[int(part)]
        elif part in value:
            value = value[part]
        else:
            return float("nan")
    return float("nan") if value is None else float(value)


def test_database(driver, work, rng):
    root = work / "db"
    files = make_database(root, rng)
    page = work / "report.html"
    group = r"E(\d+)keV"
    subprocess.run([str(BIN / "cascade-stats"), "--html", str(page), "--group-by", group, "--type-names",
                    "1=V,2=I", str(root)], check=True)
    entries = [e for e in stats(["--json", "--group-by", group, str(root)]) if e["file"] is not None]
    paths = [e["file"] for e in entries]
    assert sorted(paths) == sorted(str(pathlib.Path(f)) for f in files)
    open_page(driver, page)
    # The table lists every file, in their order until sorted.
    assert driver.execute_script("return window.cascadeReport.files") == len(entries)
    assert rows(driver) == paths
    shown = driver.find_elements(By.CSS_SELECTOR, "tr[data-path]")
    assert [r.get_attribute("data-path") for r in shown] == paths[:len(shown)]
    # Sorts: a click, then a second the other way.
    for key in ("variances.0", "records", "types.2.clustered", "start_time"):
        values = [measure(e, key) for e in entries]
        click_head(driver, key)
        assert rows(driver) == [paths[i] for i in stable_order(values)], key
        click_head(driver, key)
        assert rows(driver) == [paths[i] for i in stable_order(values, descending=True)], key
    click_head(driver, "file")
    assert rows(driver) == sorted(paths)
    click_head(driver, "group")
    numbers = sorted({int(e["group"]) for e in entries if e["group"] is not None})
    expected = [e["file"] for g in numbers for e in entries if e["group"] == str(g)]
    expected += [e["file"] for e in entries if e["group"] is None]
    assert rows(driver) == expected
    # The text filter keeps the paths that hold it, in the order shown.
    search = driver.find_elements(By.CSS_SELECTOR, "input")[0]
    assert search.get_attribute("type") == "search"
    click_head(driver, "records")
    search.send_keys("E10keV/dir1")
    order = stable_order([measure(e, "records") for e in entries])
    assert rows(driver) == [paths[i] for i in order if "E10keV/dir1" in paths[i]]
    search.clear()
    search.send_keys("no such path")
    assert rows(driver) == []
    driver.execute_script("var s = document.querySelector('input[type=search]'); s.value = '';"
                          "s.dispatchEvent(new Event('input'));")
    assert len(rows(driver)) == len(paths)
    # A range of a measure.
    driver.find_element(By.ID, "add-range").click()
    driver.execute_script("var r = document.querySelector('.range select'); r.value = 'records';"
                          "r.dispatchEvent(new Event('change'));")
    low, high = driver.find_elements(By.CSS_SELECTOR, ".range input")
    low.send_keys("10")
    high.send_keys("30")
    assert rows(driver) == [paths[i] for i in order if 10 <= entries[i]["records"] <= 30]
    driver.find_element(By.CSS_SELECTOR, ".range button").click()
    assert len(rows(driver)) == len(paths)
    # A click on a row draws its records.
    for k in range(3):
        row = driver.find_elements(By.CSS_SELECTOR, "tr[data-path]")[k]
        path = row.get_attribute("data-path")
        row.click()
        wait_for(driver, "var v = document.getElementById('cascade-view'); return v.dataset.points && "
                         f"document.getElementById('view-caption').textContent.startsWith({json.dumps(path)});",
                 f"the view of {path}")
        points = int(driver.execute_script("return document.getElementById('cascade-view').dataset.points"))
        assert points == entries[paths.index(path)]["records"], path
        # Each type's colour is on the screen (blue for 1, orange for 2),
        # shaded; the legend's swatches hidden.
        driver.execute_script("document.querySelector('.view-legend').style.visibility = 'hidden'")
        shot = numpy.asarray(Image.open(io.BytesIO(
            driver.find_element(By.ID, "cascade-view").screenshot_as_png)).convert("RGB")).astype(int)
        r, g, b = shot[..., 0], shot[..., 1], shot[..., 2]
        for type_, hue in (("1", (b > r + 60) & (b > g + 20)), ("2", (r > b + 90) & (r > g + 30))):
            if entries[paths.index(path)]["types"].get(type_, {}).get("clusters", 0) > 0:
                assert hue.sum() > 20, (path, type_, int(hue.sum()))
    # One view after another, each drawn.
    for k in range(len(paths)):
        driver.execute_script(f"window.cascadeReport.choose({k})")
        wait_for(driver, "return document.getElementById('cascade-view').dataset.points == "
                         f"{entries[k]['records']}", f"the view of row {k}")
    # The plots over every row, against --json.
    wait_for(driver, "var p = document.getElementById('plot-sizes'); return p.data && p.data.length",
             "the size plot")
    traces = driver.execute_script("return document.getElementById('plot-sizes').data"
                                   ".map(t => [t.meta, t.x, t.y])")
    total = stats(["--json", "--total-only", str(root)])[0]
    assert sorted(t[0] for t in traces) == sorted(int(t) for t in total["types"])
    for type_, x, y in traces:
        histogram = {int(s): n for s, n in total["types"][str(type_)]["sizes"].items() if int(s) > 0}
        want_x, want_y = size_points(histogram)
        assert numpy.allclose(x, want_x) and numpy.allclose(y, want_y), type_
    boxes = driver.execute_script("return document.getElementById('plot-groups').data.map(t => [t.name, t.y])")
    for name, values in boxes:
        group_of = None if name == "(none)" else name
        assert sorted(values) == sorted(e["records"] for e in entries if e["group"] == group_of), name
    scatter = driver.execute_script("var t = document.getElementById('plot-scatter').data[0];"
                                    "return [document.getElementById('scatter-x').value,"
                                    "document.getElementById('scatter-y').value, Array.from(t.x), Array.from(t.y)]")
    kx, ky, xs, ys = scatter
    pairs = sorted((measure(e, kx), measure(e, ky)) for e in entries
                   if not numpy.isnan(measure(e, kx)) and not numpy.isnan(measure(e, ky)))
    assert numpy.allclose(sorted(zip(xs, ys)), pairs)
    check_clean(driver)
    if SCREENSHOT:
        while "descending" not in driver.find_element(By.CSS_SELECTOR, 'th[data-key="records"]').get_attribute("class"):
            click_head(driver, "records")
        driver.execute_script("window.cascadeReport.choose(" + str(paths.index(rows(driver)[0])) + ");"
                              "document.getElementById('table-scroll').scrollLeft = 0;")
        wait_for(driver, "return document.getElementById('cascade-view').dataset.points", "the view")
        time.sleep(0.5)
        driver.save_screenshot(SCREENSHOT)
    return page, root


def test_python(driver, work, page, root):
    """report() writes what the tool writes; a Cascade's notebook view draws
    its records."""
    again = work / "again.html"
    listed = cascade_tools.report([str(root)], str(again), group_by=r"E(\d+)keV", type_names={1: "V", 2: "I"})
    assert listed == 38
    for name in ("table.js", "views-0.js"):
        assert (work / "again_files" / name).read_bytes() == (work / "report_files" / name).read_bytes(), name
    first = sorted(root.rglob("*.txt"))[0]
    cascade = cascade_tools.read(str(first))
    cell = work / "cell.html"
    cell.write_text("<!DOCTYPE html><html><head><meta charset='utf-8'></head><body><div style='width:500px'>"
                    + cascade._repr_html_() + "</div></body></html>")
    driver.get(cell.resolve().as_uri())
    points = wait_for(driver, "var v = document.querySelector('.cascade-view-cell');"
                              "return v && v.dataset.points", "the notebook view")
    assert int(points) == len(cascade)
    check_clean(driver)


def test_without_webgl(work, page):
    """Without WebGL the view is drawn on a plain canvas: every record, each
    type in its colour."""
    driver = browser(webgl=False)
    try:
        open_page(driver, page)
        assert not driver.execute_script("return !!document.createElement('canvas').getContext('webgl')")
        path = rows(driver)[0]
        driver.find_element(By.CSS_SELECTOR, "tr[data-path]").click()
        points = wait_for(driver, "return document.getElementById('cascade-view').dataset.points", "the 2D view")
        entry = [e for e in stats(["--json", path]) if e["file"] is not None][0]
        assert int(points) == entry["records"]
        driver.execute_script("document.querySelector('.view-legend').style.visibility = 'hidden'")
        shot = numpy.asarray(Image.open(io.BytesIO(
            driver.find_element(By.ID, "cascade-view").screenshot_as_png)).convert("RGB")).astype(int)
        r, g, b = shot[..., 0], shot[..., 1], shot[..., 2]
        assert ((b > r + 60) & (b > g + 20)).sum() > 20 and ((r > b + 90) & (r > g + 30)).sum() > 20
        check_clean(driver)
    finally:
        driver.quit()


def test_large(driver, work, rng):
    """A cascade of 100,000 records is drawn; 100,000 small files open and
    answer a sort."""
    big = work / "big"
    big.mkdir()
    count = 100_000
    positions = rng.integers(0, 400, size=(count, 3)).astype(numpy.uint16)
    params = numpy.stack([rng.integers(1, 3, size=count), rng.integers(1, 5, size=count)], axis=1)
    cascade_tools.write(str(big / "large.txt"), positions=positions, params=params.astype(numpy.float32),
                        box=(400, 400, 400), ntypes=2)
    many = work / "many"
    many.mkdir()
    lines = ["#", "0.5", "50 50 50", "2 2"]
    for k in range(100_000):
        records = [f"{(k * 7 + j) % 50} {(k + 3 * j) % 50} {j % 50} 2  1 {1 + j % 2}  2 {1 + (k + j) % 4}"
                   for j in range(10 + k % 21)]
        (many / f"c{k:06d}.txt").write_text("\n".join(lines + records) + "\n")
    page = work / "large.html"
    subprocess.run([str(BIN / "cascade-stats"), "--html", str(page), str(big / "large.txt"), str(many)],
                   check=True)
    opened = open_page(driver, page)
    assert driver.execute_script("return window.cascadeReport.files") == 100_001
    start = time.monotonic()
    click_head(driver, "variances.0")
    first = rows(driver)[0]
    sorted_in = time.monotonic() - start
    entries = [e for e in stats(["--json", str(big / "large.txt"), str(many)]) if e["file"] is not None]
    values = [e["variances"][0] for e in entries]
    assert first == entries[int(numpy.argsort(values, kind="stable")[0])]["file"]
    driver.execute_script("window.cascadeReport.choose(0)")
    start = time.monotonic()
    points = wait_for(driver, "return document.getElementById('cascade-view').dataset.points", "the large view")
    drawn_in = time.monotonic() - start
    assert int(points) == count
    check_clean(driver)
    print(f"100,001 files: opened in {opened:.2f} s, sorted in {sorted_in:.2f} s; "
          f"100,000 records drawn in {drawn_in:.2f} s")


def main():
    rng = numpy.random.default_rng(40)
    with tempfile.TemporaryDirectory() as scratch:
        work = pathlib.Path(scratch)
        driver = browser()
        try:
            page, root = test_database(driver, work, rng)
            test_python(driver, work, page, root)
            test_without_webgl(work, page)
            test_large(driver, work, rng)
        finally:
            driver.quit()
    print("report page: every check passed")


if __name__ == "__main__":
    main()
