"""The dashboard page in a real browser: a headless Chromium driven over its DevTools pipe.

A loopback scheduler with in-process workers runs real work (a Dask array, a map of short
tasks, failing tasks, scattered data) before the page is opened, as a tab opened late would be.
The test then opens every view and checks what it shows against what the cluster reports: the
scheduler's address, the header's figures, the task stream filled from the event log, the
progress rows and the finished groups, the workers' memory against their limits (a paused worker
in colour), the charts' legends, colours and hover details, the task graph and its size bound,
the logs' filters and their multi-line messages, the readable times and numbers, the failures
that stay in view once the failed tasks are released, the task stream's lanes against the
workers' threads, and no canned sample figures. A screenshot of each view is kept after its
checks, in build/dashboard-screenshots (or the test's temporary directory without a build tree);
the test prints where. Any console error or uncaught exception fails the test, and task keys
written as markup are shown as text.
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
import re
import urllib.error
import urllib.parse
import urllib.request

import pathlib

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


def slow(x):
    time.sleep(0.02)
    return x


def boom(x):
    raise ValueError("bad input %d" % x)


# Tasks of the prefix "held" wait at this gate (the workers run in this process) from x = 100 on.
GATE = threading.Event()


def held(x):
    if x >= 100:
        GATE.wait(30)
    time.sleep(0.05)
    return x


# The gatekeeper task of the reduction holds a fifth of its inputs until this is set.
REDUCE_GATE = threading.Event()


def gatekeeper():
    REDUCE_GATE.wait(60)
    return 0


def chunk(i, *_):
    return i


def add_up(parts):
    return sum(parts)


def hook(name):
    return "document.querySelector('[data-live=%s]')?.textContent" % name


def num(name):
    return "Number((%s || '').replace(/,/g, ''))" % hook(name)


# A figure written with a unit, as the page writes them, in seconds.
UNIT_SECONDS = {"µs": 1e-6, "ms": 1e-3, "s": 1.0}


def fmt_bytes(n):
    """A byte count as the page writes it."""
    units = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"]
    v, i = float(n), 0
    while abs(v) >= 1024 and i < len(units) - 1:
        v, i = v / 1024, i + 1
    return "%d B" % v if i == 0 else "%.*f %s" % (2 if abs(v) < 10 else 1, v, units[i])


def to_seconds(text):
    value, unit = text.split()
    return float(value) * UNIT_SECONDS[unit]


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
            # One process: a renderer process must connect to the browser's within 15 s or end
            # itself, which two starved cores can keep it from; then no page ever answers.
            "--single-process",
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

    # Generous limits: on two loaded cores the browser's processes share them with the cluster
    # (and with whatever else runs there); a limit only decides when a hang is reported.
    def call(self, method, params=None, session=True, timeout=60.0):
        self._next_id += 1
        msg = {"id": self._next_id, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        os.write(self._cmd_w, json.dumps(msg).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            m = self._next_message(deadline, "no DevTools reply to %s" % method)
            if m.get("id") == self._next_id:
                if "error" in m:
                    raise AssertionError("%s failed: %s" % (method, m["error"]))
                return m.get("result", {})
            if "method" in m:
                self.events.append(m)

    def _next_message(self, deadline, what):
        """The browser's next message; `what` fails the test when none comes by `deadline`."""
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("%s; browser threads: %s; browser stderr: %s"
                                     % (what, self._threads(), "".join(self._stderr[-20:])))
            try:
                m = self._messages.get(timeout=left)
            except queue.Empty:
                continue
            if m is None:
                raise AssertionError("browser exited; stderr: %s" % "".join(self._stderr[-20:]))
            return m

    def _threads(self):
        """What each of the browser's threads is doing (state, kernel wait, CPU ticks): whether a
        silent browser is stuck, waiting or starved."""
        out = []
        try:
            for tid in sorted(os.listdir("/proc/%d/task" % self.proc.pid), key=int):
                base = "/proc/%d/task/%s/" % (self.proc.pid, tid)
                try:
                    with open(base + "stat") as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                    with open(base + "comm") as f:
                        name = f.read().strip()
                    with open(base + "wchan") as f:
                        wchan = f.read().strip()
                except OSError:
                    continue
                out.append("%s %s %s cpu=%d" % (name, fields[0], wchan, int(fields[11]) + int(fields[12])))
        except OSError as e:
            return "unknown (%s)" % e
        return ", ".join(out)

    def open_page(self):
        # The first reply waits for the browser's start-up.
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False, timeout=120.0)["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True}, session=False)["sessionId"]
        for domain in ("Runtime", "Log", "Page"):
            self.call(domain + ".enable")

    def evaluate(self, expression):
        r = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in r:
            raise AssertionError("evaluation failed: %s" % r["exceptionDetails"])
        return r["result"].get("value")

    def navigate(self, url, timeout=60.0):
        """Opens `url` and returns once its document has loaded."""
        self.events = [e for e in self.events if e.get("method") != "Page.loadEventFired"]
        self.call("Page.navigate", {"url": url})
        deadline = time.monotonic() + timeout
        while not any(e.get("method") == "Page.loadEventFired" for e in self.events):
            m = self._next_message(deadline, "%s did not load" % url)
            if "method" in m:
                self.events.append(m)

    def wait_for(self, expression, timeout=60.0, what=""):
        """Waits in the page until `expression` holds, checking it every 20 ms there, a few
        seconds per request."""
        script = (
            "new Promise((resolve) => { const t0 = performance.now(); (function check() {"
            " let ok = false; try { ok = !!(%s); } catch (e) {}"
            " if (ok || performance.now() - t0 > 3000) resolve(ok); else setTimeout(check, 20); })(); })"
            % expression
        )
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                r = self.call("Runtime.evaluate", {"expression": script, "awaitPromise": True, "returnByValue": True},
                              timeout=min(20.0, max(5.0, deadline - time.monotonic())))
            except AssertionError:  # no reply: a request that the page did not answer is asked again
                continue
            if r.get("result", {}).get("value"):
                return
        raise AssertionError("timed out waiting for %s; page: %s" % (what or expression, self.evaluate("document.body.innerText")))

    def mouse_move(self, x, y):
        self.call("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": x, "y": y})

    def screenshot(self, path):
        """Keeps a picture of the page for a person to look at. A capture waits for a frame of
        the browser's compositor, which two starved cores can hold back for long: a capture that
        gets no answer is asked again, and one that never comes is reported, not failed on (the
        checks, not the pictures, judge the page; a browser that stopped answering fails the next
        check)."""
        for attempt in range(3):
            try:
                shot = self.call("Page.captureScreenshot", {"format": "png", "optimizeForSpeed": True})
            except AssertionError as e:
                if "no DevTools reply" not in str(e):
                    raise
                print("screenshot %s: no answer to attempt %d: %s" % (path.name, attempt + 1, e))
                continue
            path.write_bytes(base64.b64decode(shot["data"]))
            return
        print("screenshot %s not taken" % path.name)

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


