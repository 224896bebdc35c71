"""The web workspace in a real browser: headless Chromium against kaalukoda-server.

    /usr/bin/python3 tests/browser/workspace_test.py build/bin/kaalukoda-server

One Chromium serves every test; each group of tests has its own service on a
free loopback port with a database in a temporary folder. Chromium,
chromedriver and axe-core come from scripts/setup.sh; without them the tests
fail and say so.
"""

import json
import os
import sqlite3
import statistics
import sys
import unittest
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import browser  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


def gone(element):
    """True once element's page has been replaced. Chromium may answer a
    question about a node of the page being replaced with an inspector error
    rather than a stale reference: that too means the page is gone."""
    try:
        return expected_conditions.staleness_of(element)(DRIVER)
    except WebDriverException as e:
        if "does not belong to the document" in str(e):
            return True
        raise

BINARY = None
DRIVER = None

IDEA = ("Keelata energiajookide müük alla 18-aastastele, sest need kahjustavad noorte und. "
        "Eesmärk on vähendada tarbimist 30% võrra aastaks 2030.")
TOKEN = "proovivõti-7f3a9c-0123456789abcdef"
HOSTILE = [
    "<script>window.__pwned=1</script>",
    "\"><img src=x onerror=window.__pwned=1>",
    "javascript:window.__pwned=1",
    "'><svg onload=window.__pwned=1>",
]
TABS = ["hupotees", "stsenaariumid", "mojud", "ajalugu", "eksport"]


def setUpModule():
    global DRIVER
    missing = [p for p in (browser.CHROMIUM, browser.CHROMEDRIVER, browser.AXE) if not os.path.exists(p)]
    if missing:
        raise RuntimeError("the browser tests need " + ", ".join(missing) + "; run scripts/setup.sh")
    if BINARY is None or not os.access(BINARY, os.X_OK):
        raise RuntimeError("give the kaalukoda-server binary as the first argument (got %r)" % BINARY)
    DRIVER = browser.chromium()


def tearDownModule():
    if DRIVER is not None:
        DRIVER.quit()


def api(server, method, path, body=None):
    """A JSON API request as a program (not a page) makes it: (status, parsed body)."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(server.base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=browser.DEADLINE) as r:
            raw = r.read()
            return r.status, json.loads(raw) if raw else None
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")


def analysis_id(url):
    """The id in a page address /analuus/{id}/{page}."""
    path = urllib.parse.urlsplit(url).path
    assert path.startswith("/analuus/"), url
    return urllib.parse.unquote(path[len("/analuus/"):].rsplit("/", 1)[0])


class Page(unittest.TestCase):
    """What every group shares: visiting pages and checking the console."""

    server = None

    @classmethod
    def tearDownClass(cls):
        if cls.server is not None:
            cls.server.close()

    def setUp(self):
        browser.browser_errors(DRIVER)  # what an earlier test left behind is its own
        self.statuses = set()

    def tearDown(self):
        self.assertEqual(self.errors(), [], "console errors on " + DRIVER.current_url)

    def expect_status(self, status):
        """A page of this status is what the test wants: Chromium's note about it is no error."""
        self.statuses.add(status)

    def errors(self):
        """The console's SEVERE messages, without the notes on pages answered as expected."""
        notes = tuple("Failed to load resource: the server responded with a status of %d " % n
                      for n in self.statuses)
        return [m for m in browser.browser_errors(DRIVER) if not (notes and any(n in m for n in notes))]

    def visit(self, path):
        DRIVER.get(self.server.base + path)
        self.assertEqual(self.errors(), [], "console errors on " + path)

    def press(self, element, key=None):
        """Clicks element (or sends it key) and waits for the page it leads to."""
        old = self.find("html")
        if key is None:
            element.click()
        else:
            element.send_keys(key)
        WebDriverWait(DRIVER, browser.DEADLINE).until(lambda d: gone(old))
        WebDriverWait(DRIVER, browser.DEADLINE).until(
            lambda d: d.execute_script("return document.readyState") == "complete")

    def find(self, css):
        return DRIVER.find_element(By.CSS_SELECTOR, css)

    def finds(self, css):
        return DRIVER.find_elements(By.CSS_SELECTOR, css)

    def text(self, css):
        found = self.finds(css)
        return "\n".join(e.text for e in found)

    def submit_idea(self, idea):
        self.visit("/")
        field = self.find("#idee")
        field.clear()
        field.send_keys(idea)
        self.press(self.find("section.idea button[type=submit]"))

    def create(self, idea=IDEA):
        self.submit_idea(idea)
        self.assertIn("/hupotees", DRIVER.current_url, self.text("p.error"))
        return analysis_id(DRIVER.current_url)

    def page(self, aid, tab):
        self.visit("/analuus/%s/%s" % (urllib.parse.quote(aid, safe=""), tab))


