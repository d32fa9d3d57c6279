"""End to end: a scheduler, workers and clients of this process (or of child processes) on loopback."""
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import velmor

pytestmark = pytest.mark.skipif(not hasattr(velmor, "Scheduler"), reason="the Scheduler host is not built")

PYTHON = sys.executable  # children run on the interpreter the tests run on
PYTHONPATH = os.path.join(os.path.dirname(__file__), "..", "..", "python")


def inc(x):
    return x + 1


def add(x, y=0):
    return x + y


def boom(x):
    raise ValueError("bad %s" % x)


def slow(x):
    time.sleep(x)
    return x


@pytest.fixture(scope="module")
def tls_files():
    d = tempfile.mkdtemp()
    cert, key = velmor.generate_tls_material(["127.0.0.1", "localhost"])
    paths = {}
    for name, text in (("cert", cert), ("key", key)):
        p = os.path.join(d, name + ".pem")
        with open(p, "w") as f:
            f.write(text)
        paths[name] = p
    return paths


def test_tls_client_refused_by_the_scheduler_is_told_why(tls_files):
    """A client the scheduler refuses under mutual TLS fails at connect, naming the reason."""
    d = tempfile.mkdtemp()
    other = {}
    for name, text in zip(("cert", "key"), velmor.generate_tls_material(["127.0.0.1"])):
        other[name] = os.path.join(d, name + ".pem")
        with open(other[name], "w") as f:
            f.write(text)
    s = velmor.Scheduler("tls://127.0.0.1:0", tls_cert=tls_files["cert"], tls_key=tls_files["key"],
                         tls_ca_file=tls_files["cert"])
    try:
        cases = [
            (dict(), "the server requires a client certificate, and none is configured"),
            (dict(tls_cert=other["cert"], tls_key=other["key"]), "the server does not trust the client certificate"),
        ]
        for own, why in cases:
            with pytest.raises(ConnectionError, match="TLS handshake: " + why):
                velmor.Client(s.address, tls_ca_file=tls_files["cert"], **own)
    finally:
        s.close()


def _cluster(kind, tls):
    """(scheduler, worker, client kwargs, scheduler address argument for the client)."""
    if kind == "inproc":
        s = velmor.Scheduler()
        return s, velmor.Worker(s, nthreads=2), {}, s
    if kind == "tcp":
        s = velmor.Scheduler("127.0.0.1:0")
        return s, velmor.Worker(s.address, nthreads=2), {}, s.address
    if kind == "unix":
        s = velmor.Scheduler("unix://" + tempfile.mkdtemp() + "/sched")
        return s, velmor.Worker(s.address, nthreads=2), {}, s.address
    if kind == "ws":
        s = velmor.Scheduler("ws://127.0.0.1:0")
        return s, velmor.Worker(s.address, nthreads=2), {}, s.address
    if kind in ("tls", "tls-client-certs"):
        mutual = kind == "tls-client-certs"
        s = velmor.Scheduler(
            "tls://127.0.0.1:0",
            tls_cert=tls["cert"],
            tls_key=tls["key"],
            tls_ca_file=tls["cert"] if mutual else None,
        )
        # The worker's peer listener serves TLS too, so it always has a certificate of its own;
        # the client presents one only when the scheduler asks for it.
        own = dict(tls_cert=tls["cert"], tls_key=tls["key"])
        w = velmor.Worker(s.address, nthreads=2, tls_ca_file=tls["cert"], **own)
        return s, w, dict(tls_ca_file=tls["cert"], **(own if mutual else {})), s.address
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["inproc", "tcp", "unix", "tls", "tls-client-certs", "ws"])
def test_transport_end_to_end(kind, tls_files):
    s, w, kwargs, target = _cluster(kind, tls_files)
    try:
        with velmor.Client(target, **kwargs) as c:
            f = c.submit(inc, 1)
            assert f.result(timeout=20) == 2
            assert c.gather(c.map(add, [1, 2, 3], [10, 20, 30]), timeout=20) == [11, 22, 33]
            data = c.scatter([5, 6])
            assert c.gather([c.submit(add, data[0], y=data[1])], timeout=20) == [11]
            with pytest.raises(ValueError, match="bad 7") as e:
                c.submit(boom, 7).result(timeout=20)
            assert "in boom" in "".join(getattr(e.value, "__notes__", []))
    finally:
        w.close()
        s.close()


@pytest.fixture(scope="module")
def cluster():
    s = velmor.Scheduler()
    w = velmor.Worker(s, nthreads=2)
    yield s
    w.close()
    s.close()