def screenshot_dir(tmp_path):
    """Where the screenshots are kept: under the build tree when there is one (a later look at
    the figures), else in the test's own temporary directory."""
    build = pathlib.Path(__file__).resolve().parents[2] / "build"
    shots = build / "dashboard-screenshots" if build.is_dir() else tmp_path / "screenshots"
    shots.mkdir(parents=True, exist_ok=True)
    for old in shots.glob("*.png"):
        old.unlink()
    print("dashboard screenshots in", shots)
    return shots


def test_dashboard_views_show_what_the_cluster_reports(tmp_path):
    binary = find_browser()
    if binary is None:
        pytest.skip("chromium-headless-shell is not installed (scripts/install-deps.sh installs it)")
    import dask
    da = pytest.importorskip("dask.array")  # needs numpy

    GATE.clear()
    shots = screenshot_dir(tmp_path)
    # The browser starts while the cluster works.
    browser = Browser(binary, str(tmp_path / "profile"))
    try:
        with velmor.Scheduler("127.0.0.1:0", dashboard=True, dashboard_address="127.0.0.1:0") as s:
            workers = [velmor.Worker(s, nthreads=2), velmor.Worker(s, nthreads=2, memory_limit=16 << 30)]
            s.wait_for_workers(2, timeout=60)
            with velmor.Client(s) as c:
                base = s.dashboard_address
                # The work runs before any page is open: the page starts as a late tab. First more
                # tasks than the event log gives a late tab in one answer (2,000).
                assert sum(c.gather(c.map(inc, range(2100)), timeout=120)) == sum(range(1, 2101))
                x = da.ones((400, 400), chunks=100)
                assert float(c.compute((x + x.T).sum(), sync=True)) == 320000.0
                kept = c.persist((x + 1).sum(axis=0))  # its groups and their edges stay
                assert float(kept.sum().compute(scheduler=c.get)) == 320000.0
                slow_done = c.map(slow, range(40))  # kept: their results stay in memory
                assert c.gather(slow_done, timeout=60) == list(range(40))
                bad = c.map(boom, range(3))
                for f in bad:
                    with pytest.raises(ValueError):
                        f.result(timeout=60)
                scattered = c.scatter(list(range(5)))
                held_keys = [c.submit(inc, 1, key=XSS_KEY), c.submit(inc, 2, key="plain/key?x=1")]
                assert [f.result(timeout=60) for f in held_keys] == [2, 3]
                done_events = get_json(base, "/api/events?kind=task&limit=2000")["events"]
                # The scheduler keeps a sample a second while no page is open: a few of both workers.
                wait_until(lambda: sum(len(h["workers"]) == 2 for h in
                                       get_json(base, "/api/dashboard/history")["worker_samples"]) >= 3,
                           what="three samples of both workers kept before the page opens")

                browser.open_page()
                opened_ns = time.time_ns()
                browser.navigate(base + "/")
                check_status_view(browser, s, c, base, done_events, workers, shots)
                check_late_tab_charts(browser, opened_ns)
                check_axis_labels(browser, shots)
                check_progress_time_left(browser, c, base, shots)
                check_progress_during_reduction(browser, c, base, shots)
                check_paused_worker(browser, s, base, shots)
                check_views(browser, base, shots)
                check_graph_bound(browser, base, shots)
                check_logs(browser, base, shots)
                del bad, f  # the failed tasks are released
                check_failures_stay_in_view(browser, base, shots)
                check_keys_as_text_and_live_history(browser, c, shots)
                assert browser.evaluate("document.querySelectorAll('#app img').length") == 0
                assert browser.evaluate("window.__xss === undefined")
                assert browser.errors() == []
                del scattered, slow_done, kept
            for w in workers:
                w.close()
    finally:
        browser.close()


def wait_until(condition, timeout=60.0, what=""):
    """Asks `condition` again (each ask a request to the cluster) until it holds."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.05)


def get_json(base, path, timeout=60.0):
    """A report of the API; a scheduler too busy to answer within the route's own limit (503,
    504) is asked again."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with urllib.request.urlopen(base + path, timeout=30) as r:
                return json.loads(r.read())
        except urllib.error.HTTPError as e:
            if e.code not in (503, 504) or time.monotonic() > deadline:
                raise


def click_nav(browser, href):
    browser.evaluate("document.querySelector('nav a[href=\"%s\"]').click()" % href)
    browser.wait_for("location.pathname === '%s' && !document.querySelector('#view [data-loading]')" % href,
                     what="the view " + href)


def page_text(browser):
    return browser.evaluate("document.body.innerText")


