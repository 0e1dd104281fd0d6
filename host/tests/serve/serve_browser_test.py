"""The console's page in a real headless browser (Debian's chromium, driven by its chromedriver
through python3-selenium): open it with its token, see the drives and LUNs of the built-in array,
create a mirror on two drives picked on the grid, watch its operation, unmask, extend and delete it
(through the confirmation), and see a LUN that another host makes appear without a reload.
Screenshots of each step go to OUTPUT_DIR.

    serve_browser_test.py VDSRAID_EXE OUTPUT_DIR

Exits 77 (skipped, with the reason) where the browser or its driver is not installed."""

import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_server import Console, wait_for  # noqa: E402

SKIP = 77
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
except ImportError as e:  # pragma: no cover - depends on the machine
    # Debian's python3-selenium is in the system's Python, which need not be the first on PATH.
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and os.access("/usr/bin/python3", os.X_OK):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    webdriver = None
    IMPORT_ERROR = str(e)

VDSRAID = None
OUT = None


def skip_reason():
    if webdriver is None:
        return "python3-selenium is not installed (" + IMPORT_ERROR + ")"
    if not os.access(CHROMIUM, os.X_OK):
        return "chromium is not installed"
    if not os.access(DRIVER, os.X_OK):
        return "chromium-driver is not installed"
    return None


class ServeBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.c = Console(VDSRAID).start()
        cls.profile = tempfile.mkdtemp(prefix="vdsraid-chromium-")
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--window-size=1400,1800", "--user-data-dir=" + cls.profile):
            opts.add_argument(flag)
        if os.geteuid() == 0:
            opts.add_argument("--no-sandbox")  # chromium's sandbox refuses to run as root
        cls.driver = webdriver.Chrome(service=Service(DRIVER), options=opts)
        cls.driver.set_page_load_timeout(120)
        cls.shot_no = 0

    @classmethod
    def tearDownClass(cls):
        try:
            cls.driver.quit()
        finally:
            shutil.rmtree(cls.profile, ignore_errors=True)
            cls.c.cleanup()

    # ---- helpers
    def shot(self, name):
        type(self).shot_no += 1
        self.driver.save_screenshot(os.path.join(OUT, "%02d-%s.png" % (self.shot_no, name)))

    def find(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def until(self, what, predicate, timeout=90):
        return wait_for(what, lambda: self._try(predicate), timeout, 0.2)

    @staticmethod
    def _try(predicate):
        try:
            return predicate()
        except Exception:  # the page redraws under us: ask again
            return None

    def press(self, what, find):
        """Clicks what `find` returns, again if the page redrew it in between."""
        def once():
            find().click()
            return True
        self.until("a click on " + what, once, timeout=30)

    def press_in_row(self, identification, css):
        self.press(css, lambda: self.row(identification).find_element(By.CSS_SELECTOR, css))

    def row(self, identification):
        rows = self.find('#lun-table tbody tr[data-identification="%s"]' % identification)
        return rows[0] if rows else None

    def text_of(self, identification, cls):
        """The text of a cell of a LUN's row (None without the row), read again when the table
        is redrawn under the read."""
        def once():
            r = self.row(identification)
            return [r.find_element(By.CSS_SELECTOR, "td." + cls).text if r else None]
        return self.until("the %s of %s" % (cls, identification), once, timeout=30)[0]

    def free_drives(self, n):
        return self.c.free_drives(n)

    # ---- the walk, in order: each step builds on the last
    def test_console_walk(self):
        d = self.driver
        d.get(self.c.url)
        self.until("the drive grid", lambda: len(self.find("#drive-grid .drive[data-index]")) == 14)
        self.until("the LUN table", lambda: len(self.find("#lun-table tbody tr[data-identification]")) == 3)
        self.assertNotIn("token", d.current_url, "the token stays out of the address bar")
        self.assertIn("Lab array", self.find("#subsystem-name")[0].text)
        self.until("both controllers", lambda: len(self.find("#controllers .controller")) == 2)
        self.assertGreater(len(self.find("#drive-grid .drive .extents span[data-lun]")), 0, "extents by LUN")
        self.assertEqual(len(self.find("#drive-grid .drive .spare")), 1, "the built-in array's hot spare")
        self.shot("opened")

        before = {r.get_attribute("data-identification") for r in self.find("#lun-table tbody tr[data-identification]")}
        picks = self.free_drives(2)
        for i in picks:
            self.press("drive %d" % i, lambda: self.find('#drive-grid .drive[data-index="%d"]' % i)[0])
        self.until("the picked drives", lambda: self.find("#create-drives")[0].text == ", ".join(map(str, picks)))
        Select(self.find("#create-type")[0]).select_by_value("mirror")
        self.until("the size query", lambda: self.find("#create-maxsize")[0].get_attribute("data-bytes"))
        self.assertRegex(self.find("#create-maxsize")[0].text, r"GB$")
        self.find("#create-size")[0].send_keys("20G")
        self.shot("picked")
        self.find("#create-submit")[0].click()
        job = self.until("the creation's operation",
                         lambda: [j for j in self.find("#jobs .job") if "create lun mirror" in j.text])
        self.shot("creating")
        self.until("the creation to end", lambda: self.find("#jobs .job[data-state=succeeded]"))
        # The bar is read whole at each try: the job list is redrawn as the page polls.
        self.until("the finished bar at 100%",
                   lambda: "100%" in self.find("#jobs .job[data-state=succeeded] .fill")[0].get_attribute("style"))
        new = self.until("the new LUN's row", lambda: [r.get_attribute("data-identification") for r in
                                                         self.find("#lun-table tbody tr[data-identification]")
                                                         if r.get_attribute("data-identification") not in before])
        ident = new[0]
        self.assertEqual(self.text_of(ident, "type"), "mirror")
        self.assertEqual(self.text_of(ident, "size"), "20.00 GB")
        self.shot("created")

        self.press_in_row(ident, "button.unmask-button")
        box = self.find("#unmask-wwns")[0]
        box.clear()
        box.send_keys("2100001B32A1B2C3; 2100001B32A1B2C4")
        self.find("#panel-ok")[0].click()
        self.until("the unmasking list", lambda: "2100001B32A1B2C4" in self.text_of(ident, "unmask"))
        self.shot("unmasked")

        self.press_in_row(ident, "button.extend")
        self.until("the extension's limit", lambda: re.search(r"B$", self.find("#extend-max")[0].text))
        self.find("#extend-size")[0].send_keys("5G")
        self.find("#panel-ok")[0].click()
        self.until("the extension's operation", lambda: [j for j in self.find("#jobs .job") if "extend lun" in j.text])
        self.shot("extending")
        self.until("the extended size", lambda: self.text_of(ident, "size") == "25.00 GB", timeout=180)
        self.shot("extended")

        self.press_in_row(ident, "button.delete")
        title = self.find("#panel-title")[0].text
        name = self.text_of(ident, "name")
        self.assertIn("Delete LUN", title)
        self.assertIn(name, title, "the confirmation names the LUN")
        self.shot("confirm-delete")
        self.find("#panel-cancel")[0].click()
        self.assertIsNotNone(self.row(ident), "Cancel keeps the LUN")
        self.press_in_row(ident, "button.delete")
        self.find("#panel-ok")[0].click()
        self.until("the LUN's row to go", lambda: self.row(ident) is None)
        self.shot("deleted")

        # A refusal shows with its VDS name.
        self.find("#create-size")[0].clear()
        self.find("#create-size")[0].send_keys("10Q")
        self.find("#create-submit")[0].click()
        self.until("the refusal in the errors", lambda: "USAGE" in self.find("#errors")[0].text)
        self.shot("refused")

        # Another host changes the array: the page shows it without a reload.
        marker = d.execute_script("window.__notReloaded = true; return window.__notReloaded;")
        self.assertTrue(marker)
        docs, rc = self.c.vdsraid_other("create lun simple size=1G drives=%d" % self.free_drives(1)[0])
        self.assertEqual(rc, 0, docs)
        other = docs[0]["lun"]["identification"]
        self.until("the other host's LUN", lambda: self.row(other) is not None)
        self.assertTrue(d.execute_script("return window.__notReloaded === true;"), "the page did not reload")
        self.shot("other-host")
        docs, rc = self.c.vdsraid_other("select lun wwn=" + other, "delete lun")
        self.assertEqual(rc, 0, docs)
        self.until("the other host's deletion", lambda: self.row(other) is None)


if __name__ == "__main__":
    VDSRAID = sys.argv.pop(1)
    OUT = sys.argv.pop(1)
    why = skip_reason()
    if why:
        print("skipped: " + why + "; install chromium, chromium-driver and python3-selenium to run it")
        sys.exit(SKIP)
    os.makedirs(OUT, exist_ok=True)
    for f in os.listdir(OUT):
        if f.endswith(".png"):
            os.unlink(os.path.join(OUT, f))
    unittest.main(verbosity=2)