def test_restart_cancels_older_futures(cluster):
    with velmor.Client(cluster) as c:
        f = c.submit(inc, 1)
        assert f.result(timeout=20) == 2
        c.restart(timeout=20)
        assert f.status == "cancelled"
        with pytest.raises(velmor.CancelledError, match="was cancelled by client.restart()"):
            f.result(timeout=5)
        assert c.submit(inc, 2).result(timeout=20) == 3


def test_as_completed_and_wait(cluster):
    with velmor.Client(cluster) as c:
        fs = c.map(slow, [0.2, 0.0, 0.1])
        order = [f.result() for f in velmor.as_completed(fs, timeout=20)]
        assert sorted(order) == [0.0, 0.1, 0.2]
        pairs = sorted(v for _, v in velmor.as_completed(c.map(inc, range(4), key="ac"), with_results=True))
        assert pairs == [1, 2, 3, 4]
        more = c.map(inc, range(30), key="w")
        velmor.wait(more, timeout=20)
        assert all(f.done for f in more)


def test_queries_and_dashboard(cluster):
    with velmor.Client(cluster) as c:
        f = c.submit(inc, 1, key="q1")
        f.result(timeout=20)
        state = c.get_scheduler_state(keys=["q1", "nope"], workers=True)
        assert [t["key"] for t in state["tasks"]] == ["q1"]
        assert len(state["workers"]) == 1 and state["workers"][0]["nthreads"] == 2
        assert isinstance(c.dump_state(), str)
        n_workers, threads, memory = c._repr_stats()
        assert (n_workers, threads) == (1, 2) and memory > 0


class Unpicklable:
    def __reduce__(self):
        raise RuntimeError("cannot pickle this")


def test_map_failing_mid_batch_raises_and_keeps_the_client_usable(cluster, monkeypatch):
    monkeypatch.setenv("VELMOR_MAP_BATCH_SIZE", "2")
    with velmor.Client(cluster) as c:
        with pytest.raises(RuntimeError, match="cannot pickle this"):
            c.map(inc, [1, 2, 3, Unpicklable(), 5])
        fs = c.map(inc, range(5))
        assert c.gather(fs, timeout=20) == [1, 2, 3, 4, 5]


_made = []


def make_unpicklable():
    _made.append(Unpicklable())
    return _made[-1]


def is_the_made_one(o):
    return o is _made[-1]


def test_workers_of_one_process_hand_values_over_as_they_are():
    """A value a worker of the same process needs moves by reference: not pickled, not copied,
    and a numpy array lands as the very array, with the transfer counted by both workers."""
    np = pytest.importorskip("numpy")
    s = velmor.Scheduler()
    a, b = velmor.Worker(s, nthreads=1), velmor.Worker(s, nthreads=1)
    try:
        with velmor.Client(s) as c:
            made = c.submit(make_unpicklable, workers=[a.address])
            assert c.submit(is_the_made_one, made, workers=[b.address]).result(timeout=20) is True
            arr = c.submit(np.arange, 1 << 16, workers=[a.address])
            total = c.submit(np.sum, arr, workers=[b.address]).result(timeout=20)
            assert total == (1 << 16) * ((1 << 16) - 1) // 2
            state = c.get_scheduler_state(keys=[made.key, arr.key])
            assert all(len(t["who_has"]) == 2 for t in state["tasks"]), state["tasks"]
    finally:
        a.close()
        b.close()
        s.close()


def test_a_thread_of_the_user_keeps_running_beside_a_long_run_of_tiny_tasks():
    """An executor keeps the interpreter across queued tasks for a short while only: beside a long
    run of built-in calls (which never reach a switch point of the interpreter themselves) a
    Python thread of the user's process keeps making progress while the run lasts."""
    import operator

    s = velmor.Scheduler()
    w = velmor.Worker(s, nthreads=1)
    try:
        with velmor.Client(s) as c:
            c.gather(c.map(operator.neg, range(100)))  # durations measured: the run is known tiny
            futures = c.map(operator.neg, range(100, 40100))
            last = futures[-1]
            beside = [0]
            stop = threading.Event()

            def count():
                while not stop.is_set():
                    if not last.done:
                        beside[0] += 1

            t = threading.Thread(target=count)
            t.start()
            try:
                # A deadline for a hang only: under the sanitizers on two busy cores the run
                # takes minutes, the counting thread taking its share of the lock.
                velmor.wait(futures, timeout=900)
            finally:
                stop.set()
                t.join()
            assert last.result() == -40099
            assert beside[0] > 0
    finally:
        w.close()
        s.close()