def assert_readable(browser, view):
    """No internal group name and no float printed with all its digits."""
    text = page_text(browser)
    assert "__velmor_unassigned__" not in text, view
    assert not re.search(r"\d\.\d{5,}", text), (view, re.search(r".{30}\d\.\d{5,}.{10}", text))
    assert browser.evaluate("[...document.querySelectorAll('#view [data-error]')].map(e => e.textContent)") == [], view


def legend_colors(browser, chart):
    """Label to colour of a chart's legend."""
    return browser.evaluate(
        "Object.fromEntries([...document.querySelectorAll('[data-legend=%s] .key')]"
        ".map(k => [k.textContent, k.querySelector('i').style.getPropertyValue('--c')]))" % chart)


def hover_color(browser, chart, color):
    """The page coordinates of the first pixel of `color` in a chart, brought into view."""
    browser.evaluate("document.querySelector('[data-chart=%s]').scrollIntoView({block: 'center'})" % chart)
    where = browser.evaluate(
        """(() => {
          const c = document.querySelector('[data-chart=%s]');
          const want = '%s'.match(/[0-9a-f]{2}/g).map((h) => parseInt(h, 16));
          const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
          const r = c.getBoundingClientRect();
          const ratio = c.width / r.width;
          for (let i = 0; i < px.length; i += 4) {
            if (Math.abs(px[i] - want[0]) < 3 && Math.abs(px[i + 1] - want[1]) < 3 && Math.abs(px[i + 2] - want[2]) < 3) {
              const n = i / 4;
              return [r.left + (n %% c.width) / ratio + 1, r.top + Math.floor(n / c.width) / ratio + 1];
            }
          }
          return null;
        })()""" % (chart, color))
    assert where is not None, "no pixel of %s in the chart %s" % (color, chart)
    return where


def check_status_view(browser, s, c, base, done_events, workers, tmp_path):
    browser.wait_for("document.querySelector('[data-status]')?.dataset.state === 'live'"
                     " && %s === '2' && document.querySelectorAll('[data-table=workers] tbody tr').length === 2"
                     % hook("workers"), what="live status with two worker rows")
    # Which scheduler this page belongs to, and when it started.
    browser.wait_for("%s === %s" % (hook("scheduler-address"), json.dumps(s.address)), what="the scheduler's address")
    assert re.fullmatch(r"\d\d:\d\d:\d\d \(\d+ (s|min) ago\)", browser.evaluate(hook("scheduler-started")))
    assert browser.evaluate(hook("dashboard-address")) == base[len("http://"):]

    # The header's figures are the cluster's: threads summed over the workers, erred tasks (not
    # log lines), the workers' memory against their limits.
    cluster = get_json(base, "/api/cluster")
    browser.wait_for("%s === 4 && %s === 3 && %s === %d" % (num("threads"), num("tasks_erred"), num("tasks"),
                                                           cluster["tasks_total"]), what="threads, erred and tasks")
    assert browser.evaluate(hook("tasks_erred_since_start")) == " · 3 since start"
    labels = browser.evaluate("[...document.querySelectorAll('[data-status] .label')].map(l => l.textContent)")
    assert "Error log lines" in labels and "Errors logged" not in labels and "Memory" not in labels
    browser.wait_for("/^[0-9.]+ [KMG]iB \\(limit 16\\.0 GiB on some workers\\)$/.test(%s)" % hook("worker_memory"),
                     what="the workers' memory against their limits")

    # A late tab's stream holds what ran before it opened: every finished or failed task of
    # the event log, placed on the clock by the scheduler's start.
    keys = {e["key"] for e in done_events}
    browser.wait_for("%s >= %d" % (num("stream-tasks"), len(keys)), what="the stream filled from the event log")
    # The event log gave the newest 2,000: the note says how many older ones are left out.
    total = get_json(base, "/api/events?kind=task&limit=1")["total_matching"]
    note = r"^%s older tasks \(finished before \d\d:\d\d:\d\d\) are not shown: the event log gives a tab opened late " \
           r"its newest 2,000 only\.$" % format(total - 2000, ",")
    browser.wait_for("/%s/.test(%s)" % (note, hook("stream-note")), what="the note on the tasks left out")
    # "N s ago" counts on within seconds, not every ten.
    started = browser.evaluate(hook("scheduler-started"))
    browser.wait_for("%s !== %s" % (hook("scheduler-started"), json.dumps(started)), timeout=5,
                     what="the header's time since the start moving on")
    stream = legend_colors(browser, "task-stream")
    assert {"slow", "boom"} <= set(stream), stream
    # One colour per prefix across the charts and the progress rows.
    browser.wait_for("document.querySelector('[data-legend=activity] .key')", what="the activity legend")
    activity = legend_colors(browser, "activity")
    progress = browser.evaluate(
        "Object.fromEntries([...document.querySelectorAll('[data-table=prefixes] .prefix')]"
        ".map(r => [r.dataset.row, r.querySelector('.sw').style.getPropertyValue('--c')]))")
    assert activity["slow"] == stream["slow"] == progress["slow"]
    # Hover details of the task stream: key, worker, start and duration.
    x, y = hover_color(browser, "task-stream", stream["slow"])
    browser.mouse_move(x, y)
    browser.wait_for("document.querySelector('[data-tooltip]') && !document.querySelector('[data-tooltip]').hidden",
                     what="the task stream's tooltip")
    tip = browser.evaluate("document.querySelector('[data-tooltip]').innerText")
    worker = re.search(r"^worker (\S+)$", tip, re.M)
    addresses = [w["address"] for w in get_json(base, "/api/workers")["workers"]]
    assert re.search(r"^slow-", tip, re.M) and worker and worker.group(1) in addresses, tip
    assert re.search(r"started \d\d:\d\d:\d\d\.\d{3}, phases took [0-9.]+ (µs|ms|s) in all", tip), tip
    # A lane is a thread: no worker has more lanes than threads (2 each), however its tasks'
    # transfers and waits overlap.
    lanes = json.loads(browser.evaluate("document.querySelector('[data-chart=task-stream]').dataset.lanes"))
    assert lanes and all(1 <= n <= 2 for n in lanes.values()), lanes

    # Workers: threads and the memory against each one's limit, as the workers report them.
    rows = browser.evaluate(
        "[...document.querySelectorAll('[data-table=workers] tbody tr')].map(r => [r.dataset.row,"
        " r.children[1].textContent, r.querySelector('[data-text]').textContent])")
    limits = {w["address"]: w["memory_limit"] for w in get_json(base, "/api/workers")["workers"]}
    for address, threads, memory in rows:
        assert threads == "2"
        if limits[address] is None:
            assert memory.endswith("(no limit)"), memory
        else:
            assert memory.endswith("/ 16.0 GiB"), memory
    # Per-worker memory and CPU over time: a line per worker, and the limit of the one that has
    # one.
    for chart in ("worker-memory", "worker-cpu"):
        browser.wait_for("document.querySelectorAll('[data-legend=%s] .key').length >= 2" % chart, what=chart)
    assert any(re.search(r" limit( \(above the scale\))?$", k) for k in legend_colors(browser, "worker-memory"))

    # Finished work stays visible, under readable names; the failure is one click from its
    # traceback.
    browser.wait_for("document.querySelector('[data-table=finished] [data-row^=slow]')", what="the finished groups")
    # A group whose tasks all failed has no compute time counted, and says so rather than "0 s".
    assert browser.evaluate("document.querySelector('[data-table=finished] [data-row^=boom]').children[6].textContent") \
        == "failed"
    assert browser.evaluate("[...document.querySelectorAll('[data-table=finished] .gname')]"
                            ".some(n => n.textContent === 'scatter (tasks without a group)')")
    browser.wait_for("document.querySelector('[data-section=error-summary] summary a')", what="the error summary")
    browser.screenshot(tmp_path / "status.png")
    assert_readable(browser, "status")
    browser.evaluate("document.querySelector('[data-section=error-summary] summary a').click()")
    browser.wait_for("document.querySelector('[data-traceback]')", what="the failed task's traceback")
    traceback = browser.evaluate("document.querySelector('[data-traceback]').textContent")
    assert "in boom" in traceback and "ValueError: bad input" in traceback
    # Story times are clock times with milliseconds and seconds since the start, not raw
    # microseconds.
    browser.wait_for("document.querySelectorAll('[data-table=story] tbody tr').length > 0", what="the story")
    times = browser.evaluate("[...document.querySelectorAll('[data-table=story] tbody tr')]"
                             ".map(r => [r.children[0].textContent, r.children[1].textContent])")
    for clock, since in times:
        assert re.fullmatch(r"\d\d:\d\d:\d\d\.\d{3}", clock) and re.fullmatch(r"[0-9.]+ (µs|ms|s)|\d+ min \d\d s", since)
    browser.screenshot(tmp_path / "task.png")
    assert_readable(browser, "task")
    click_nav(browser, "/")


