"""The setups users run around the suite's own: scripts whose task functions live in their __main__,
worker processes whose scheduler goes away, other interpreter versions. Each scenario runs in a
child process of this interpreter (sys.executable), with its functions in that script's __main__."""
import os
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

import velmor

PYDIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "python"))
WORKER = """
import sys, velmor
w = velmor.Worker(sys.argv[1], nthreads=int(sys.argv[2]))
print("started", flush=True)
w.wait_closed()
"""


def child_env(**extra):
    env = dict(os.environ, **extra)
    env["PYTHONPATH"] = os.pathsep.join([PYDIR] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    return env


def run_script(code, *args, timeout=120, **env):
    out = subprocess.run([sys.executable, "-c", code, *args], env=child_env(**env), capture_output=True, text=True,
                         timeout=timeout)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


def spawn(code, *args, **env):
    return subprocess.Popen([sys.executable, "-c", code, *map(str, args)], env=child_env(**env),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def line_starting(stream, prefix, timeout=60):
    """The first line of a child's stream that starts with `prefix` (the lines before it are
    dropped), read by a thread so that the wait is bounded."""
    lines = queue.Queue()

    def pump():
        for line in stream:
            lines.put(line)
            if line.startswith(prefix):
                return
        lines.put(None)

    threading.Thread(target=pump, daemon=True).start()
    while True:
        line = lines.get(timeout=timeout)
        assert line is not None, "the stream ended without a line starting %r" % prefix
        if line.startswith(prefix):
            return line.rstrip("\n")


def finish(*procs):
    for p in procs:
        if p.poll() is None:
            p.kill()
        p.communicate()


def test_interpreter_thread_states_survive_a_cluster():
    """After a cluster has run and closed, the main thread still owns its interpreter thread state:
    C code on it may take the lock through PyGILState_Ensure (ctypes callbacks do) and another
    cluster runs."""
    code = """
import ctypes, velmor

def inc(x):
    return x + 1

def cluster():
    s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
    workers = [velmor.Worker(s, nthreads=2), velmor.Worker(s.address, nthreads=2)]
    with velmor.Client(s.address) as c:
        assert c.gather(c.map(inc, range(40)), timeout=60) == list(range(1, 41))
        assert c.get({"a": (inc, 1), "b": (inc, "a")}, "b") == 3
    for w in workers:
        w.close()
    s.close()

cluster()
api = ctypes.pythonapi
assert api.PyGILState_Check() == 1, "the main thread lost its thread state"
callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int)(lambda x: 2 * x)
assert callback(21) == 42
api.PyGILState_Ensure.restype = ctypes.c_int
api.PyGILState_Release.argtypes = [ctypes.c_int]
api.PyGILState_Release(api.PyGILState_Ensure())
cluster()
assert api.PyGILState_Check() == 1
print("ok")
"""
    assert run_script(code).strip() == "ok"


def test_script_functions_run_in_graphs_on_worker_processes():
    """A script's own functions and classes, in graph tasks and inside their arguments, reach worker
    processes by value, through every path that turns a graph into tasks."""
    code = """
import subprocess, sys, velmor

def f(x):
    return x + 100

def twice(g, x):
    return g(g(x))

class Box:
    def __init__(self, v):
        self.v = v

def unbox(b):
    return b.v

s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
worker = subprocess.Popen([sys.executable, "-c", sys.argv[1], s.address, "1"], stdout=subprocess.DEVNULL)
try:
    s.wait_for_workers(1, timeout=60)
    with velmor.Client(s.address) as c:
        assert c.get({"a": (f, 1)}, "a") == 101
        assert c.get({"a": 1, "b": (twice, f, "a")}, "b") == 201
        assert c.get({"a": (unbox, Box(5))}, "a") == 5
        assert c.submit(twice, f, 1).result(timeout=60) == 201
        assert c.gather(c.map(twice, [f, f], [1, 2]), timeout=60) == [201, 202]
        try:
            import dask
        except ImportError:
            dask = None
        if dask is not None:
            d = dask.delayed(f)(1)
            assert dask.compute(d, scheduler=c.get) == (101,)
            assert c.compute(d).result(timeout=60) == 101
            assert c.compute(dask.delayed(twice)(f, d)).result(timeout=60) == 301
finally:
    worker.kill()
    worker.wait()
    s.close()
print("ok")
"""
    assert run_script(code, WORKER, timeout=180).strip() == "ok"


def test_only_references_to_a_script_need_cloudpickle():
    """Arguments that merely hold the text "__main__" go by plain pickle; a script's own functions and
    classes go by value, and where cloudpickle is missing the error says it is what they need. Then,
    with cloudpickle, script instances go as cloudpickle takes them: a lock the class holds fails, one
    the instance leaves out of its state does not. On an in-process cluster and a worker process."""
    code = """
import subprocess, sys, threading, velmor

def triple(x):
    return 3 * x

class Guarded:
    def __init__(self, v):
        self.v, self.lock = v, threading.Lock()
    def __getstate__(self):
        return {"v": self.v}

class Shared:
    lock = threading.Lock()

def value_of(g):
    return g.v

def without_cloudpickle(c, local):
    sys.modules["cloudpickle"] = None  # as on an interpreter without it
    try:
        assert c.submit(len, "__main__").result(timeout=60) == 8
        assert c.gather(c.map(str.upper, ["__main__", "x"]), timeout=60) == ["__MAIN__", "X"]
        assert c.get({"a": (len, "__main__"), "b": (str.upper, ["__main__", "a"])}, "a") == 8
        calls = [lambda: c.submit(triple, 1), lambda: c.submit(len, [triple]), lambda: c.map(value_of, [Guarded(1)])]
        if local:  # a blocking get on workers of this process pickles nothing
            assert c.get({"a": (triple, 1)}, "a") == 3
        else:
            calls.append(lambda: c.get({"a": (triple, 1)}, "a"))
        for call in calls:
            try:
                call()
            except ModuleNotFoundError as e:
                assert "cloudpickle" in str(e) and "__main__" in str(e), e
            else:
                raise AssertionError("a script's function went without cloudpickle")
    finally:
        del sys.modules["cloudpickle"]

def with_cloudpickle(c, local):
    assert c.submit(triple, 2).result(timeout=60) == 6
    assert c.submit(value_of, Guarded(5)).result(timeout=60) == 5
    try:
        c.submit(value_of, Shared())
    except TypeError as e:
        assert "cannot pickle '_thread.lock' object" in str(e), e
    else:
        raise AssertionError("a script class holding a lock went by value")

# Every case without cloudpickle first: a function sent by value once is then sent from a cache.
local = velmor.Scheduler()
velmor.Worker(local, nthreads=2)
s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
worker = subprocess.Popen([sys.executable, "-c", sys.argv[1], s.address, "1"], stdout=subprocess.DEVNULL)
try:
    s.wait_for_workers(1, timeout=60)
    with velmor.Client(local) as c1, velmor.Client(s.address) as c2:
        for run in (without_cloudpickle, with_cloudpickle):
            run(c1, True)
            run(c2, False)
finally:
    local.close()
    worker.kill()
    worker.wait()
    s.close()
print("ok")
"""
    assert run_script(code, WORKER, timeout=180).strip() == "ok"


def test_a_value_gathered_into_the_schedulers_own_process_lands_there_once():
    """The usual script: the scheduler in the script's process, a worker process, a client given the
    scheduler's TCP address. A large result reaches the process once (not the scheduler's copy and
    then the client's), comes back equal and writable, and its memory goes when the caller drops it."""
    pytest.importorskip("numpy")
    code = """
import subprocess, sys, time, numpy, velmor

def status_bytes(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(field)

def block(n):
    return numpy.arange(n // 8, dtype="float64")

n = 256 << 20
s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
worker = subprocess.Popen([sys.executable, "-c", sys.argv[1], s.address, "1"], stdout=subprocess.DEVNULL)
try:
    s.wait_for_workers(1, timeout=60)
    with velmor.Client(s.address) as c:
        x = c.submit(block, n)
        velmor.wait([x], timeout=120)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak resident size starts again from here
        before = status_bytes("VmRSS")
        v = x.result(timeout=120)
        grew = status_bytes("VmHWM") - before
        assert v.flags.writeable and v.nbytes == n and v[-1] == n // 8 - 1, (v.flags, v.nbytes, v[-1])
        v[0] = -1.0
        assert grew < 1.3 * n, grew / n
        del v, x
        deadline = time.monotonic() + 60
        while status_bytes("VmRSS") - before > n // 4:
            assert time.monotonic() < deadline, (status_bytes("VmRSS") - before) / n
            time.sleep(0.05)
finally:
    worker.kill()
    worker.wait()
    s.close()
print("ok")
"""
    assert run_script(code, WORKER, timeout=300).strip() == "ok"


def test_script_graphs_nested_compute_and_objects_on_local_and_process_workers():
    """A script with velmor as Dask's default scheduler, on 2 in-process workers and then on 2
    worker processes (2 threads each): four tasks that each compute a graph of three inner tasks
    complete while all four hold every thread; on its own process's workers `get` runs the
    script's own objects (a __main__ class instance is mutated, a lock travels, the result is
    the task's object), while a task for a worker process is pickled and a lock still cannot be."""
    pytest.importorskip("dask")
    code = """
import socket, subprocess, sys, threading
import dask, velmor

class Counter:
    def __init__(self):
        self.n = 0
    def bump(self, x):
        self.n += 1
        return x

def inner(i, j):
    return 10 * i + j

def gate(n):
    # Lets its n callers through together, so that every outer task holds its thread before
    # any of them computes.
    server = socket.create_server(("127.0.0.1", 0))
    def run():
        held = [server.accept()[0] for _ in range(n)]
        for conn in held:
            conn.sendall(b"x")
            conn.close()
        server.close()
    threading.Thread(target=run, daemon=True).start()
    return server.getsockname()[1]

def outer(i, port, address):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as conn:
        assert conn.recv(1) == b"x"
    if address is None:  # in-process: the script's default scheduler is the client's get
        return sum(dask.compute(*[dask.delayed(inner)(i, j) for j in range(3)]))
    with velmor.Client(address) as c, dask.config.set(scheduler=c.get):
        return sum(dask.compute(*[dask.delayed(inner)(i, j) for j in range(3)]))

def nested(address):
    port = gate(4)
    return dask.compute(*[dask.delayed(outer)(i, port, address) for i in range(4)])

expected = tuple(30 * i + 3 for i in range(4))
with velmor.Scheduler() as s, velmor.Worker(s, nthreads=2), velmor.Worker(s, nthreads=2), velmor.Client(s) as c:
    with dask.config.set(scheduler=c.get):
        assert nested(None) == expected
        counter, lock = Counter(), threading.Lock()
        got = c.get({"a": (counter.bump, lock), "b": (counter.bump, "a")}, "b")
        assert got is lock and counter.n == 2, (got, counter.n)

s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
workers = [subprocess.Popen([sys.executable, "-c", sys.argv[1], s.address, "2"], stdout=subprocess.DEVNULL)
           for _ in range(2)]
try:
    s.wait_for_workers(2, timeout=60)
    with velmor.Client(s.address) as c, dask.config.set(scheduler=c.get):
        assert nested(s.address) == expected
        try:
            c.get({"a": (Counter().bump, threading.Lock())}, "a")
            raise AssertionError("a lock crossed to a worker process")
        except TypeError as e:
            assert "cannot pickle '_thread.lock' object" in str(e), e
finally:
    for w in workers:
        w.kill()
        w.wait()
    s.close()
print("ok")
"""
    assert run_script(code, WORKER, timeout=300).strip() == "ok"


def test_tasks_that_wait_for_each_other_get_through_the_executor_gate():
    """With the executor gate on, tasks blocked outside the interpreter let the others in: four
    tasks of a script meet at a barrier, and a task waits for an event that a task queued after
    it sets, on an in-process worker of 4 threads; on a worker process of 4 threads, four
    sleeping tasks are all inside at once."""
    code = """
import subprocess, sys, threading, time
import velmor

meet = threading.Barrier(4)
flag = threading.Event()

def at_barrier(i):
    return meet.wait(timeout=60) >= 0

def wait_flag():
    return flag.wait(timeout=60)

def set_flag():
    flag.set()
    return True

def nap(i):
    start = time.monotonic()
    time.sleep(0.3)
    return start, time.monotonic()

with velmor.Scheduler() as s, velmor.Worker(s, nthreads=4), velmor.Client(s) as c:
    # `get` runs the graph's own objects in this process: the barrier and the event are shared.
    met = c.get({("meet", i): (at_barrier, i) for i in range(4)}, [("meet", i) for i in range(4)])
    assert list(met) == [True] * 4, met
    assert list(c.get({"waits": (wait_flag,), "sets": (set_flag,)}, ["waits", "sets"])) == [True, True]

s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
worker = subprocess.Popen([sys.executable, "-c", sys.argv[1], s.address, "4"], stdout=subprocess.DEVNULL)
try:
    s.wait_for_workers(1, timeout=60)
    with velmor.Client(s.address) as c:
        spans = c.gather(c.map(nap, range(4)), timeout=120)
    assert max(a for a, _ in spans) < min(b for _, b in spans), spans
finally:
    worker.kill()
    worker.wait()
    s.close()
print("ok")
"""
    assert run_script(code, WORKER, VELMOR_EXECUTOR_GATE="1").strip() == "ok"


def inc(x):
    return x + 1


@pytest.fixture
def local_cluster():
    s = velmor.Scheduler()
    w = velmor.Worker(s, nthreads=2)
    c = velmor.Client(s)
    yield c
    c.close()
    w.close()
    s.close()


def test_the_same_collection_twice_gives_two_futures_of_one_result(local_cluster):
    dask = pytest.importorskip("dask")
    c = local_cluster
    x = dask.delayed(inc)(1)
    y = dask.delayed(inc)(x)
    fx1, fy, fx2 = c.compute([x, y, x])
    assert fx1.key == fx2.key
    assert [fx1.result(timeout=30), fy.result(timeout=30), fx2.result(timeout=30)] == [2, 3, 2]
    assert c.compute([x, x], sync=True) == [2, 2]


SCHEDULER = """
import sys, velmor
s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
print(s.address, flush=True)
s.wait_for_workers(1, timeout=60)
print("joined", flush=True)
sys.stdin.read()
s.close()
"""


def test_a_worker_process_says_why_it_ends_when_its_scheduler_dies():
    sched = spawn(SCHEDULER)
    worker = None
    try:
        address = sched.stdout.readline().strip()
        worker = spawn(WORKER, address, 1, VELMOR_LOG="error")
        assert sched.stdout.readline().strip() == "joined"
        assert worker.stdout.readline().strip() == "started"
        sched.kill()
        sched.wait()
        _, err = worker.communicate(timeout=60)
        lines = [ln for ln in err.splitlines() if ln.startswith("VELMOR_WORKER_STOPPED")]
        assert len(lines) == 1, err
        assert lines[0].startswith("VELMOR_WORKER_STOPPED Worker 127.0.0.1:") and \
            "stopped: lost its connection to the scheduler" in lines[0], lines[0]
    finally:
        finish(*[p for p in (sched, worker) if p is not None])


def test_a_killed_worker_process_is_named_on_the_schedulers_standard_error():
    """Whatever the log filter, one line names a worker whose connection dropped and the work it
    sends back; a worker the cluster asked to close draws none."""
    import time
    sched = spawn(SCHEDULER, VELMOR_LOG="error", VELMOR_SUMMARY="off")
    workers = []
    try:
        address = sched.stdout.readline().strip()
        workers.append(spawn(WORKER, address, 1, VELMOR_LOG="error"))
        assert sched.stdout.readline().strip() == "joined"
        assert workers[0].stdout.readline().strip() == "started"
        with velmor.Client(address) as c:
            held = c.submit(sum, [1, 2])
            assert held.result(timeout=60) == 3
            sleeper = c.submit(time.sleep, 600)  # takes the worker's only thread
            # The scheduler has given the sleep to the worker.
            while not any(sleeper.key in w["processing"] for w in c.get_scheduler_state(workers=True)["workers"]):
                pass
            name = c.get_scheduler_state(workers=True)["workers"][0]["address"]
            workers[0].kill()
            lost = line_starting(sched.stderr, "VELMOR_WORKER_LOST")
            assert lost.startswith("VELMOR_WORKER_LOST Worker %s lost its connection (" % name), lost
            assert lost.endswith("): 2 tasks go back to be computed again (processing there: 1; results held only "
                                 "there: 1)"), lost
            # A worker the cluster closes is no loss.
            sleeper.release()
            workers.append(spawn(WORKER, address, 1, VELMOR_LOG="error"))
            assert workers[1].stdout.readline().strip() == "started"
            while not c.get_scheduler_state(workers=True)["workers"]:
                pass
            second = c.get_scheduler_state(workers=True)["workers"][0]["address"]
            c.close_worker(second, "done")
            workers[1].communicate(timeout=60)
        _, serr = sched.communicate(input="", timeout=60)
        assert "VELMOR_WORKER_LOST" not in serr, serr
    finally:
        finish(*[p for p in [sched] + workers if p is not None])


def test_a_worker_process_removed_as_silent_says_so_on_both_sides():
    sched = spawn(SCHEDULER, VELMOR_WORKER_HEARTBEAT_TIMEOUT="2s", VELMOR_LOG="error")
    worker = None
    try:
        address = sched.stdout.readline().strip()
        worker = spawn(WORKER, address, 1, VELMOR_LOG="error")
        assert sched.stdout.readline().strip() == "joined"
        assert worker.stdout.readline().strip() == "started"
        os.kill(worker.pid, signal.SIGSTOP)
        try:
            # The scheduler's line naming the removed worker is the event waited for.
            removed = line_starting(sched.stderr, "VELMOR_WORKER_REMOVED")
        finally:
            os.kill(worker.pid, signal.SIGCONT)
        _, werr = worker.communicate(timeout=60)
        stopped = [ln for ln in werr.splitlines() if ln.startswith("VELMOR_WORKER_STOPPED")]
        assert len(stopped) == 1 and "Worker 127.0.0.1:" in stopped[0], werr
        _, serr = sched.communicate(input="", timeout=60)
        assert not [ln for ln in serr.splitlines() if ln.startswith("VELMOR_WORKER_REMOVED")], serr
        name = stopped[0].split()[2]
        assert removed.startswith("VELMOR_WORKER_REMOVED Worker %s sent no heartbeat for " % name), removed
    finally:
        finish(*[p for p in (sched, worker) if p is not None])


HASH_WARNING = "velmor: this worker process hashes text with a random seed of its own (PYTHONHASHSEED is not set)"


@pytest.mark.parametrize("seed", [None, "random", "0"])
def test_a_worker_process_without_a_fixed_hash_seed_says_so_before_a_wrong_answer(seed):
    """Worker processes hash strings alike only with one PYTHONHASHSEED: without it a bag's groupby
    splits a group across workers, so a worker process started without one says so once."""
    db = pytest.importorskip("dask.bag")
    env = child_env()
    env.pop("PYTHONHASHSEED", None)
    if seed is not None:
        env["PYTHONHASHSEED"] = seed
    s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
    procs = []
    try:
        for _ in range(2):
            p = subprocess.Popen([sys.executable, "-c", WORKER, s.address, "1"], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            procs.append(p)
            line_starting(p.stdout, "started")
        s.wait_for_workers(2, timeout=60)
        with velmor.Client(s.address) as c:
            groups = db.from_sequence(range(10), npartitions=3).groupby(
                lambda x: "even" if x % 2 == 0 else "odd").compute(scheduler=c.get)
    finally:
        s.close()
        for p in procs:
            p.wait(timeout=60)
    stderrs = [p.stderr.read() for p in procs]
    for p in procs:
        p.stdout.close()
        p.stderr.close()
    said = [e.count(HASH_WARNING) for e in stderrs]
    if seed == "0":
        assert said == [0, 0], stderrs
        assert sorted(k for k, _ in groups) == ["even", "odd"]
    else:
        assert said == [1, 1], stderrs


def test_a_missing_package_that_the_install_script_installs_fails_the_run(tmp_path):
    """`make test` runs pytest with --require-installed: a test skipped because a package the install
    script installs is missing fails instead; other skips stay skips."""
    conftest = os.path.join(os.path.dirname(__file__), "conftest.py")
    (tmp_path / "conftest.py").write_text(open(conftest).read())
    (tmp_path / "test_whole_file.py").write_text(
        "import pytest\npytest.importorskip('velmor_no_such_package')\n\ndef test_a():\n    pass\n")
    (tmp_path / "test_cases.py").write_text(
        "import pytest\n\n"
        "def test_b():\n    pytest.importorskip('velmor_no_such_package')\n\n"
        "def test_c():\n    pytest.skip('chromium-headless-shell is not installed (scripts/install-deps.sh installs it)')\n\n"
        "def test_d():\n    pytest.skip('the Scheduler host is not built')\n")

    def run(*flags):
        return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *flags, str(tmp_path)],
                              cwd=tmp_path, capture_output=True, text=True, timeout=120)

    plain = run()
    assert plain.returncode == 0 and "4 skipped" in plain.stdout, plain.stdout
    required = run("--require-installed")
    assert required.returncode == 1, required.stdout
    assert "2 failed, 2 skipped" in required.stdout, required.stdout
    assert required.stdout.count("missing on this machine, although scripts/install-deps.sh installs it") == 3, \
        required.stdout


WAITER = """
import ctypes, sys, threading, time
# An exit handler registered before the module's own: it runs after the module's static objects
# are destroyed and holds the process there until the test closes standard input, the way a
# slow exit would, so that the waiting threads the interpreter ends meet what exit() left.
libc = ctypes.CDLL(None)
libc.__cxa_atexit(ctypes.cast(libc.getchar, ctypes.c_void_p), None, None)
import velmor
c = velmor.Client(sys.argv[1])
def waiter(i):
    fs = [c.submit(time.sleep, 3 + i * 1e-3 + j * 1e-6) for j in range(2)]
    %s
for i in range(4):
    threading.Thread(target=waiter, args=(i,), daemon=True).start()
time.sleep(0.3)
print("exiting", flush=True)
"""


@pytest.mark.parametrize("call", ["c.gather(fs)", "velmor.wait(fs)", "fs[0].result()"])
def test_a_script_ends_cleanly_while_daemon_threads_wait_on_a_worker_process(call):
    """The interpreter ends daemon threads that wake during its exit: each unwinds out of its wait,
    dropping what it held, while the process runs its exit handlers."""
    import time
    s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
    worker = spawn(WORKER, s.address, 2, VELMOR_LOG="error")
    try:
        assert worker.stdout.readline().strip() == "started"
        code = WAITER % call
        failed = []
        for _ in range(6):
            batch = [spawn(code, s.address) for _ in range(10)]
            for p in batch:
                assert p.stdout.readline().strip() == "exiting"
            # Not a wait for an event: the longer the children are held in exit, the more of
            # their waits end there (each wakes every 100 ms); none fails for a short hold.
            time.sleep(0.25)
            for p in batch:
                _, err = p.communicate(input="", timeout=120)
                if p.returncode != 0:
                    failed.append((p.returncode, err[-400:]))
        assert failed == []
    finally:
        finish(worker)
        s.close()


PICKLING_AT_EXIT = """
import ctypes, os, sys, threading
libc = ctypes.CDLL(None)
libc.__cxa_atexit(ctypes.cast(libc.getchar, ctypes.c_void_p), None, None)  # held in exit, as above
import velmor
c = velmor.Client(sys.argv[1])
r, w = os.pipe()
# Closed by the C library's exit, once the interpreter has finalised: the pickling below then
# returns into the interpreter, which ends the thread while submit counts the lock as held.
libc.__cxa_atexit(ctypes.cast(libc.close, ctypes.c_void_p), ctypes.c_void_p(w), None)
inside = threading.Event()

class SlowToPickle:
    def __reduce__(self):
        inside.set()
        os.read(r, 1)
        return (int, ())

threading.Thread(target=lambda: c.submit(abs, SlowToPickle()), daemon=True).start()
inside.wait()
print("exiting", flush=True)
"""


def test_a_script_ends_cleanly_while_a_daemon_thread_pickles_for_submit():
    """The interpreter ends a daemon thread inside the Python code that submit called (pickling an
    argument): the thread unwinds through submit without the lock, so what submit held is left
    to the process's end instead of being released on a lock the thread no longer has."""
    s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
    try:
        p = spawn(PICKLING_AT_EXIT, s.address)
        assert p.stdout.readline().strip() == "exiting"
        # The thread unwinds while the child is held in exit; its end leaves the main thread alone.
        tasks = f"/proc/{p.pid}/task"
        deadline = time.monotonic() + 60
        while p.poll() is None and len(os.listdir(tasks)) > 1:
            assert time.monotonic() < deadline, "the pickling thread never ended"
            time.sleep(0.01)
        _, err = p.communicate(input="", timeout=60)
        assert p.returncode == 0, err[-600:]
    finally:
        s.close()