def test_dask_collections(cluster):
    import dask
    da = pytest.importorskip("dask.array")  # needs numpy

    with velmor.Client(cluster) as c:
        x = da.arange(64, chunks=16).reshape(8, 8).rechunk(4)
        y = (x + x.T).mean(0).sum()
        expected = float(y.compute(scheduler="sync"))
        assert float(dask.compute(y, scheduler=c.get)[0]) == expected
        with dask.config.set(scheduler=c):
            assert float(y.compute()) == expected
        assert float(c.compute(y).result(timeout=20)) == expected
        assert float(c.compute(y, sync=True)) == expected
        p = c.persist(x + 1)
        assert float(p.sum().compute(scheduler=c.get)) == float((x + 1).sum().compute(scheduler="sync"))
        # A persisted collection computes right wherever it is computed: the default scheduler
        # fetches its parts from the cluster.
        assert (p.compute() == (x + 1).compute(scheduler="sync")).all()
        assert float(p.sum().compute()) == float((x + 1).sum().compute(scheduler="sync"))
        d = c.persist(dask.delayed(add)(20, 22))
        assert d.compute() == 42 and (d + 1).compute() == 43
        assert c.compute(d + 1, sync=True) == 43 and dask.compute(d, scheduler=c.get) == (42,)


def test_two_client_processes_on_one_scheduler():
    s = velmor.Scheduler("127.0.0.1:0")
    w = velmor.Worker(s.address, nthreads=2)
    code = (
        "import velmor, sys\n"
        "def inc(x): return x + 1\n"
        "c = velmor.Client(%r)\n"
        "fs = c.map(inc, range(50))\n"
        "assert c.gather(fs, timeout=30) == list(range(1, 51))\n"
        "print(repr(c).split('id=')[1], fs[0].key)\n"
        "c.close()\n" % s.address
    )
    env = dict(os.environ, PYTHONPATH=PYTHONPATH)
    try:
        procs = [subprocess.Popen([PYTHON, "-c", code], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True) for _ in range(2)]
        outs = [p.communicate(timeout=60) for p in procs]
        for p, (out, err) in zip(procs, outs):
            assert p.returncode == 0, err
        ids = [o.split()[0] for o, _ in outs]
        keys = [o.split()[1] for o, _ in outs]
        assert ids[0] != ids[1] and keys[0] != keys[1]
    finally:
        w.close()
        s.close()


def test_exit_without_close_while_tasks_run():
    code = (
        "import velmor, time\n"
        "s = velmor.Scheduler()\n"
        "w = velmor.Worker(s, nthreads=2)\n"
        "c = velmor.Client(s)\n"
        "fs = c.map(time.sleep, [0.2] * 4)\n"
    )
    env = dict(os.environ, PYTHONPATH=PYTHONPATH)
    out = subprocess.run([PYTHON, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr


def exits(x):
    os._exit(3)


def segfaults(x):
    import ctypes
    ctypes.string_at(0)


def test_a_task_that_kills_its_workers_errs_with_its_dependents(monkeypatch):
    # Two deaths allowed: four worker processes are enough for a task that exits its process and
    # one that crashes it; a worker of this process runs what comes after.
    monkeypatch.setenv("VELMOR_ALLOWED_WORKER_DEATHS", "2")
    s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHONPATH, os.path.dirname(__file__)]))
    code = "import sys, velmor; velmor.Worker(sys.argv[1], nthreads=1).wait_closed()"
    procs = [subprocess.Popen([PYTHON, "-c", code, s.address], env=env, stderr=subprocess.DEVNULL)
             for _ in range(4)]
    try:
        s.wait_for_workers(4, timeout=60)
        with velmor.Client(s.address) as c:
            for fn in (exits, segfaults):
                bad = c.submit(fn, 1)
                after = c.submit(inc, bad)
                text = r"^Task %s was processing on 2 workers that died; last: \S+$" % re.escape(bad.key)
                for f in (bad, after):
                    with pytest.raises(RuntimeError, match=text):
                        f.result(timeout=60)
                    assert f.status == "error"
            w = velmor.Worker(s, nthreads=1)
            try:
                assert c.submit(inc, 1).result(timeout=20) == 2
            finally:
                w.close()
        for p in procs:
            assert p.wait(timeout=30) != 0
    finally:
        for p in procs:
            p.kill()
            p.wait()
        s.close()


def at_gate(i, port):
    """Holds its worker's thread until the test opens the gate on `port`."""
    import socket
    with socket.create_connection(("127.0.0.1", port), timeout=60) as conn:
        conn.recv(1)
    return i