def check_late_tab_charts(browser, opened_ns):
    """A tab opened after the work ran draws the workers' memory and CPU, their transfers and the
    scheduler's CPU and time from what the scheduler kept before the tab opened."""
    browser.wait_for("document.documentElement.dataset.history", what="the kept history loaded")
    loaded = json.loads(browser.evaluate("document.documentElement.dataset.history"))
    assert loaded["points"] >= 3 and loaded["workerSamples"] >= 6 and loaded["transferSamples"] >= 3, loaded
    for chart in ("worker-memory", "worker-cpu", "transfers", "scheduler-cpu", "scheduler-busy"):
        browser.wait_for("Number(document.querySelector('[data-chart=%s]').dataset.firstNs) < %d"
                         % (chart, opened_ns - 1_000_000_000), what="the chart %s drawn from before the tab opened" % chart)


def check_axis_labels(browser, shots):
    """Every value axis shows its labels whole: the pad on the left is as wide as the widest."""
    charts = "[...document.querySelectorAll('canvas[data-chart]')].filter(c => c.dataset.valueLabels)"
    browser.wait_for("%s.length >= 6" % charts, what="the value axes drawn")
    drawn = browser.evaluate("%s.map(c => [c.dataset.chart, JSON.parse(c.dataset.valueLabels)])" % charts)
    for chart, labels in drawn:
        assert labels and all(l["left"] >= 0 and l["text"] for l in labels), (chart, labels)
    # Transfers of up to 190 MiB/s: ticks of 64 MiB/s up to 192 MiB/s, the widest one whole.
    browser.evaluate(
        """window.__axis = null;
        import('/assets/charts.js').then((m) => {
          const c = document.createElement('canvas');
          c.className = 'chart';
          document.querySelector('#view').append(c);
          const MiB = 1048576;
          m.timeChart(c, null, [{ label: 'x', color: '#000', values: [[1e18, 0], [1e18 + 20e9, 190 * MiB]] }], { unit: m.UNITS.rate });
          window.__axis = JSON.parse(c.dataset.valueLabels);
          c.remove();
        });""")
    browser.wait_for("window.__axis", what="the test chart's axis")
    labels = browser.evaluate("window.__axis")
    assert [l["text"] for l in labels] == ["0 B/s"] + [fmt_bytes(n << 20) + "/s" for n in (64, 128, 192)], labels
    assert all(l["left"] >= 0 for l in labels), labels
    # An idle byte axis steps in round bytes up to 1 KiB/s, not 500 B/s to "1.46 KiB/s".
    browser.evaluate(
        """window.__idle = null;
        import('/assets/charts.js').then((m) => {
          const c = document.createElement('canvas');
          c.className = 'chart';
          document.querySelector('#view').append(c);
          m.timeChart(c, null, [{ label: 'x', color: '#000', values: [[1e18, 0], [1e18 + 20e9, 0]] }], { unit: m.UNITS.rate });
          window.__idle = JSON.parse(c.dataset.valueLabels).map((l) => l.text);
          c.remove();
        });""")
    browser.wait_for("window.__idle", what="the idle chart's axis")
    assert browser.evaluate("window.__idle") == ["0 B/s", "256 B/s", "512 B/s", "768 B/s", "1.00 KiB/s"]
    # A duration takes its unit after rounding: no "1000 ms" beside "1.00 s", no "0 µs" beside "0 s".
    cases = [(0, "0 s"), (2e-7, "0 s"), (0.0009996, "1.0 ms"), (0.00999, "10 ms"), (0.9996, "1.00 s"),
             (59.97, "1 min 00 s"), (3599.7, "1 h 00 min"), (0.045, "45 ms")]
    browser.evaluate("window.__durations = null; import('/assets/dom.js').then((m) => { window.__durations = %s.map(m.seconds); })"
                     % json.dumps([v for v, _ in cases]))
    browser.wait_for("window.__durations", what="the durations written")
    assert browser.evaluate("window.__durations") == [t for _, t in cases]
    browser.evaluate("document.querySelector('[data-chart=transfers]').scrollIntoView({block: 'center'})")
    browser.screenshot(shots / "charts.png")