class Workspace(Page):
    """The main path without an access key."""

    @classmethod
    def setUpClass(cls):
        cls.server = browser.Server(BINARY)
        DRIVER.delete_all_cookies()

    def test_idea_form(self):
        self.expect_status(400)
        self.submit_idea("Liiga lühike")
        error = self.find("#idee-viga")
        self.assertEqual(error.text, "Kirjelda ideed vähemalt 15 tähemärgiga.")
        self.assertEqual(self.find("#idee").get_attribute("aria-describedby"), "idee-viga")
        self.assertEqual(self.find("#idee").get_attribute("value"), "Liiga lühike")
        aid = self.create()
        self.assertEqual(self.find("nav.tabs a[aria-current=page]").text, "Hüpotees")
        self.visit("/")
        links = [a.get_attribute("href") for a in self.finds("ul.analyses a")]
        self.assertTrue(any(analysis_id(h) == aid for h in links), links)

    def test_answer_changes_field_flaws_and_figures(self):
        aid = self.create("Keelata energiajookide müük alla 18-aastastele, sest need kahjustavad noorte und.")
        before = {k: self.text(k) for k in ("dl.fields", "ul.flaws")}
        figures = self.text("table.figures")
        self.assertIn("Sekkumine", figures)
        question = self.finds("ol.questions > li")[0]  # the expected result: answering it mends a flaw
        question.find_element(By.CSS_SELECTOR, "textarea").send_keys(
            "Noorte energiajookide tarbimine väheneb; mõõdik on tarbijate osakaal uuringus.")
        self.press(question.find_element(By.CSS_SELECTOR, "button[type=submit]"))
        self.assertIn("muudetud=2", DRIVER.current_url)
        self.assertEqual(analysis_id(DRIVER.current_url), aid)
        after = {k: self.text(k) for k in before}
        for k in before:
            self.assertNotEqual(before[k], after[k], k)
        self.assertIn("tarbijate osakaal uuringus", self.text("dl.fields"))
        # The projection is computed again after the answer; the page shows the
        # new figures and says whether their central values moved.
        change = self.text("section.change")
        self.assertIn("Salvestatud versioon 2", change)
        if self.text("table.figures") != figures:
            self.assertIn("→", change)
        else:
            self.assertIn("Prognoosi keskmised väärtused ei muutunud.", change)

    def chart_data(self):
        shapes = self.finds("figure.chart svg path, figure.chart svg polygon, figure.chart svg polyline")
        self.assertTrue(shapes, "no chart on the scenarios page")
        return [s.get_attribute("d") or s.get_attribute("points") for s in shapes]

    def edit_prevalence(self, value):
        field = self.find("#e-prevalence-v")
        field.clear()
        field.send_keys(value)
        self.press(self.find("form[action$='/eeldused'] button[type=submit]"))
        self.assertIn("muudetud=", DRIVER.current_url, self.text("p.error"))

    def test_assumption_changes_chart(self):
        aid = self.create()
        self.page(aid, "stsenaariumid")
        before = self.chart_data()
        old = self.find("#e-prevalence-v").get_attribute("value")
        self.edit_prevalence(str(float(old) * 1.5))
        self.assertNotEqual(self.chart_data(), before)
        self.assertIn("→", self.text("section.change"))

    def test_restore(self):
        aid = self.create()
        self.page(aid, "stsenaariumid")
        original = self.find("#e-prevalence-v").get_attribute("value")
        self.edit_prevalence(str(float(original) * 1.5))
        self.assertNotEqual(self.find("#e-prevalence-v").get_attribute("value"), original)
        self.page(aid, "ajalugu")
        count = len(self.finds("ol.versions > li"))
        self.assertEqual(count, 2)
        button = [b for b in self.finds("ol.versions button") if b.text == "Taasta versioon 1"]
        self.assertEqual(len(button), 1)
        self.press(button[0])
        self.assertIn("/ajalugu?muudetud=3", DRIVER.current_url)
        self.assertEqual(len(self.finds("ol.versions > li")), count + 1)
        self.assertIn("Versioon 3", self.text("ol.versions li.current"))
        self.page(aid, "stsenaariumid")
        self.assertEqual(self.find("#e-prevalence-v").get_attribute("value"), original)

    def test_csv_download(self):
        aid = self.create()
        self.page(aid, "eksport")
        link = self.find("a[href$='/eksport/analuus.csv']")
        cookie = DRIVER.get_cookie("kaalukoda_sessioon")
        self.assertIsNotNone(cookie)
        status, headers, body = self.server.get(
            urllib.parse.urlsplit(link.get_attribute("href")).path,
            headers={"Cookie": "%s=%s" % (cookie["name"], cookie["value"])})
        self.assertEqual(status, 200)
        self.assertIn("attachment", headers.get("Content-Disposition", ""))
        self.assertIn("analuus.csv", headers.get("Content-Disposition", ""))
        lines = body.decode("utf-8").lstrip("\ufeff").splitlines()
        self.assertEqual(lines[0], "scenario_id,scenario_name,kind,year,low,central,high")
        self.assertGreater(len(lines), 2)
        self.assertEqual(analysis_id(DRIVER.current_url), aid)

    def focused(self):
        return DRIVER.switch_to.active_element

    def tab_to(self, matches, limit=60):
        """Presses Tab until matches(active element) holds; the element, its focus visible."""
        for _ in range(limit):
            self.focused().send_keys(Keys.TAB)
            el = self.focused()
            if matches(el):
                self.assertTrue(DRIVER.execute_script("return arguments[0].matches(':focus-visible')", el),
                                "focus not visible on " + el.get_attribute("outerHTML")[:120])
                outline = DRIVER.execute_script("return getComputedStyle(arguments[0]).outlineStyle", el)
                self.assertNotEqual(outline, "none", el.get_attribute("outerHTML")[:120])
                return el
        self.fail("Tab never reached the element on " + DRIVER.current_url)

    def test_keyboard_only(self):
        self.visit("/")
        idea = self.tab_to(lambda e: e.get_attribute("id") == "idee")
        idea.send_keys(IDEA)
        button = self.tab_to(lambda e: e.tag_name == "button" and e.text == "Analüüsi ideed")
        self.press(button, Keys.ENTER)
        self.assertIn("/hupotees", DRIVER.current_url)
        aid = analysis_id(DRIVER.current_url)
        tab = self.tab_to(lambda e: e.tag_name == "a" and e.text == "Stsenaariumid")
        self.press(tab, Keys.ENTER)
        self.assertTrue(urllib.parse.urlsplit(DRIVER.current_url).path.endswith("/stsenaariumid"))
        tab = self.tab_to(lambda e: e.tag_name == "a" and e.text == "Hüpotees")
        self.press(tab, Keys.ENTER)
        self.assertTrue(urllib.parse.urlsplit(DRIVER.current_url).path.endswith("/hupotees"))
        answer = self.tab_to(lambda e: e.tag_name == "textarea" and e.get_attribute("name") == "vastus")
        answer.send_keys("Noored magavad vähem kui 8 tundi.")
        save = self.tab_to(lambda e: e.tag_name == "button" and e.text == "Salvesta vastus")
        self.press(save, Keys.ENTER)
        self.assertIn("muudetud=2", DRIVER.current_url)
        self.assertEqual(analysis_id(DRIVER.current_url), aid)

    def test_desktop_addresses(self):
        # As app/present builds them: webFor(base) is the base without its
        # trailing "/", AnalysisURL(web, id) = web + "/analuus/" + the id as one
        # escaped path segment + "/hupotees".
        aid = self.create()
        web = (self.server.base + "/").rstrip("/")
        DRIVER.get(web)
        self.assertEqual(urllib.parse.urlsplit(DRIVER.current_url).path, "/")
        self.assertEqual(self.find("h1").text, "Kaalukoda")
        self.find("#idee")
        address = web + "/analuus/" + urllib.parse.quote(aid, safe=":@$&+=~._-") + "/hupotees"
        DRIVER.get(address)
        self.assertEqual(DRIVER.current_url, address)
        self.assertEqual(self.find("nav.tabs a[aria-current=page]").text, "Hüpotees")
        self.assertEqual(analysis_id(DRIVER.current_url), aid)

    def test_accessibility(self):
        aid = self.create()
        self.find("ol.questions textarea").send_keys("Vastus küsimusele.")
        self.press(self.find("ol.questions button"))
        self.expect_status(404)
        pages = ["/", "/?q=energia", "/?q=puudub", "/olematu-leht", "/analuus/olematu/hupotees"]
        pages += ["/analuus/%s/%s" % (urllib.parse.quote(aid, safe=""), t) for t in TABS]
        pages += ["/analuus/%s/hupotees?muudetud=2" % urllib.parse.quote(aid, safe="")]
        for path in pages:
            with self.subTest(path=path):
                self.visit(path)
                self.assertEqual(browser.axe_violations(DRIVER), [])
        # The refused idea shows its message.
        self.expect_status(400)
        self.submit_idea("Lühike")
        self.assertEqual(browser.axe_violations(DRIVER), [])

    def test_dom_content_loaded(self):
        aid = self.create()
        times = []
        for _ in range(6):
            self.page(aid, "hupotees")
            times.append(browser.dom_content_loaded_ms(DRIVER))
        warm = times[1:]
        print("\nhypothesis page DOMContentLoaded, %d warm loads: median %.1f ms (%s)"
              % (len(warm), statistics.median(warm), ", ".join("%.1f" % t for t in warm)), file=sys.stderr)