class Gate:
    """A loopback listener that holds every task connecting to it until `open()`; once open, it
    lets each newcomer through at once. `arrived` counts the tasks that reached it."""

    def __init__(self):
        import socket
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.cond = threading.Condition()
        self.held = []
        self.arrived = 0
        self.is_open = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with self.cond:
                self.arrived += 1
                if self.is_open:
                    conn.sendall(b"x")
                    conn.close()
                else:
                    self.held.append(conn)
                self.cond.notify_all()

    def wait_arrived(self, n, timeout):
        with self.cond:
            assert self.cond.wait_for(lambda: self.arrived >= n, timeout), self.arrived

    def open(self):
        with self.cond:
            self.is_open = True
            for conn in self.held:
                conn.sendall(b"x")
                conn.close()
            self.held.clear()

    def close(self):
        self.open()
        self.server.close()


def test_workers_closed_on_request_do_not_count_as_deaths(monkeypatch):
    # One death allowed: a task blamed for any of the three departures would err.
    monkeypatch.setenv("VELMOR_ALLOWED_WORKER_DEATHS", "1")
    s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHONPATH, os.path.dirname(__file__)]))
    code = ("import sys, velmor\n"
            "w = velmor.Worker(sys.argv[1], nthreads=1)\n"
            "print(w.address, flush=True)\n"
            "w.wait_closed()\n")
    procs = [subprocess.Popen([PYTHON, "-c", code, s.address], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True) for _ in range(4)]
    gate = Gate()
    try:
        addresses = [p.stdout.readline().strip() for p in procs]
        s.wait_for_workers(4, timeout=60)
        with velmor.Client(s.address) as c:
            fs = c.map(at_gate, range(40), port=gate.port)
            # Every worker is inside a task, the rest queued behind them, when three are closed.
            gate.wait_arrived(4, timeout=60)
            for a in addresses[:3]:
                c.close_worker(a, "scaling down")
            gate.open()
            assert c.gather(fs) == list(range(40))
        for p in procs[:3]:
            p.wait(timeout=30)
    finally:
        gate.close()
        for p in procs:
            p.kill()
            p.wait()
        s.close()


LEAVING_WORKER = """
import signal, sys, velmor
# Ctrl-C as in a terminal, even when the tests run from a shell that started them in the background
# (which hands its children SIGINT ignored).
signal.signal(signal.SIGINT, signal.default_int_handler)
w = velmor.Worker(sys.argv[1], nthreads=1)
print(w.address, flush=True)
if sys.argv[2] == "close":
    sys.stdin.readline()
    w.close()
else:
    w.wait_closed()  # until Ctrl-C
"""