def check_progress_during_reduction(browser, c, base, shots):
    """While a reduction runs, the inputs its partial sums consumed are released and count as
    done: the row's number, its bar and the progress report agree. Once it is done, its inputs'
    group counts every task as run."""
    from dask import delayed
    REDUCE_GATE.clear()
    # Named keys: a random key whose second word happens to be all letters (as 8 hexadecimal
    # digits are about once in 2,600 keys) gets a prefix of its own.
    gate = delayed(gatekeeper)(dask_key_name="gatekeeper-0")
    chunks = ([delayed(chunk)(i, dask_key_name="chunk-%d" % i) for i in range(32)]
              + [delayed(chunk)(i, gate, dask_key_name="chunk-%d" % i) for i in range(32, 40)])
    partials = [delayed(add_up)(chunks[j:j + 4], dask_key_name="add_up-%d" % j) for j in range(0, 40, 4)]
    result = c.compute(delayed(add_up)(partials, dask_key_name="add_up-40"))
    row = "document.querySelector('[data-table=prefixes] [data-row=chunk]')"
    try:
        browser.wait_for("%s?.dataset.done === '32' && %s?.dataset.total === '40'" % (row, row),
                         what="32 of the 40 chunks done, most of them released")
        shown = browser.evaluate("%s.querySelector('[data-left]').textContent" % row)
        assert shown.startswith("32 / 40 · "), shown
        parts = browser.evaluate("Object.fromEntries([...%s.querySelectorAll('[data-part]')]"
                                 ".map(p => [p.dataset.part, Number(p.dataset.count)]))" % row)
        assert parts.get("memory", 0) + parts.get("released", 0) + parts.get("erred", 0) == 32, parts
        assert parts.get("released", 0) > 0 and parts.get("waiting", 0) + parts.get("queued", 0) + parts.get("processing", 0) == 8, parts
        p = next(p for p in get_json(base, "/api/progress")["prefixes"] if p["name"] == "chunk")
        assert p["finished"] == 32 and p["state_counts"][0] >= parts["released"], p
        browser.evaluate("document.querySelector('[data-section=progress]').scrollIntoView({block: 'center'})")
        browser.screenshot(shots / "progress-reduction.png")
    finally:
        REDUCE_GATE.set()
    assert result.result(timeout=60) == sum(range(40))
    # Its inputs' group is finished: 40 run, all of them released after finishing.
    group = next(g for g in get_json(base, "/api/groups?metadata=false")["groups"] if g["prefix"] == "chunk")
    assert group["finished"] + group["finished_forgotten"] == 40 and group["memory"] == 0, group
    cells = ("[...document.querySelectorAll('[data-table=finished] tbody tr')].find(r => r.dataset.row === %s)"
             % json.dumps(group["name"]))
    # The page's figures come from its own poll of the groups, which may be a step behind.
    browser.wait_for("%s?.children[1].textContent === '40' && %s?.children[3].textContent === '%d'"
                     % (cells, cells, group["released"]), what="the chunks' group with 40 tasks run, %d released"
                     % group["released"])
    # Newest first: the reduction's groups lead, whatever their names.
    groups = get_json(base, "/api/groups?metadata=false")["groups"]
    done = sorted((g for g in groups if g["waiting"] + g["queued"] + g["no_worker"] + g["processing"] == 0
                   and g["memory"] + g["erred"] + g["forgotten"] + g["erred_since_start"] + g["finished"] > 0),
                  key=lambda g: -g["order"])
    browser.wait_for("JSON.stringify([...document.querySelectorAll('[data-table=finished] tbody tr')].map(r => r.dataset.row))"
                     " === %s" % json.dumps(json.dumps([g["name"] for g in done[:12]], separators=(",", ":"))),
                     what="the finished groups, newest first")
    assert {g["prefix"] for g in done[:3]} == {"gatekeeper", "chunk", "add_up"}, done[:3]
    browser.evaluate("document.querySelector('[data-section=finished]').scrollIntoView({block: 'center'})")
    browser.screenshot(shots / "finished-groups.png")
    del result


