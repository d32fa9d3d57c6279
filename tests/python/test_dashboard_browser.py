"""The dashboard page in a real browser: a headless Chromium driven over its DevTools pipe.

The browser loads the page from a loopback scheduler with two in-process workers; the test waits
for the live status and the worker rows in the DOM, keeps a screenshot, fails on any console error
or uncaught exception, and checks that a task key written as markup is shown as text.
"""
import base64
import fcntl
import json
import os
import queue
import shutil
import signal
import subprocess
import threading
import time

import pytest

import velmor

pytestmark = pytest.mark.skipif(not hasattr(velmor, "Scheduler"), reason="the Scheduler host is not built")

BROWSER_CANDIDATES = ("/usr/lib/chromium/chromium-headless-shell", "chromium-headless-shell")
XSS_KEY = "<img src=x onerror=\"window.__xss=1\">"


def find_browser():
    for name in BROWSER_CANDIDATES:
        path = name if os.path.isabs(name) else shutil.which(name)
        if path and os.access(path, os.X_OK):
            return path
    return None


def inc(x):
    return x + 1


class Browser:
    """One headless browser process; DevTools messages are NUL-terminated JSON on fds 3 and 4."""

    def __init__(self, binary, profile_dir):
        cmd_r, self._cmd_w = os.pipe()
        self._resp_r, resp_w = os.pipe()
        # Above 9, so that moving them onto 3 and 4 in the child never overwrites one of them.
        cmd_r, resp_w = [self._above_nine(fd) for fd in (cmd_r, resp_w)]
        args = [
            binary,
            "--headless",
            "--no-sandbox",
            "--remote-debugging-pipe",
            "--user-data-dir=" + profile_dir,
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-extensions",
            "--disable-default-apps",
            "--disable-gpu",
            "--no-proxy-server",
            "--mute-audio",
            "--window-size=1280,900",
            # Nothing leaves this machine: every name except the loopback ones resolves to nothing.
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1, EXCLUDE [::1]",
            "about:blank",
        ]
        # The browser reads commands on fd 3 and writes replies on fd 4.
        script = 'exec 3<&%d 4>&%d %d<&- %d>&-; exec "$@"' % (cmd_r, resp_w, cmd_r, resp_w)
        # The tests may run with the sanitizer runtime preloaded for our module; the browser is
        # not built for it.
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
        self.proc = subprocess.Popen(
            ["/bin/bash", "-c", script, "bash"] + args,
            env=env,
            pass_fds=(cmd_r, resp_w),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
        os.close(cmd_r)
        os.close(resp_w)
        self._next_id = 0
        self._messages = queue.Queue()
        self.events = []
        self._stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._drain_stderr, daemon=True).start()
        self.session = None

    @staticmethod
    def _above_nine(fd):
        high = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
        os.close(fd)
        return high

    def _read(self):
        pending = b""
        while True:
            try:
                chunk = os.read(self._resp_r, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                self._messages.put(None)
                return
            pending += chunk
            while b"\0" in pending:
                raw, pending = pending.split(b"\0", 1)
                self._messages.put(json.loads(raw))

    def _drain_stderr(self):
        for line in self.proc.stderr:
            self._stderr.append(line.decode(errors="replace"))

    def call(self, method, params=None, session=True, timeout=10.0):
        self._next_id += 1
        msg = {"id": self._next_id, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        os.write(self._cmd_w, json.dumps(msg).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no DevTools reply to %s; browser stderr: %s" % (method, "".join(self._stderr[-20:])))
            try:
                m = self._messages.get(timeout=left)
            except queue.Empty:
                continue
            if m is None:
                raise AssertionError("browser exited; stderr: %s" % "".join(self._stderr[-20:]))
            if m.get("id") == self._next_id:
                if "error" in m:
                    raise AssertionError("%s failed: %s" % (method, m["error"]))
                return m.get("result", {})
            if "method" in m:
                self.events.append(m)

    def open_page(self):
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True}, session=False)["sessionId"]
        for domain in ("Runtime", "Log", "Page"):
            self.call(domain + ".enable")

    def evaluate(self, expression):
        r = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in r:
            raise AssertionError("evaluation failed: %s" % r["exceptionDetails"])
        return r["result"].get("value")

    def wait_for(self, expression, timeout=10.0, what=""):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.evaluate(expression):
                return
            time.sleep(0.05)
        raise AssertionError("timed out waiting for %s; page: %s" % (what or expression, self.evaluate("document.body.innerText")))

    def errors(self):
        """Console errors, uncaught exceptions and error log entries seen so far."""
        out = []
        for e in self.events:
            p = e.get("params", {})
            if e["method"] == "Runtime.exceptionThrown":
                out.append(p["exceptionDetails"].get("exception", {}).get("description") or p["exceptionDetails"].get("text"))
            elif e["method"] == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
                out.append(" ".join(str(a.get("value", a.get("description"))) for a in p.get("args", [])))
            elif e["method"] == "Log.entryAdded" and p["entry"].get("level") == "error":
                out.append("%s (%s)" % (p["entry"].get("text"), p["entry"].get("url", "")))
        return out

    def close(self):
        try:
            self.call("Browser.close", session=False, timeout=3)
        except AssertionError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        os.close(self._cmd_w)


def test_dashboard_page_shows_the_live_cluster_without_errors(tmp_path):
    binary = find_browser()
    if binary is None:
        pytest.skip("chromium-headless-shell is not installed (scripts/install-deps.sh installs it)")
    with velmor.Scheduler(dashboard=True, dashboard_address="127.0.0.1:0") as s:
        workers = [velmor.Worker(s, nthreads=1), velmor.Worker(s, nthreads=1)]
        try:
            s.wait_for_workers(2, timeout=10)
            with velmor.Client(s) as c:
                held = [c.submit(inc, 1, key=XSS_KEY), c.submit(inc, 2, key="plain/key?x=1")]
                assert [f.result(timeout=20) for f in held] == [2, 3]
                browser = Browser(binary, str(tmp_path / "profile"))
                try:
                    browser.open_page()
                    base = s.dashboard_address
                    browser.call("Page.navigate", {"url": base + "/"})
                    browser.wait_for(
                        "document.querySelector('[data-status]')?.dataset.state === 'live'"
                        " && document.querySelector('[data-live=workers]').textContent === '2'"
                        " && document.querySelectorAll('[data-table=workers] tbody tr').length === 2",
                        what="live status with two worker rows",
                    )
                    rows = browser.evaluate(
                        "[...document.querySelectorAll('[data-table=workers] tbody tr')].map(r => r.dataset.row).sort()"
                    )
                    assert rows == sorted(w.address for w in workers)
                    shot = browser.call("Page.captureScreenshot", {"format": "png"})
                    (tmp_path / "dashboard.png").write_bytes(base64.b64decode(shot["data"]))

                    # The task list and a task's own page show the markup key as text; no element
                    # is made from it and its handler never runs. A key with "/" and "?" reaches
                    # its task page through the percent-encoded path.
                    for key in (XSS_KEY, "plain/key?x=1"):
                        browser.evaluate("document.querySelector('nav a[href=\"/tasks\"]').click()")
                        cell = "[...document.querySelectorAll('[data-table=tasks] a')].find(a => a.textContent === %s)" % json.dumps(key)
                        browser.wait_for("!!" + cell, what="the key %r in the task list" % key)
                        browser.evaluate(cell + ".click()")
                        browser.wait_for(
                            "document.querySelector('[data-live=task-key]')?.textContent === %s"
                            " && !document.querySelector('[data-loading]')" % json.dumps(key),
                            what="the task page of %r" % key,
                        )
                        assert browser.evaluate("document.querySelectorAll('#view [data-error]').length") == 0
                        assert browser.evaluate("document.querySelectorAll('#view table td').length") > 0
                    # The page keeps the streamed history: tasks finished while it watches add to
                    # it, and a restart (a new clear_generation) starts it over.
                    browser.evaluate("document.querySelector('nav a[href=\"/\"]').click()")
                    stream = "Number(document.querySelector('[data-live=stream-tasks]')?.textContent)"
                    browser.wait_for(stream + " === 2", what="the two finished tasks in the stream")
                    assert c.gather(c.map(inc, range(3)), timeout=20) == [1, 2, 3]
                    browser.wait_for(stream + " === 5", what="three more tasks in the stream")
                    c.restart(timeout=20)
                    browser.wait_for(stream + " === 0", what="the stream emptied by the restart")

                    # The graph view loads the graph again when the stream reports a new one.
                    browser.evaluate("document.querySelector('nav a[href=\"/graph\"]').click()")
                    graph = "document.querySelector('[data-live=graph-tasks]')?.textContent"
                    browser.wait_for(graph + " === '0'", what="the empty graph")
                    more = c.map(inc, range(10, 14))
                    browser.wait_for(graph + " === '4'", what="the new graph of four tasks")
                    assert c.gather(more, timeout=20) == [11, 12, 13, 14]

                    # Every view loads its reports without an error.
                    views = ["/workers", "/groups", "/graph", "/erred", "/transfers", "/logs", "/spans", "/"]
                    for href in views:
                        browser.evaluate("document.querySelector('nav a[href=\"%s\"]').click()" % href)
                        browser.wait_for(
                            "location.pathname === '%s' && !document.querySelector('#view [data-loading]')" % href,
                            what="the view " + href,
                        )
                        assert browser.evaluate("[...document.querySelectorAll('#view [data-error]')].map(e => e.textContent)") == [], href
                    # The transfers view's sample compression figures come from the shipped file.
                    browser.evaluate("document.querySelector('nav a[href=\"/transfers\"]').click()")
                    browser.wait_for("!!document.querySelector('a[href=\"/transfers?demo=1\"]')", what="the sample link")
                    browser.evaluate("document.querySelector('a[href=\"/transfers?demo=1\"]').click()")
                    browser.wait_for("document.querySelectorAll('[data-table=compression] tbody tr').length === 3", what="the sample rows")

                    # A group's page and a worker's page, each reached by its link.
                    browser.evaluate("document.querySelector('nav a[href=\"/groups\"]').click()")
                    browser.wait_for("!!document.querySelector('[data-table=groups] a')", what="a group link")
                    browser.evaluate("document.querySelector('[data-table=groups] a').click()")
                    browser.wait_for("location.pathname === '/group' && !document.querySelector('#view [data-loading]')", what="a group's page")
                    assert browser.evaluate("document.querySelectorAll('#view [data-error]').length") == 0
                    browser.evaluate("document.querySelector('nav a[href=\"/workers\"]').click()")
                    browser.wait_for("document.querySelectorAll('[data-table=workers] a').length === 2", what="worker links")
                    browser.evaluate("document.querySelector('[data-table=workers] a').click()")
                    browser.wait_for("location.pathname === '/worker' && !document.querySelector('#view [data-loading]')", what="a worker's page")
                    assert browser.evaluate("document.querySelectorAll('#view [data-error]').length") == 0
                    assert browser.evaluate("document.querySelectorAll('#app img').length") == 0
                    assert browser.evaluate("window.__xss === undefined")
                    assert browser.errors() == []
                finally:
                    browser.close()
        finally:
            for w in workers:
                w.close()