class Hostile(Page):
    """An analysis whose every text tries to run script or break out of its markup."""

    @classmethod
    def setUpClass(cls):
        # The first service writes through the API and keeps its folder; the
        # second serves the same database once the rest is written into it.
        cls.first = browser.Server(BINARY)
        try:
            cls.aid = cls.plant(cls.first)
            cls.first.stop()
            cls.poison_document(cls.first.db, cls.aid)
            cls.server = browser.Server(BINARY, db=cls.first.db)
        except BaseException:
            cls.first.close()
            raise
        DRIVER.delete_all_cookies()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.first.close()

    @staticmethod
    def plant(server):
        s, a = api(server, "POST", "/v1/analyses", {"idea": "Keelata energiajoogid alla 18, sest " + " ".join(HOSTILE)})
        assert s == 201, (s, a)
        aid = a["id"]
        fields = {k: " ".join(HOSTILE) for k in a["hypothesis"]["fields"]}
        s, b = api(server, "PATCH", "/v1/analyses/" + aid, {"fields": fields})
        assert s == 200, (s, b)
        scenarios = {sc["id"]: {"name": HOSTILE[i % len(HOSTILE)]} for i, sc in enumerate(b.get("scenarios", []))}
        if scenarios:
            s, b = api(server, "PATCH", "/v1/analyses/" + aid, {"scenarios": scenarios})
            assert s == 200, (s, b)
        for i, q in enumerate(b.get("questions", [])):
            # A lone surrogate is what JSON can say of invalid UTF-8.
            s, _ = api(server, "POST", "/v1/analyses/%s/answers" % aid,
                       {"question_id": q["id"], "answer": HOSTILE[i % len(HOSTILE)] + " \ud800"})
            assert s == 200, s
        return aid

    @staticmethod
    def poison_document(db, aid):
        """What the API cannot write: titles, party names, source addresses and raw invalid UTF-8."""
        con = sqlite3.connect(db)
        try:
            for table, key in (("analyses", "id"), ("versions", "analysis")):
                rows = con.execute("SELECT rowid, doc FROM %s WHERE %s = ?" % (table, key), (aid,)).fetchall()
                for rowid, doc in rows:
                    if isinstance(doc, bytes) and not doc.startswith(b"{"):
                        continue  # a packed saved state: the current document above is what pages show
                    text = doc if isinstance(doc, str) else doc.decode("utf-8")
                    d = json.loads(text)
                    d["title"] = HOSTILE[0] + HOSTILE[1]
                    for i, p in enumerate(d.get("parties") or []):
                        p["name"] = HOSTILE[i % len(HOSTILE)]
                        p["ask"] = HOSTILE[1]
                    d["sources"] = [{"name": h, "url": h, "owner": HOSTILE[1]} for h in HOSTILE] + \
                                   [{"name": "Aadress", "url": "JaVaScRiPt:window.__pwned=1"},
                                    {"name": "Aadress", "url": "https://example.org/\"onmouseover=\"window.__pwned=1"}]
                    d["notice"] = HOSTILE[1]
                    raw = json.dumps(d, ensure_ascii=False)
                    # Invalid UTF-8 straight into the first stored text that holds the image.
                    data = raw.encode("utf-8").replace(b"onerror=window.__pwned=1>",
                                                       b"onerror=window.__pwned=1>\xff\xfe\xc3", 1)
                    con.execute("UPDATE %s SET doc = CAST(? AS TEXT) WHERE rowid = ?" % table, (data, rowid))
            con.commit()
        finally:
            con.close()

    def assert_clean(self, path):
        self.visit(path)
        self.assertIsNone(DRIVER.execute_script("return window.__pwned"), path)
        on = DRIVER.execute_script(
            "return [...document.querySelectorAll('*')].flatMap(e => [...e.attributes]"
            ".filter(a => a.name.toLowerCase().startsWith('on')).map(a => e.tagName + ' ' + a.name))")
        self.assertEqual(on, [], path)
        links = DRIVER.execute_script(
            "return [...document.querySelectorAll('[href],[src],[action]')].map(e => "
            "e.getAttribute('href') || e.getAttribute('src') || e.getAttribute('action'))")
        for link in links:
            self.assertFalse(link.strip().lower().startswith("javascript:"), (path, link))
        self.assertEqual(self.finds("script"), [], path)

    def test_every_page(self):
        q = urllib.parse.quote(self.aid, safe="")
        self.visit("/analuus/%s/hupotees" % q)
        self.assertIn("<script>", self.find("h1").text)  # shown as text
        for path in ["/", "/?q=%3Cscript%3E"] + ["/analuus/%s/%s" % (q, t) for t in TABS] + \
                ["/analuus/%s/hupotees?muudetud=2" % q]:
            with self.subTest(path=path):
                self.assert_clean(path)
        self.page(self.aid, "stsenaariumid")
        self.assertTrue(self.finds("span.address"), "a refused address is shown as text")

    def test_raw_bytes_in_forms(self):
        self.page(self.aid, "hupotees")
        csrf = self.find("input[name=csrf]").get_attribute("value")
        cookie = DRIVER.get_cookie("kaalukoda_sessioon")
        qid = self.find("input[name=kusimus]").get_attribute("value")
        body = (b"csrf=" + csrf.encode() + b"&kusimus=" + urllib.parse.quote(qid).encode() +
                b"&vastus=%FF%FE%3Cscript%3Ewindow.__pwned%3D1%3C%2Fscript%3E%C3\xff")
        req = urllib.request.Request(
            self.server.base + "/analuus/%s/vastus" % urllib.parse.quote(self.aid, safe=""), data=body, method="POST",
            headers={"Content-Type": "application/x-www-form-urlencoded",
                     "Cookie": "kaalukoda_sessioon=" + cookie["value"]})

        class Stay(urllib.request.HTTPRedirectHandler):
            def redirect_request(self, *a, **k):
                return None

        try:
            status = urllib.request.build_opener(Stay).open(req, timeout=browser.DEADLINE).status
        except urllib.error.HTTPError as e:
            status = e.code
        self.assertIn(status, (303, 400))
        idea = "Keelata \xff energiajoogid <script>window.__pwned=1</script>".encode("latin-1")
        req = urllib.request.Request(
            self.server.base + "/analuus", method="POST",
            data=b"csrf=" + csrf.encode() + b"&idee=" + urllib.parse.quote_from_bytes(idea).encode(),
            headers={"Content-Type": "application/x-www-form-urlencoded",
                     "Cookie": "kaalukoda_sessioon=" + cookie["value"]})
        try:
            urllib.request.build_opener(Stay).open(req, timeout=browser.DEADLINE)
        except urllib.error.HTTPError:
            pass
        for path in ["/"] + ["/analuus/%s/%s" % (urllib.parse.quote(self.aid, safe=""), t) for t in TABS]:
            with self.subTest(path=path):
                self.assert_clean(path)