def test_workers_that_leave_on_their_own_are_no_loss_and_a_killed_one_still_is(monkeypatch, capfd):
    """A network worker closed by its own process (Worker.close(), Ctrl-C) while running a task
    says goodbye: the scheduler reports no lost worker and counts no death against the task,
    which runs again elsewhere. A worker killed outright is still reported lost."""
    import signal
    # One death allowed: a task blamed for either departure would err.
    monkeypatch.setenv("VELMOR_ALLOWED_WORKER_DEATHS", "1")
    s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHONPATH, os.path.dirname(__file__)]))

    def start(mode):
        return subprocess.Popen([PYTHON, "-c", LEAVING_WORKER, s.address, mode], env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    procs = [start("close"), start("interrupt")]
    gate = Gate()
    try:
        addresses = [p.stdout.readline().strip() for p in procs]
        s.wait_for_workers(2, timeout=60)
        with velmor.Client(s.address) as c:
            # One task held on each of the two workers (one thread each), then a third worker.
            held = c.map(at_gate, range(2), port=gate.port)
            gate.wait_arrived(2, timeout=60)
            procs.append(start("interrupt"))
            addresses.append(procs[2].stdout.readline().strip())
            s.wait_for_workers(3, timeout=60)
            procs[0].stdin.write("\n")
            procs[0].stdin.flush()
            procs[1].send_signal(signal.SIGINT)
            # Both leave while their tasks are held (a worker's process ends once its running
            # task returns); the tasks run again on the worker that is left.
            gate.open()
            for p in procs[:2]:
                p.wait(timeout=60)
            assert c.gather(held, timeout=60) == [0, 1]
            procs[2].kill()
            procs[2].wait()
        err = ""
        deadline = time.monotonic() + 60
        while "VELMOR_WORKER_LOST" not in err and time.monotonic() < deadline:
            err += capfd.readouterr().err
            time.sleep(0.05)  # polls for the scheduler's line about the killed worker
        lost = [line for line in err.splitlines() if "VELMOR_WORKER_LOST" in line]
        assert len(lost) == 1 and addresses[2] in lost[0], lost
    finally:
        gate.close()
        for p in procs:
            p.kill()
            p.wait()
        s.close()


def block_of(i):
    import numpy
    return numpy.full(512 * 1024, i, dtype="float64")  # 4 MiB


def total(a):
    return float(a.sum())


def test_spill_directory_deleted_under_a_worker():
    """Values spilled before the deletion are computed again; the worker spills on."""
    pytest.importorskip("numpy")
    s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHONPATH, os.path.dirname(__file__)]))
    # Moved away first, so that files the worker writes meanwhile do not stop the deletion.
    code = ("import os, shutil, sys, velmor\n"
            "w = velmor.Worker(sys.argv[1], nthreads=2, memory_limit=96 << 20)\n"
            "sys.stdin.readline()\n"
            "spilled = len(w.spilled_keys)\n"
            "os.rename(w.spill_directory, w.spill_directory + '.gone')\n"
            "shutil.rmtree(w.spill_directory + '.gone')\n"
            "print(spilled, flush=True)\n"
            "w.wait_closed()\n")
    p = subprocess.Popen([PYTHON, "-c", code, s.address], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         text=True)
    try:
        s.wait_for_workers(1, timeout=60)
        with velmor.Client(s.address) as c:
            blocks = [c.submit(block_of, i) for i in range(40)]
            for _ in velmor.as_completed(blocks, timeout=120):
                pass
            p.stdin.write("rm\n")
            p.stdin.flush()
            assert int(p.stdout.readline()) > 0
            sums = c.gather([c.submit(total, b) for b in blocks], timeout=60)
            assert sums == [float(i * 512 * 1024) for i in range(40)]
    finally:
        p.kill()
        p.wait()
        s.close()


def big_block(i):
    import numpy
    return numpy.full(2 << 20, i, dtype="float64")  # 16 MiB


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


def test_an_idle_worker_gives_back_the_memory_of_released_results():
    """A worker script whose main thread blocks in wait_closed(): nothing of Python runs on that
    thread, and the released results must still be freed without any further task."""
    pytest.importorskip("numpy")
    s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHONPATH, os.path.dirname(__file__)]))
    # Under the address sanitizer freed blocks wait in its quarantine; without one they go at once.
    env["ASAN_OPTIONS"] = ":".join(o for o in [env.get("ASAN_OPTIONS"), "quarantine_size_mb=0"] if o)
    code = "import sys, velmor; velmor.Worker(sys.argv[1], nthreads=2).wait_closed()"
    p = subprocess.Popen([PYTHON, "-c", code, s.address], env=env)
    try:
        s.wait_for_workers(1, timeout=60)
        with velmor.Client(s.address) as c:
            idle = resident_mib(p.pid)
            blocks = [c.submit(big_block, i) for i in range(24)]
            sums = [c.submit(total, b) for b in blocks]
            assert c.gather(sums, timeout=120) == [float(i * (2 << 20)) for i in range(24)]
            assert resident_mib(p.pid) > idle + 300  # the 384 MiB of blocks are held
            del blocks, sums
            deadline = time.monotonic() + 60
            while resident_mib(p.pid) > idle + 100:
                assert time.monotonic() < deadline, "released results still resident: %d MiB (idle %d)" % (
                    resident_mib(p.pid), idle)
                time.sleep(0.1)
    finally:
        p.kill()
        p.wait()
        s.close()


def random_block(i):
    import numpy
    return numpy.random.default_rng(i).random(512 * 1024)  # 4 MiB that do not compress


class LineReader:
    """Collects a child's standard error line by line; `wait_for` waits for a line that holds a text."""

    def __init__(self, stream):
        self.lines = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()

    def wait_for(self, text, timeout):
        """The index of the first line holding `text`."""
        def find():
            return next((i for i, line in enumerate(self.lines) if text in line), None)
        with self.cond:
            assert self.cond.wait_for(lambda: find() is not None, timeout), (text, self.lines[-20:])
            return find()


FULL_DISK_WORKER = """
import resource, signal, sys, velmor
# Every spill file stops at 1 MiB, as on a full disk: the write fails with EFBIG.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.RLIM_INFINITY))
limit = int(sys.argv[3]) if len(sys.argv) > 3 else 100 << 20
w = velmor.Worker(sys.argv[1], nthreads=1, memory_limit=limit, spill_dir=sys.argv[2])
print(w.address, flush=True)
w.wait_closed()
"""