def check_progress_time_left(browser, c, base, shots):
    """The time left is the prefix's compute spread over the threads that can run it."""
    first = c.map(held, range(4))  # kept: their results stay in memory
    assert c.gather(first, timeout=60) == list(range(4))
    blocked = c.map(held, range(100, 108))
    row = "document.querySelector('[data-table=prefixes] [data-row=held] [data-left]')?.textContent"
    try:
        browser.wait_for("/ · ≈ .* left$/.test(%s || '') && /^4 \\/ 12/.test(%s || '')" % (row, row),
                         what="the held prefix's time left")
        # All four threads are held and no task finishes: the busy-threads chart shows them busy
        # with the held tasks up to now, not idle from the last finished task on.
        chart = "document.querySelector('[data-chart=activity]')"
        browser.wait_for("JSON.parse(%s.dataset.running || '{}').held > 3.5" % chart,
                         what="the held tasks running at the activity chart's live edge")
        end_ns = float(browser.evaluate("%s.dataset.endNs" % chart))
        assert abs(end_ns - time.time_ns()) < 3e9, (end_ns, time.time_ns())
        browser.evaluate("%s.scrollIntoView({block: 'center'})" % chart)
        browser.screenshot(shots / "activity-running.png")
        p = next(p for p in get_json(base, "/api/progress")["prefixes"] if p["name"] == "held")
        left = sum(p["state_counts"][i] for i in (1, 2, 3, 4))
        assert left == 8
        shown = re.search(r"≈ (.+) left$", browser.evaluate(row)).group(1)
        assert abs(to_seconds(shown) - p["time_remaining"] / 4) <= 0.011 * p["time_remaining"] / 4 + 0.001, (shown, p)
    finally:
        GATE.set()
    assert c.gather(blocked, timeout=60) == list(range(100, 108))
    del first


def check_paused_worker(browser, s, base, tmp_path):
    """A worker over its memory limit is paused: named so in the table, red in the chart."""
    before = {w["address"] for w in get_json(base, "/api/workers")["workers"]}
    # Over TCP, so that it gets an address (and a spill directory) of its own.
    w = velmor.Worker(s.address, nthreads=1, memory_limit=32 << 20)
    s.wait_for_workers(3, timeout=60)
    (address,) = {w["address"] for w in get_json(base, "/api/workers")["workers"]} - before
    browser.wait_for("document.querySelector('[data-table=workers] tr[data-row=\"%s\"] .bad')?.textContent === 'paused'"
                     % address, what="the paused worker's row")
    browser.wait_for("[...document.querySelectorAll('[data-legend=worker-memory] .key')]"
                     ".some(k => k.textContent === %s)" % json.dumps(address.replace("inproc://", "") + " paused"),
                     what="the paused band in the memory chart")
    assert get_json(base, "/api/workers/" + urllib.parse.quote(address, safe=""))["worker"]["paused"] is True
    # Gone before more work comes: work placed on a paused worker waits until it resumes.
    w.close()
    browser.wait_for("%s === '2'" % hook("workers"), what="the paused worker gone")


def check_views(browser, base, tmp_path):
    # Workers: the report's rows with the live thread counts and the limits.
    click_nav(browser, "/workers")
    report = get_json(base, "/api/workers")
    browser.wait_for("document.querySelectorAll('[data-section=workers-report] tbody tr').length === %d"
                     % len(report["workers"]), what="the workers report")
    rows = browser.evaluate("[...document.querySelectorAll('[data-section=workers-report] tbody tr')]"
                            ".map(r => [...r.children].map(td => td.textContent))")
    for row, w in zip(rows, report["workers"]):
        assert row[0] == w["address"] and row[1] in ("1", "2")
        assert row[5] == ("no limit" if w["memory_limit"] is None else fmt_bytes(w["memory_limit"]))
        # An idle worker's estimated work is zero, written as every zero duration is.
        if w["processing"] == 0:
            assert row[11] == "0 s", row
    browser.screenshot(tmp_path / "workers.png")
    assert_readable(browser, "workers")

    click_nav(browser, "/groups")
    groups = get_json(base, "/api/groups?metadata=false")["groups"]
    browser.wait_for("document.querySelectorAll('[data-table=groups] tbody tr').length === %d" % len(groups),
                     what="the groups")
    browser.screenshot(tmp_path / "groups.png")
    assert_readable(browser, "groups")
    browser.evaluate("document.querySelector('[data-table=groups] a').click()")
    browser.wait_for("location.pathname === '/group' && document.querySelector('[data-table=group]')", what="a group")
    assert re.search(r"Compute time\t[0-9.]+ (µs|ms|s)", page_text(browser))
    assert_readable(browser, "group")

    click_nav(browser, "/erred")
    erred = get_json(base, "/api/erred")
    browser.wait_for("%s?.startsWith('3 erred tasks held now, 1 kind of failure')" % hook("erred-total"),
                     what="the erred report: one kind of failure, whatever input each message names")
    # Nothing depended on the failed tasks: none is said to have.
    assert "depend" not in browser.evaluate("document.querySelector('[data-error-group] summary').textContent")
    assert browser.evaluate("document.querySelectorAll('[data-table=erred] tbody tr').length") == erred["returned"]
    assert "ValueError: bad input" in browser.evaluate("document.querySelector('details[open] pre').textContent")
    # One numbering: the headline is the message of the traceback the "First:" link shows.
    head = browser.evaluate("document.querySelector('details[open] summary b').textContent")
    assert browser.evaluate("document.querySelector('details[open] pre').textContent").strip().splitlines()[-1] == head
    browser.screenshot(tmp_path / "erred.png")
    assert_readable(browser, "erred")

    # Transfers: the workers' own transfers apart from the hosts' interface counters.
    click_nav(browser, "/transfers")
    received = sum(w["bytes_received"] for w in get_json(base, "/api/workers")["workers"])
    browser.wait_for("%s?.endsWith('received in all since the workers started: %s')"
                     % (hook("own-transfers"), fmt_bytes(received)), what="the workers' own transfers")
    assert "Host network traffic" in page_text(browser)
    # Only this cluster's figures: no link to canned sample rows, and none of them shown.
    browser.wait_for("document.querySelector('[data-table=compression]')", what="the compression table")
    # Never a bare ratio, which reads backwards below 1.
    cells = browser.evaluate("[...document.querySelectorAll('[data-table=compression] tbody tr')]"
                             ".flatMap(r => [...r.children].slice(1).map(td => td.textContent))")
    assert all(re.fullmatch(r"[0-9.]+× (smaller|larger)|unchanged|–", t) for t in cells), cells
    text = page_text(browser)
    assert "sample" not in text.lower() and "load-parquet" not in text and "groupby-agg" not in text
    assert browser.evaluate("document.querySelector('#view a[href*=demo]')") is None
    # Both workers run on this host: no figure claims traffic between hosts.
    browser.wait_for("%s === 'The workers share one host: none of this traffic goes between hosts.'" % hook("hosts"),
                     what="the hosts of the workers")
    text = page_text(browser)
    assert "Between the hosts" not in text and "On the workers' own connections" in text
    browser.screenshot(tmp_path / "transfers.png")
    assert_readable(browser, "transfers")

    click_nav(browser, "/spans")
    browser.screenshot(tmp_path / "spans.png")
    assert_readable(browser, "spans")


