"""What a Dask user relies on around the calls: a caller's writes stay its own, computes nested in
tasks finish on a worker of one thread, the caller's objects stay with the cyclic collector,
Dask's Client call forms, clean exits and fork."""
import gc
import os
import subprocess
import sys
import threading
import types
import weakref

import pytest

import velmor

np = pytest.importorskip("numpy")
dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")

TESTS = os.path.dirname(os.path.abspath(__file__))
PYDIR = os.path.abspath(os.path.join(TESTS, "..", "..", "python"))
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([PYDIR, TESTS]), VELMOR_SUMMARY="off")
WORKER = ("import sys, velmor\n"
          "w = velmor.Worker(sys.argv[1], nthreads=1)\n"
          "print(w.address, flush=True)\n"
          "w.wait_closed()\n")


@pytest.fixture(params=["inproc", "tcp"])
def one_thread(request):
    """A client of a cluster with one worker of one thread: in this process, or a worker process
    over TCP."""
    if request.param == "inproc":
        with velmor.Scheduler() as s, velmor.Worker(s, nthreads=1), velmor.Client(s) as c:
            s.wait_for_workers(1, timeout=30)
            yield c, request.param, s
        return
    s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
    p = subprocess.Popen([sys.executable, "-c", WORKER, s.address], env=ENV, stdout=subprocess.PIPE, text=True)
    try:
        p.stdout.readline()
        s.wait_for_workers(1, timeout=60)
        with velmor.Client(s.address) as c:
            yield c, request.param, s.address
    finally:
        p.kill()
        p.wait()
        s.close()


def test_a_callers_writes_never_reach_later_results(one_thread):
    c, layout, _ = one_thread
    f = c.submit(np.zeros, 1 << 20)
    a = f.result()
    a[0] = 7
    if layout == "inproc":
        assert f.result() is a  # the task's own object, as Dask's threaded scheduler gives it
        return
    for got in (f.result(), c.gather([f])[0], f.result(), c.gather(f)):
        assert got[0] == 0.0 and got.flags.writeable
        got[1] = 5
    g = c.submit(np.zeros, 1 << 20, key=f.key)  # another future of the same key
    assert g.result()[:2].tolist() == [0.0, 0.0]


# A task that computes a persisted collection itself, each way Dask offers.
FORMS = {
    "get": lambda c, arr: float(c.get(dict(arr.sum().__dask_graph__()), arr.sum().__dask_keys__())[0]),
    "compute sync": lambda c, arr: float(c.compute(arr.sum(), sync=True)),
    "dask.compute": lambda c, arr: float(dask.compute(arr.sum(), scheduler=c)[0]),
    ".compute()": lambda c, arr: float(arr.sum().compute(scheduler=c)),
}


def nested_on(c, form):
    """Runs in a task: persists a collection and at once computes from it, while its parts
    still need the worker's one thread, which this task holds."""
    x = c.persist(da.ones(100, chunks=10))
    return FORMS[form](c, x)


def nested(address, form):
    with velmor.Client(address) as c:
        return nested_on(c, form)


@pytest.mark.parametrize("form", list(FORMS))
def test_nested_compute_finishes_on_a_worker_of_one_thread(one_thread, form):
    c, layout, address = one_thread
    out = []
    if layout == "inproc":
        call = lambda: out.append(c.get({"o": (nested_on, c, form)}, "o"))  # noqa: E731
    else:
        call = lambda: out.append(c.submit(nested, address, form).result())  # noqa: E731
    t = threading.Thread(target=call, daemon=True)
    t.start()
    t.join(120)
    assert out == [100.0]


def test_the_callers_objects_stay_with_the_cyclic_collector():
    class Big:
        pass

    with velmor.Scheduler() as s, velmor.Worker(s, nthreads=1), velmor.Client(s) as c:
        ns = types.SimpleNamespace(big=Big())
        ns.big.back = ns  # a cycle of the caller's through a large object
        mine = [1, 2]
        assert c.get({"x": (lambda n: n is not None, ns)}, "x")
        fs = c._submit_tasks_by_reference([("y", len, (mine,), None, [])], ["y"])
        assert fs[0].result() == 2
        assert gc.is_tracked(ns) and gc.is_tracked(mine)
        gone = weakref.ref(ns.big)
        del ns, fs
        gc.collect()
        assert gone() is None