class SignIn(Page):
    """A service with an access key: every page asks for it first."""

    @classmethod
    def setUpClass(cls):
        env = dict(os.environ, KAALUKODA_SERVER_TOKEN=TOKEN)
        cls.server = browser.Server(BINARY, env=env)
        DRIVER.delete_all_cookies()

    def sign_in(self, key):
        field = self.find("#votti")
        field.clear()
        field.send_keys(key)
        self.press(self.find("form.signin button[type=submit]"))

    def test_sign_in(self):
        self.expect_status(403)
        self.visit("/")
        self.assertEqual(urllib.parse.urlsplit(DRIVER.current_url).path, "/sisene")
        self.assertEqual(browser.axe_violations(DRIVER), [])
        self.visit("/analuus/x/hupotees")
        self.assertEqual(urllib.parse.urlsplit(DRIVER.current_url).path, "/sisene")
        self.sign_in("vale-võti")
        self.assertEqual(self.find("#votti-viga").text, "Juurdepääsuvõti ei sobi.")
        self.assertEqual(browser.axe_violations(DRIVER), [])
        self.assertNotIn(TOKEN, DRIVER.current_url)
        self.assertNotIn(urllib.parse.quote(TOKEN), DRIVER.current_url)
        self.sign_in(TOKEN)
        self.assertEqual(urllib.parse.urlsplit(DRIVER.current_url).path, "/")
        self.assertEqual(self.find("h1").text, "Kaalukoda")
        self.assertNotIn(TOKEN, DRIVER.current_url)
        self.assertNotIn(TOKEN, DRIVER.page_source)
        self.assertNotIn(urllib.parse.quote(TOKEN), DRIVER.current_url)
        for c in DRIVER.get_cookies():
            self.assertNotIn(TOKEN, c["value"])
        self.submit_idea(IDEA)
        self.assertIn("/hupotees", DRIVER.current_url, self.text("main"))
        self.assertNotIn(TOKEN, DRIVER.page_source)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