def check_graph_bound(browser, base, tmp_path):
    """The graph of groups: nodes coloured by state, edges to the groups they read from, and
    no more nodes than the bound when the graph has more groups."""
    click_nav(browser, "/graph")
    graph = get_json(base, "/api/groups/graph?metadata=false")
    browser.wait_for("%s === '%d'" % (hook("graph-groups"), len(graph["names"])), what="the group graph")
    assert browser.evaluate("document.querySelectorAll('[data-graph=groups] .node').length") == len(graph["names"])
    assert browser.evaluate("document.querySelectorAll('[data-graph=groups] path').length") == len(graph["dep_indices"]) > 0
    erred = [n for n, st in zip(graph["names"], graph["state"]) if st == 6]
    assert erred and browser.evaluate("[...document.querySelectorAll('[data-graph=groups] .node[data-state=Erred]')]"
                                      ".map(n => n.dataset.node)") == erred
    browser.screenshot(tmp_path / "graph.png")
    assert_readable(browser, "graph")
    # Past the bound (200 unless the address asks for another), the groups with work left or
    # failures come first.
    browser.evaluate("history.pushState(null, '', '/graph?max=2'); dispatchEvent(new PopStateEvent('popstate'))")
    browser.wait_for("%s?.includes('showing 2:')" % hook("graph-bound"), what="the bound on the graph's size")
    assert browser.evaluate("[...document.querySelectorAll('[data-graph=groups] .node')].map(n => n.dataset.node)"
                            ".includes(%s)" % json.dumps(erred[0]))
    assert browser.evaluate("document.querySelectorAll('[data-graph=groups] .node').length") == 2


def check_logs(browser, base, tmp_path):
    """The logs view filters by level and by where a line was logged, as the route does."""
    click_nav(browser, "/logs")
    rows = "[...document.querySelectorAll('[data-table=logs] tbody tr')]"
    browser.wait_for("%s.length > 0" % rows, what="the log lines")
    # Warnings and errors by default: the failed tasks' lines are not hidden among info lines.
    assert set(browser.evaluate("%s.map(r => r.dataset.row)" % rows)) <= {"warn", "error"}
    expected = get_json(base, "/api/logs?level=warn&limit=500")["logs"]
    assert browser.evaluate("%s.length" % rows) == len(expected)
    browser.screenshot(tmp_path / "logs.png")
    assert_readable(browser, "logs")
    # A worker that logged errors (a failed task's).
    where = next(w["address"] for w in get_json(base, "/api/workers")["workers"]
                 if get_json(base, "/api/logs?level=error&worker=" + urllib.parse.quote(w["address"], safe=""))["logs"])
    browser.evaluate("{ const s = document.querySelector('[data-form=logs] select[name=level]'); s.value = 'error';"
                     " s.dispatchEvent(new Event('change')); }")
    browser.wait_for("location.search.includes('level=error') && !document.querySelector('#view [data-loading]')",
                     what="the error lines")
    browser.evaluate("{ const s = document.querySelector('[data-form=logs] select[name=worker]'); s.value = %s;"
                     " s.dispatchEvent(new Event('change')); }" % json.dumps(where))
    browser.wait_for("location.search.includes('worker=') && !document.querySelector('#view [data-loading]')",
                     what="one worker's lines")
    shown = browser.evaluate("%s.map(r => [r.dataset.row, r.children[2].textContent])" % rows)
    expected = get_json(base, "/api/logs?level=error&limit=500&worker=" + urllib.parse.quote(where, safe=""))["logs"]
    # The route's lines, newest first: one worker's, errors only.
    assert shown == [["error", l["source"]["address"]] for l in reversed(expected)] and shown
    assert all(l["source"]["type"] == "Worker" for l in expected)
    # A failed task's line keeps its traceback escaped ("\n"); the page shows it as lines.
    failed = next(l["message"] for l in expected if "Traceback" in l["message"])
    assert "\\n" in failed
    messages = browser.evaluate("%s.map(r => r.querySelector('.msg').textContent)" % rows)
    tb = next(m for m in messages if "Traceback" in m)
    assert "\n" in tb and "\\n" not in tb and "\\\"" not in tb, tb
    browser.screenshot(tmp_path / "logs-errors.png")


