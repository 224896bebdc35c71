"""A real kaalukoda-server and a headless Chromium driven over WebDriver.

The service runs on a free loopback port with a database in a temporary
folder; Chromium is Debian's, driven by Debian's chromedriver through
Selenium. Everything started here is stopped by close(), also when a test
fails halfway.
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service as DriverService

HERE = os.path.dirname(os.path.abspath(__file__))
AXE = os.path.join(HERE, "node_modules", "axe-core", "axe.min.js")
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

# Longest wait for anything the tests start: the service's port, a page.
DEADLINE = 30


def _read(path):
    """The file's text without surrounding white space, or empty when it does not exist."""
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().strip()
    except FileNotFoundError:
        return ""


class Server:
    """kaalukoda-server on 127.0.0.1 and a free port, its database in a temporary
    folder (or db, a database file that outlives it)."""

    def __init__(self, binary, extra_args=(), env=None, db=None):
        self.dir = tempfile.mkdtemp(prefix="kaalukoda-browser-")
        self.db = db or os.path.join(self.dir, "kaalukoda.db")
        port_file = os.path.join(self.dir, "port")
        self.log = open(os.path.join(self.dir, "server.log"), "wb")
        self.proc = subprocess.Popen(
            [binary, "--listen", "127.0.0.1:0", "--db", self.db,
             "--port-file", port_file, *extra_args],
            stdout=self.log, stderr=subprocess.STDOUT, env=env)
        end = time.monotonic() + DEADLINE
        while not _read(port_file):
            if self.proc.poll() is not None or time.monotonic() > end:
                self.close()
                raise RuntimeError("kaalukoda-server did not start; see " + self.log.name)
            time.sleep(0.05)
        self.port = int(_read(port_file))
        self.base = "http://127.0.0.1:%d" % self.port

    def get(self, path, headers=None):
        """A plain HTTP GET: (status, headers, body bytes)."""
        req = urllib.request.Request(self.base + path, headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=DEADLINE) as r:
                return r.status, dict(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def stop(self):
        """Stops the service and keeps its folder (and database)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def close(self):
        self.stop()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def chromium(width=1200, height=1000):
    """A headless Chromium that keeps its console messages for browser_errors()."""
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=%d,%d" % (width, height), "--lang=et", "--no-first-run",
              "--disable-extensions", "--disable-background-networking"):
        opts.add_argument(a)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=DriverService(CHROMEDRIVER), options=opts)
    driver.set_page_load_timeout(DEADLINE)
    driver.set_script_timeout(DEADLINE)
    return driver


def browser_errors(driver):
    """The console messages of level SEVERE since the last call."""
    return [e["message"] for e in driver.get_log("browser") if e.get("level") == "SEVERE"]


def axe_violations(driver, impacts=("serious", "critical")):
    """axe-core's violations of the given impacts on the current page, as "rule: target" texts."""
    with open(AXE, encoding="utf-8") as f:
        driver.execute_script(f.read())
    result = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "axe.run(document, {resultTypes: ['violations']}).then(r => done(JSON.stringify(r.violations)),"
        " e => done(JSON.stringify({error: String(e)})));")
    found = json.loads(result)
    if isinstance(found, dict):
        raise RuntimeError("axe-core failed: " + found["error"])
    out = []
    for v in found:
        if v.get("impact") in impacts:
            for node in v.get("nodes", []):
                out.append("%s (%s): %s" % (v["id"], v["impact"], " ".join(map(str, node.get("target", [])))))
    return out


def dom_content_loaded_ms(driver):
    """How long the current page took to DOMContentLoaded, from the navigation's start."""
    return driver.execute_script(
        "const n = performance.getEntriesByType('navigation')[0];"
        "return n ? n.domContentLoadedEventEnd - n.startTime : -1;")