def test_worker_that_cannot_spill_backs_off_says_so_and_loses_nothing(tmp_path):
    """A worker whose spill files cannot grow past 1 MiB keeps its values, tries spilling again
    only after a growing delay, says once on standard error and in /api/workers that it is paused
    and cannot spill, and is named in a timed-out wait as over its pause threshold; at its limit it
    starts nothing more, a healthy worker beside it takes the work that can run there, and the rest
    goes on once the disk has room."""
    import json
    import resource
    import urllib.request
    np = pytest.importorskip("numpy")
    s = velmor.Scheduler("127.0.0.1:0", dashboard=True, dashboard_address="127.0.0.1:0")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHONPATH, os.path.dirname(__file__)]),
               VELMOR_LOG="warn,spill=trace")
    p = subprocess.Popen([PYTHON, "-c", FULL_DISK_WORKER, s.address, str(tmp_path)], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    err = LineReader(p.stderr)
    gate = Gate()
    healthy = None
    try:
        stuck = p.stdout.readline().strip()
        s.wait_for_workers(1, timeout=60)
        with velmor.Client(s.address) as c:
            # 96 MiB of values on a worker with a 100 MiB limit: over its pause threshold.
            blocks = [c.submit(random_block, i, workers=[stuck]) for i in range(24)]
            # Each round of failed writes (at most 4 at once) is followed by a longer wait.
            third = err.wait_for("No spill starts for 4.0s after 3 failed spill round(s)", timeout=60)
            assert err.wait_for("No spill starts for 1.0s", 0) < err.wait_for("No spill starts for 2.0s", 0) < third
            attempts = sum("Spilling " in line for line in err.lines[:third])
            assert 1 <= attempts <= 3 * 4, attempts
            assert "File too large (os error 27)" in err.lines[err.wait_for("Spill failed: ", 0)]

            line = err.lines[err.wait_for("is paused:", timeout=60)]
            assert line.startswith("velmor: Worker %s is paused: its memory is at " % stuck), line
            assert re.search(r"cannot spill to disk \(writing \S+ to .*: File too large \(os error 27\)\)\. ", line), line
            deadline = time.monotonic() + 60
            while True:
                with urllib.request.urlopen(s.dashboard_address + "/api/workers", timeout=30) as r:
                    (row,) = json.loads(r.read())["workers"]
                if row["paused"] and row["spill_error"] or time.monotonic() > deadline:
                    break
                time.sleep(0.1)  # the next heartbeat
            assert row["address"] == stuck and row["paused"] is True
            assert row["spill_error"].endswith(": File too large (os error 27)"), row

            held = c.submit(at_gate, 0, gate.port, workers=[stuck])
            for wait in (lambda: held.result(timeout=0.2), lambda: c.gather([held], timeout=0.2)):
                with pytest.raises(TimeoutError) as info:
                    wait()
                assert re.search(
                    r"\nWorker %s uses \d+%% of its memory limit \(\d+ of 104857600 bytes\): over its pause "
                    r"threshold it runs one task at a time until results are released or it spills to disk \(the "
                    r"dashboard's Workers view says when its spill disk refuses writes\)\.$" % re.escape(stuck),
                    str(info.value)), str(info.value)
            gate.open()

            # Work that can run elsewhere runs on a healthy worker; the task that may run only on
            # the paused one, at its limit, waits until its disk has room.
            healthy = velmor.Worker(s.address, nthreads=2)
            s.wait_for_workers(2, timeout=60)
            assert c.submit(abs, -5).result(timeout=60) == 5
            assert c.gather(c.map(abs, range(-48, 0)), timeout=60) == list(range(48, 0, -1))
            resource.prlimit(p.pid, resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            assert held.result(timeout=120) == 0
            # Nothing was dropped.
            sums = c.gather([c.submit(total, b) for b in blocks], timeout=120)
            assert sums == [float(random_block(i).sum()) for i in range(24)]
        # Said once, however many rounds failed.
        assert sum("is paused:" in line for line in err.lines) == 1
    finally:
        gate.close()
        p.kill()
        p.wait()
        if healthy is not None:
            healthy.close()
        s.close()


def test_a_lone_worker_that_cannot_spill_stops_at_its_limit_until_the_disk_frees(tmp_path):
    """Alone on its scheduler, a paused worker is still handed one task at a time. While its disk
    refuses writes it starts none once its memory reaches its limit, so the process stays within a
    quarter over the limit; the rest waits, and once writes succeed again everything finishes with
    no value lost."""
    import resource
    pytest.importorskip("numpy")
    limit = 128 << 20
    s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHONPATH, os.path.dirname(__file__)]),
               VELMOR_LOG="warn,spill=info")
    # Under the address sanitizer freed blocks wait in its quarantine, and its own memory makes
    # the process's size no measure: there only what the tasks added is weighed.
    env["ASAN_OPTIONS"] = ":".join(o for o in [env.get("ASAN_OPTIONS"), "quarantine_size_mb=0"] if o)
    sanitized = "asan" in env.get("LD_PRELOAD", "")
    p = subprocess.Popen([PYTHON, "-c", FULL_DISK_WORKER, s.address, str(tmp_path), str(limit)], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    err = LineReader(p.stderr)

    def vm(name):
        with open(f"/proc/{p.pid}/status") as status:
            return next(int(line.split()[1]) << 10 for line in status if line.startswith(name + ":"))

    try:
        p.stdout.readline()
        s.wait_for_workers(1, timeout=60)
        idle = vm("VmRSS")
        with velmor.Client(s.address) as c:
            fs = c.map(random_block, range(64))  # 256 MiB that do not compress: twice the limit
            # Four rounds of failed writes take 7 s, long enough for a worker that kept starting
            # tasks to run them all.
            err.wait_for("after 4 failed spill round(s)", timeout=120)
            peak = vm("VmHWM")
            done = sum(f.done for f in fs)
            assert peak - idle <= limit * 1.25, (peak >> 20, idle >> 20, done)
            assert sanitized or peak <= limit * 1.25, (peak >> 20, done)
            assert done < 64
            # The disk has room again.
            resource.prlimit(p.pid, resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            sums = [float(b.sum()) for b in c.gather(fs, timeout=300)]
            assert sums == [float(random_block(i).sum()) for i in range(64)]
        assert sum("is paused:" in line for line in err.lines) == 1
    finally:
        p.kill()
        p.wait()
        s.close()


_held = threading.Event()
_gate = threading.Event()


def hold(x):
    """Runs until the test opens the gate (bounded, so a failing test ends)."""
    _held.set()
    _gate.wait(60)
    return x


@pytest.fixture
def gate():
    _held.clear()
    _gate.clear()
    yield _held
    _gate.set()


def test_an_idle_thread_runs_tasks_beside_a_long_one(gate):
    """A fresh worker: nothing measured yet, one thread held by a long task."""
    s = velmor.Scheduler()
    w = velmor.Worker(s, nthreads=2)
    try:
        with velmor.Client(s) as c:
            long = c.submit(hold, -1)
            assert gate.wait(30)
            assert c.gather(c.map(inc, range(10)), timeout=30) == list(range(1, 11))
            _gate.set()
            assert long.result(timeout=30) == -1
    finally:
        w.close()
        s.close()


def test_work_after_restart_avoids_threads_still_running_cancelled_tasks(gate):
    s = velmor.Scheduler()
    workers = [velmor.Worker(s, nthreads=1) for _ in range(4)]
    try:
        with velmor.Client(s) as c:
            held = c.submit(hold, -1)
            assert gate.wait(30)
            c.restart(timeout=20)
            assert held.status == "cancelled"
            assert c.gather(c.map(inc, range(200)), timeout=30) == list(range(1, 201))
    finally:
        _gate.set()
        for w in workers:
            w.close()
        s.close()


def test_scheduler_object_refuses_tls_arguments(cluster, tls_files):
    with pytest.raises(ValueError, match="^tls_\\* args are only valid with a tls:// string address$"):
        velmor.Client(cluster, tls_ca_file=tls_files["cert"], dashboard_address="http://x")


@pytest.fixture(scope="module")
def inner_tls():
    """Certificate material whose names include the inner mutual-TLS server name."""
    d = tempfile.mkdtemp()
    cert, key = velmor.generate_tls_material(["127.0.0.1", "localhost", velmor.INNER_MTLS_SNI])
    paths = {}
    for name, text in (("cert", cert), ("key", key)):
        paths[name] = os.path.join(d, name + ".pem")
        with open(paths[name], "w") as f:
            f.write(text)
    return dict(tls_cert=paths["cert"], tls_key=paths["key"], tls_ca_file=paths["cert"])


def test_ws_with_inner_mutual_tls(inner_tls):
    s = velmor.Scheduler("ws://127.0.0.1:0", **inner_tls)
    w = velmor.Worker(s.address, nthreads=2, **inner_tls)
    try:
        with velmor.Client(s.address, **inner_tls) as c:
            assert c.gather(c.map(add, [1, 2], [3, 4]), timeout=20) == [4, 6]
            assert c.gather(c.scatter([7]), timeout=20) == [7]
            with pytest.raises(ValueError, match="bad 1") as e:
                c.submit(boom, 1).result(timeout=20)
            assert "in boom" in "".join(e.value.__notes__)
    finally:
        w.close()
        s.close()


class TlsTerminatingProxy:
    """Accepts TLS on 127.0.0.1 and forwards the plain bytes to `target` (host, port)."""

    def __init__(self, cert, key, target):
        import socket
        import ssl
        import threading

        self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._ctx.load_cert_chain(cert, key)
        self._target = target
        self._sock = socket.create_server(("127.0.0.1", 0))
        self.port = self._sock.getsockname()[1]
        self._threading = threading
        threading.Thread(target=self._serve, daemon=True).start()

    def _pipe(self, src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.close()
                except OSError:
                    pass

    def _serve(self):
        import socket

        while True:
            try:
                raw, _ = self._sock.accept()
            except OSError:
                return
            try:
                tls = self._ctx.wrap_socket(raw, server_side=True)
            except OSError:
                raw.close()
                continue
            upstream = socket.create_connection(self._target)
            self._threading.Thread(target=self._pipe, args=(tls, upstream), daemon=True).start()
            self._threading.Thread(target=self._pipe, args=(upstream, tls), daemon=True).start()

    def close(self):
        self._sock.close()


def test_wss_through_a_tls_terminating_proxy(tls_files):
    s = velmor.Scheduler("ws://127.0.0.1:0")
    w = velmor.Worker(s.address, nthreads=2)
    host_port = s.address[len("ws://"):].rstrip("/")
    proxy = TlsTerminatingProxy(tls_files["cert"], tls_files["key"], (host_port.split(":")[0], int(host_port.split(":")[1])))
    code = (
        "import velmor\n"
        "def boom(x):\n    raise ValueError('bad %%s' %% x)\n"
        "with velmor.Client('wss://127.0.0.1:%d') as c:\n"
        "    assert c.gather(c.map(abs, [-1, -2]), timeout=20) == [1, 2]\n"
        "    assert c.gather(c.scatter([3]), timeout=20) == [3]\n"
        "    assert c.submit(abs, -4).result(timeout=20) == 4\n"
        "    try:\n        c.submit(boom, 5).result(timeout=20)\n"
        "    except ValueError as e:\n        assert 'in boom' in ''.join(e.__notes__)\n"
        "print('ok')\n" % proxy.port
    )
    env = dict(os.environ, PYTHONPATH=PYTHONPATH, SSL_CERT_FILE=tls_files["cert"])
    try:
        out = subprocess.run([PYTHON, "-c", code], env=env, capture_output=True, text=True, timeout=60)
        assert out.returncode == 0 and out.stdout.strip().endswith("ok"), out.stderr
    finally:
        proxy.close()
        w.close()
        s.close()


def test_results_asked_from_many_threads_while_a_worker_closes():
    # In-process workers hand a result to the client from the thread that finished it or took the
    # request; while one of them closes, each of eight callers still gets every value it asked for,
    # found on the worker that stays or computed again there.
    with velmor.Scheduler() as s:
        workers = [velmor.Worker(s, nthreads=2) for _ in range(2)]
        s.wait_for_workers(2, timeout=30)
        with velmor.Client(s) as c:
            done = [0] * 8
            halfway = threading.Semaphore(0)
            errors = []

            def caller(t):
                try:
                    for i in range(150):
                        # The first is asked for before it is done, the second mostly after.
                        first = c.submit(add, t, 1000 * i, key=f"first-{t}-{i}")
                        second = c.submit(inc, t * 1000 + i, key=f"second-{t}-{i}")
                        assert first.result(timeout=120) == t + 1000 * i
                        assert second.result(timeout=120) == t * 1000 + i + 1
                        if i == 50:
                            halfway.release()
                        done[t] += 1
                except Exception as e:  # reported below, with the thread it came from
                    errors.append((t, repr(e)))
                    halfway.release()

            threads = [threading.Thread(target=caller, args=(t,)) for t in range(8)]
            for th in threads:
                th.start()
            for _ in threads:
                assert halfway.acquire(timeout=120)
            workers[0].close()
            for th in threads:
                th.join(timeout=300)
            assert not any(th.is_alive() for th in threads)
            assert errors == [] and done == [150] * 8
        workers[1].close()