def check_failures_stay_in_view(browser, base, shots):
    """Once the failed tasks are released, no view holds an erred task, and every view still says
    that tasks failed: the header, the finished groups, the error summary, Groups and Erred."""
    click_nav(browser, "/")
    browser.wait_for("%s === 0" % num("tasks_erred"), what="the failed tasks released")
    erred = get_json(base, "/api/erred")
    assert erred["total"] == 0 and erred["since_start"] == 3, erred
    boom = [g for g in get_json(base, "/api/groups?metadata=false")["groups"] if g["prefix"] == "boom"]
    assert sum(g["erred_since_start"] for g in boom) == 3 and all(g["erred"] == 0 for g in boom), boom
    browser.wait_for("%s === 0 && %s === ' · 3 since start'" % (num("tasks_erred"), hook("tasks_erred_since_start")),
                     what="the header's failures since the start")
    browser.wait_for("%s?.startsWith('Errors: 3 tasks erred since the scheduler started; none is held now')"
                     % hook("error-summary-head"), what="the error summary after the release")
    browser.wait_for("[...document.querySelectorAll('[data-table=finished] [data-erred-since-start]')]"
                     ".reduce((n, e) => n + Number(e.dataset.erredSinceStart), 0) === 3",
                     what="the finished groups' failures")
    browser.screenshot(shots / "status-after-release.png")
    click_nav(browser, "/erred")
    browser.wait_for("%s?.startsWith('0 erred tasks held now')" % hook("erred-total"), what="no erred task held")
    browser.wait_for("%s?.startsWith('3 tasks erred since the scheduler started')" % hook("erred-since-start"),
                     what="the failures since the start")
    browser.wait_for("document.querySelectorAll('[data-table=erred-groups] tbody tr').length === %d" % len(boom),
                     what="the groups that failed")
    browser.screenshot(shots / "erred-after-release.png")
    click_nav(browser, "/groups")
    browser.wait_for("[...document.querySelectorAll('[data-table=groups] [data-erred-since-start]')]"
                     ".reduce((n, e) => n + Number(e.dataset.erredSinceStart), 0) === 3", what="the groups' failures")
    browser.screenshot(shots / "groups-after-release.png")
    # The dark theme: the failure mark stays visible on the dark panel.
    click_nav(browser, "/")
    browser.evaluate("document.querySelector('button.theme').click()")
    browser.wait_for("document.documentElement.dataset.theme === 'dark'", what="the dark theme")
    # The view just opened draws its stream once the history has come in.
    browser.wait_for("[...document.querySelectorAll('[data-legend=task-stream] .key')]"
                     ".some((k) => k.textContent === 'erred')", what="the failure mark in the stream's legend")
    erred = legend_colors(browser, "task-stream")["erred"]
    panel = browser.evaluate("getComputedStyle(document.querySelector('section')).backgroundColor")
    assert erred.lower() not in ("#111827", "#0b1120") and panel == "rgb(17, 24, 39)", (erred, panel)
    browser.screenshot(shots / "status-dark.png")
    browser.evaluate("document.querySelector('button.theme').click()")


def check_keys_as_text_and_live_history(browser, c, shots):
    # The task list and a task's own page show the markup key as text; no element is made from
    # it and its handler never runs. A key with "/" and "?" reaches its task page through the
    # percent-encoded path.
    for key in (XSS_KEY, "plain/key?x=1"):
        click_nav(browser, "/tasks")
        cell = "[...document.querySelectorAll('[data-table=tasks] a')].find(a => a.textContent === %s)" % json.dumps(key)
        # These keys are their own prefixes: the filter finds them among the many tasks.
        browser.evaluate("document.querySelector('[name=prefix]').value = %s;"
                         " document.querySelector('form.filters').requestSubmit()" % json.dumps(key))
        browser.wait_for("!!" + cell, what="the key %r in the task list" % key)
        browser.evaluate(cell + ".click()")
        browser.wait_for("document.querySelector('[data-live=task-key]')?.textContent === %s"
                         " && !document.querySelector('[data-loading]')" % json.dumps(key), what="the task page of %r" % key)
        assert browser.evaluate("document.querySelectorAll('#view [data-error]').length") == 0
    # The page keeps the streamed history: tasks finished while it watches add to it, and a
    # restart (a new clear_generation) starts it over.
    click_nav(browser, "/")
    browser.wait_for("%s > 0" % num("stream-tasks"), what="the stream drawn")
    count = browser.evaluate(num("stream-tasks"))
    assert c.gather(c.map(inc, range(3)), timeout=60) == [1, 2, 3]
    browser.wait_for("%s === %d" % (num("stream-tasks"), count + 3), what="three more tasks in the stream (%d before)" % count)
    c.restart(timeout=60)
    browser.wait_for("%s === 0" % num("stream-tasks"), what="the stream emptied by the restart")
    # The graph view loads the graph again when the stream reports a new one.
    click_nav(browser, "/graph")
    browser.wait_for("%s === '0'" % hook("graph-groups"), what="the empty graph")
    more = c.map(inc, range(10, 14))
    browser.wait_for("%s === '4'" % hook("graph-tasks"), what="the new graph of four tasks")
    assert c.gather(more, timeout=60) == [11, 12, 13, 14]
    # Once the run's tasks are all forgotten the view says so and offers the groups that ran,
    # rather than draw boxes of no task; asked for, the group's box says its tasks are forgotten.
    del more
    browser.wait_for("%s === '0' && %s?.includes('tick the box to see the 1 group that ran')"
                     % (hook("graph-groups"), hook("graph-empty")), what="the note on the forgotten run")
    assert not browser.evaluate("document.querySelector('[data-control=graph-all]').checked")
    browser.evaluate("document.querySelector('[data-control=graph-all]').click()")
    browser.wait_for("%s === '1' && document.querySelector('[data-graph=groups] .node .sub')?.textContent === "
                     "'4 tasks · forgotten'" % hook("graph-groups"), what="the last run's group, forgotten")
    browser.screenshot(shots / "graph-after-run.png")