def test_dasks_gather_and_map_forms():
    with velmor.Scheduler() as s, velmor.Worker(s, nthreads=2), velmor.Client(s) as c:
        f, g = c.submit(int, "5"), c.submit(int, "6")
        cases = [
            (f, 5),
            ([f, g], [5, 6]),
            ((f, g), [5, 6]),  # a flat sequence gives a list
            ({"a": f, "b": [g, 1, (f,)]}, {"a": 5, "b": [6, 1, (5,)]}),
            ([f, "x"], [5, "x"]),
            ([], []),
        ]
        for arg, want in cases:
            assert c.gather(arg) == want
        fs = c.map(abs, [-1, -2], key=["one", "two"])
        assert [x.key for x in fs] == ["one", "two"] and c.gather(fs) == [1, 2]
        with pytest.raises(ValueError, match="1 keys for 2 elements"):
            c.map(abs, [1, 2], key=["k"])


def test_a_blocking_compute_drops_its_intermediates_before_it_returns():
    dropped = []

    class Intermediate:
        def __del__(self):
            dropped.append(1)

    def graph():
        return dask.delayed(bool)(dask.delayed(Intermediate)())

    forms = {
        "get": lambda c: c.get({"a": (Intermediate,), "b": (bool, "a")}, "b"),
        "compute": lambda c: c.compute(graph(), sync=True),
        "dask.compute": lambda c: dask.compute(graph(), scheduler=c.get)[0],
    }
    with velmor.Scheduler() as s, velmor.Worker(s, nthreads=2), velmor.Client(s) as c:
        for name, call in forms.items():
            kept = 0
            for _ in range(100):
                dropped.clear()
                assert call(c) is True
                kept += not dropped
            assert kept == 0, name


BAG_SCRIPT = """
import dask.bag as db, velmor
# Left open, as scripts do: the cluster ends with the interpreter.
s = velmor.Scheduler()
velmor.Worker(s, nthreads=2)
c = velmor.Client(s)
b = db.from_sequence(range(200), npartitions=4).groupby(lambda x: x % 3)
print(sorted(b.map(lambda kv: (kv[0], len(kv[1]))).compute(scheduler=c.get)))
"""


def test_a_bag_groupby_script_exits_cleanly(tmp_path):
    # The disk shuffle's store removes its directory when dropped, and so does its own atexit
    # callback: dropped on another thread or between the callback's steps, the two raced.
    env = dict(ENV, VELMOR_DEATH_DUMP_DIR=str(tmp_path))  # no other process's dump is reported here
    for _ in range(10):
        out = subprocess.run([sys.executable, "-c", BAG_SCRIPT], env=env, capture_output=True, text=True, timeout=120)
        assert out.returncode == 0 and out.stderr == "", out.stderr
        assert out.stdout == "[(0, 67), (1, 67), (2, 66)]\n"


FORK_SCRIPT = """
import os, select, sys, velmor
with velmor.Scheduler() as s, velmor.Worker(s, nthreads=1), velmor.Client(s) as c:
    assert c.submit(abs, -1).result() == 1
pid = os.fork()
if pid == 0:
    # The child's own cluster: a value its worker lets go of is dropped by the child's drain
    # while this thread waits in C.
    r, w = os.pipe()
    class Watched:
        def __del__(self):
            os.write(w, b"x")
    with velmor.Scheduler() as s, velmor.Worker(s, nthreads=1), velmor.Client(s) as c:
        f = c.submit(Watched)
        velmor.wait([f])
        del f
        ok = bool(select.select([r], [], [], 60)[0])
    print("child", ok, flush=True)
    sys.exit(0 if ok else 1)
_, status = os.waitpid(pid, 0)
print("parent", os.waitstatus_to_exitcode(status), flush=True)
"""


FORK_TCP_SCRIPT = """
import faulthandler, os, sys, velmor
s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
w = velmor.Worker(s, nthreads=1)
with velmor.Client(s.address) as c:
    assert c.submit(abs, -1).result(timeout=60) == 1
pid = os.fork()
if pid == 0:
    # A child that hangs says where before the test gives up on it.
    faulthandler.dump_traceback_later(120, exit=True)
    # The scheduler's threads stayed in the parent: the child reaches it over its socket.
    with velmor.Client(s.address, connect_timeout=30) as c:
        ok = c.submit(abs, -2).result(timeout=60) == 2
    os._exit(0 if ok else 1)
_, status = os.waitpid(pid, 0)
print("child", os.waitstatus_to_exitcode(status), flush=True)
w.close()
s.close()
"""


def test_a_forked_child_reaches_its_parents_scheduler_by_its_address():
    out = subprocess.run([sys.executable, "-c", FORK_TCP_SCRIPT], env=ENV, capture_output=True, text=True,
                         timeout=180)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.splitlines() == ["child 0"]


def test_a_forked_child_drops_released_values_and_exits():
    out = subprocess.run([sys.executable, "-c", FORK_SCRIPT], env=ENV, capture_output=True, text=True, timeout=180)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.splitlines() == ["child True", "parent 0"]
