"""The classic Dask graph conversion behind velmor.dask: records equal to those of the reference walk
(the conversion as the package's Python side wrote it), over a table of graph shapes."""
import operator
import os
import subprocess
import sys
import threading

import pytest

import velmor
import velmor.dask as vd
from classic_graph_reference import ref_convert, ref_records
from velmor.dask import TaskRef


def comparable(obj):
    """The structure with TaskRefs as ("TaskRef", key) and everything else by type and value
    (functions and futures by identity), so that two conversions compare exactly."""
    if isinstance(obj, TaskRef):
        return ("TaskRef", obj.key)
    if isinstance(obj, (tuple, list)):
        return (type(obj).__name__, [comparable(x) for x in obj])
    if isinstance(obj, dict):
        return ("dict", [(k, comparable(v)) for k, v in obj.items()])
    if callable(obj) or isinstance(obj, velmor.Future):
        return ("id", id(obj))
    return (type(obj).__name__, obj)


class Point(tuple):
    """A tuple subclass: never a task, never walked."""


def graphs(future):
    inc = operator.add
    return {
        "task of literals": {"a": (inc, 1, 2)},
        "key reference": {"a": 1, "b": (inc, "a", 10)},
        "tuple keys": {("x", 0): 1, ("x", 1): (inc, ("x", 0), 1), "s": (sum, [("x", 0), ("x", 1)])},
        "nested tasks": {"a": 1, "b": (inc, (inc, "a", 1), (operator.neg, "a"))},
        "lists and nested lists": {"a": 1, "b": [["a", 2], [(inc, "a", 3)], []]},
        "dict literal is not walked": {"a": 1, "b": (dict, {"k": "a"}), "c": {"a": 1}},
        "alias": {"a": 1, "b": "a", "c": ("b",)},
        "tuple literal (not a task) is kept": {"a": 1, "b": ("a", 2), "c": (1, "a"), "d": ()},
        "tuple subclass is a literal": {"a": 1, "b": (inc, Point(("a", 1)), 0)},
        "unhashable and odd literals": {"a": (inc, [1, {2}], None), "b": ({1}, b"x", 1.5, None)},
        "non-string keys": {1: 2, 2.5: (inc, 1, 1), ("t", "u"): (inc, 2.5, 0)},
        "repeated references are listed once, sorted": {"z": 1, "y": 2, "b": (inc, "z", (inc, "y", "z"))},
        "futures": {"f": future, "a": (inc, "f", future), "b": ["f", future]},
        "persisted parts": {"p": (vd._held, future), "a": (inc, "p", 1), "b": [(vd._held, future), "p"]},
        "near misses of a persisted part are tasks": {"a": (vd._held, 5), "b": (vd._held, future, 1)},
        "empty": {},
    }


@pytest.fixture(scope="module")
def client():
    with velmor.Scheduler() as s, velmor.Worker(s, nthreads=2), velmor.Client(s) as c:
        yield c


def test_records_equal_the_python_walk_on_every_shape(client):
    future = client.scatter(5)
    for name, dsk in graphs(future).items():
        got, want = vd._records(dsk), ref_records(dsk)
        assert comparable(got) == comparable(want), name
        for expr in dsk.values():
            d1, d2 = [], []
            assert comparable(vd._convert(expr, dsk, d1)) == comparable(ref_convert(expr, dsk, d2)), name
            assert d1 == d2, name


def test_errors_of_the_walk_propagate():
    class BadHash:
        def __hash__(self):
            raise ValueError("no hash")

    with pytest.raises(ValueError, match="no hash"):
        vd._records({"a": (operator.add, BadHash(), 1)})
    # An unhashable value is a literal, not an error.
    assert comparable(vd._records({"a": (len, [[1]])})) == comparable(ref_records({"a": (len, [[1]])}))


def test_deep_nesting_raises_recursion_error_not_a_crash():
    expr = 1
    for _ in range(100_000):
        expr = (operator.neg, expr)
    with pytest.raises(RecursionError):
        vd._records({"a": expr})


def test_converted_graph_computes(client):
    dsk = {("x", i): i for i in range(4)}
    dsk["total"] = (sum, [(operator.mul, ("x", i), 2) for i in range(4)])
    assert client.get(dsk, "total") == 12


def test_in_process_tasks_take_the_graph_objects_themselves(client):
    # As on Dask's threaded scheduler: a worker of the submitting process calls with the
    # graph's own objects rather than unpickling a copy (where the pickle is not tiny); a
    # dependency's value is still put in place.
    literal = bytearray(1000)
    dsk = {"x": 5, "same": (id, literal), "both": (lambda x, b: (x, id(b)), "x", literal)}
    assert client.get(dsk, ["same", "both"]) == (id(literal), (5, id(literal)))


WORKER = "import sys, velmor; velmor.Worker(sys.argv[1], nthreads=2).wait_closed()"


@pytest.fixture(scope="module", params=["in-process", "tcp"])
def any_client(request):
    """A client of an in-process cluster, or of one whose worker is another process over TCP."""
    if request.param == "in-process":
        with velmor.Scheduler() as s, velmor.Worker(s, nthreads=2), velmor.Client(s) as c:
            yield c
        return
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [os.path.join(here, "..", "..", "python"), here,
                                                    env.get("PYTHONPATH")] if p)
    with velmor.Scheduler("127.0.0.1:0", dashboard=False) as s:
        proc = subprocess.Popen([sys.executable, "-c", WORKER, s.address], env=env, stderr=subprocess.DEVNULL)
        try:
            s.wait_for_workers(1, timeout=60)
            with velmor.Client(s.address) as c:
                yield c
        finally:
            proc.kill()
            proc.wait()


def same(a, b):
    """Equal values in the same containers, all the way down."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def test_get_returns_the_structure_dask_get_returns(any_client):
    threaded_get = pytest.importorskip("dask.threaded").get
    dsk = {"a": 1, "b": (operator.add, "a", 1), ("x", 0): [3, 4], ("x", 1): (tuple, ("x", 0))}
    for keys in ["a", ("x", 0), ("x", 1), ["a", "b"], [["a"], ["b", "a"]], [("x", 0), ("x", 1)],
                 [[("x", 0)], []], [], [[]]]:
        want = threaded_get(dsk, keys)
        assert same(any_client.get(dsk, keys), want), keys
    futures = any_client.get(dsk, [["a"], "b"], sync=False)
    assert type(futures) is tuple and type(futures[0]) is tuple
    assert any_client.gather([futures[0][0], futures[1]]) == [1, 2]


def test_get_hands_back_plain_entries_themselves_as_dask_schedulers_do(any_client):
    call, items, table = Call(), [1, [2, {3}]], {"k": 1}
    dsk = {"a": 1, "call": call, "items": items, "table": table, "uses": (operator.add, "a", 1),
           "alias": "call", "refs": ["a", 2]}
    got = any_client.get(dsk, ["call", "items", "table", "uses", "alias", "refs"])
    assert got[0] is call and got[1] is items and got[2] is table
    # Entries that name keys or hold tasks are computed: an alias gives the value, not the entry.
    assert got[3] == 2 and isinstance(got[4], Call) and got[5] == [1, 2]
    dask_threaded = pytest.importorskip("dask.threaded")
    assert dask_threaded.get(dsk, "call") is call


def test_collections_finalize_over_what_dask_schedulers_give(any_client):
    dask = pytest.importorskip("dask")
    db = pytest.importorskip("dask.bag")
    bag = db.from_sequence(range(20), npartitions=3)
    counts = bag.map_partitions(len)
    want = counts.compute(scheduler="threads")
    assert want == (7, 7, 6)
    assert same(counts.compute(scheduler=any_client.get), want)
    assert same(any_client.compute(counts).result(timeout=60), want)
    with dask.config.set(scheduler=any_client.get):
        assert same(dask.compute(counts, bag.sum()), (want, 190))


def test_a_key_not_in_the_graph_raises_key_error_before_anything_is_sent(any_client):
    dsk = {"kept-out": (operator.add, 1, 2), ("x", 0): 1}
    for keys, missing in [("b", "b"), (["kept-out", [["b"]]], "b"), (("x", 9), ("x", 9)), ([("x", 0), "c"], "c")]:
        raised = []
        # On a thread, so that a call that never answers fails the test instead of hanging it.
        t = threading.Thread(target=lambda: raised.append(pytest.raises(KeyError, any_client.get, dsk, keys)),
                             daemon=True)
        t.start()
        t.join(60)
        assert raised, "get(%r) did not raise" % (keys,)
        assert raised[0].value.args == (missing,)
    assert any_client.get_scheduler_state(keys=["kept-out"])["tasks"] == []


class Counter:
    """Counts the calls of `bump`: a side effect a task has on an object of the caller."""

    def __init__(self):
        self.n = 0

    def bump(self, x):
        self.n += 1
        return x


class Call:
    def __call__(self, x):
        return x


def in_process_graph_cases():
    """(name, run, check): each runs a graph on the given `get` whose objects cannot be pickled or
    must stay the caller's own; `check` takes what `run` returned."""
    import threading

    np = pytest.importorskip("numpy")
    da = pytest.importorskip("dask.array")
    import dask.bag as db

    def store(get):
        target = np.zeros(8)
        da.store(da.arange(8, chunks=3), target, scheduler=get)  # its default lock is in the graph
        return target

    def generator(get):
        # Dask's own check that reductions are lazy: the partition is a generator in the graph.
        current = [None]

        def part():
            for i in range(10):
                current[0] = i
                yield i

        def first(p):
            assert current[0] == 0
            return sum(p)

        return db.Bag({("gen", 0): part()}, "gen", 1).reduction(first, sum).compute(scheduler=get)

    def side_effects(get):
        counter = Counter()
        get({"a": (counter.bump, 1), "b": (counter.bump, "a"), "c": (counter.bump, "b")}, "c")
        return counter.n

    call, lock, literal, mapping = Call(), threading.Lock(), b"abc", {"k": 1}
    return [
        ("da.store with its default lock", store, lambda t: t.tolist() == list(range(8))),
        ("vectorized ufunc (count_nonzero on texts)",
         lambda get: da.count_nonzero(da.from_array(np.array(["a", "", "b", ""]), chunks=2)).compute(scheduler=get),
         lambda n: n == 2),
        ("a lock as an argument", lambda get: get({"a": (lambda l: l.locked(), lock)}, "a"), lambda v: v is False),
        ("generator in a bag graph", generator, lambda v: v == 45),
        ("side effects on the caller's object", side_effects, lambda n: n == 3),
        ("result objects are the tasks' own",
         lambda get: get({"x": 1, "f": (lambda x: call, "x"), "lit": literal, "m": (lambda m: m, mapping)},
                         ["f", "lit", "m"]),
         lambda v: v[0] is call and v[1] is literal and v[2] is mapping),
        ("tiny argument objects are the graph's own",
         lambda get: get({"x": 5, "same": (id, literal), "both": (lambda x, b: (x, id(b)), "x", literal)},
                         ["same", "both"]),
         lambda v: list(v) == [id(literal), (5, id(literal))]),
    ]


def test_get_in_process_runs_the_graph_objects_as_dask_threaded_does(client):
    import dask.threaded

    for name, run, check in in_process_graph_cases():
        assert check(run(dask.threaded.get)), name  # the reference holds
        assert check(run(client.get)), name
    # compute(sync=True) blocks like get and works the same way.
    import dask

    counter = Counter()
    assert client.compute(dask.delayed(counter.bump)(Call()), sync=True).__class__ is Call
    assert counter.n == 1


GATE = None


def after_gate(b):
    """The sum of `b` once the test opens the gate, so that the caller writes into its buffer while
    the task is still pending."""
    assert GATE.wait(60)
    return float(b.sum())


def test_calls_that_return_at_once_fix_their_arguments_at_the_call(client):
    # What a task of compute, persist, submit or map sees is what its arguments held when the
    # call returned, whatever the caller writes into them after.
    import threading

    import dask

    np = pytest.importorskip("numpy")
    global GATE
    calls = {
        "compute": (lambda b: client.compute(dask.delayed(after_gate)(b)), lambda f: f.result(timeout=60)),
        "compute of a list": (lambda b: client.compute([dask.delayed(after_gate)(b)]),
                              lambda fs: fs[0].result(timeout=60)),
        "persist": (lambda b: client.persist(dask.delayed(after_gate)(b)), lambda p: p.compute(scheduler=client.get)),
        "submit": (lambda b: client.submit(after_gate, b), lambda f: f.result(timeout=60)),
        "map": (lambda b: client.map(after_gate, [b]), lambda fs: fs[0].result(timeout=60)),
    }
    for name, (call, finish) in calls.items():
        GATE = threading.Event()
        buf = np.zeros(1000)
        pending = call(buf)
        buf[:] = 1.0  # the task waits at the gate: it has not read its argument yet
        GATE.set()
        assert finish(pending) == 0.0, name


def in_threads(n, fn):
    """fn(i) for i in range(n), all started at once; their results in order. Fails when a call has
    not returned within a minute (the fault this guards against is a call that never does)."""
    start = threading.Barrier(n)
    out = [None] * n

    def run(i):
        start.wait()
        try:
            out[i] = ("value", fn(i))
        except BaseException as e:  # reported below, in the test's thread
            out[i] = ("raised", e)

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads), "a call never returned"
    for kind, v in out:
        if kind == "raised":
            raise v
    return [v for _, v in out]


def test_calls_of_one_client_computing_the_same_keys_at_once_all_return(any_client):
    # Each call waits for its own keys whatever the others do with theirs, as on Dask's threaded
    # scheduler; a key with two dependencies made the first call's release take the second's away.
    import dask

    np = pytest.importorskip("numpy")
    da = pytest.importorskip("dask.array")
    c = any_client
    dsk = {"x0": (operator.neg, 0), "x1": (operator.neg, 1), "tot": (operator.add, "x0", "x1")}
    arrays = {"a": (np.ones, 1000), "b": (np.ones, 1000), "s": (np.add, "a", "b")}
    arr = da.ones(100, chunks=10)
    cases = {
        "a graph": (4, lambda i: c.get(dsk, "tot"), -1),
        "a graph of arrays": (4, lambda i: float(c.get(arrays, "s").sum()), 2000.0),
        "a collection": (2, lambda i: float(arr.sum().compute(scheduler=c.get)), 100.0),
        "tasks of Dask's threaded scheduler": (
            1,
            lambda i: dask.compute(*[dask.delayed(lambda: float(arr.sum().compute(scheduler=c.get)))()
                                     for _ in range(4)], scheduler="threads"),
            (100.0,) * 4,
        ),
        "a collection persisted by each call": (2, lambda i: float(c.persist(arr).sum().compute(scheduler=c.get)), 100.0),
    }
    for name, (n, fn, want) in cases.items():
        for _ in range(15):
            assert in_threads(n, fn) == [want] * n, name


def fail(x):
    raise ValueError("the first graph's error")


def test_names_reused_after_a_failed_get_take_the_new_graphs_definitions(any_client):
    # The second graph's keys are the first's: what it returns is its own result, never the
    # value or error the first graph left behind (a race: loop until the old fault shows).
    c = any_client
    pairs = {
        "the failed key again": ({"a": (fail, 0), "b": (str, "a")}, "b", {"a": 2, "b": (str, "a")}, "b"),
        "a key computed beside a failed one": (
            {"x": (int, "1"), "y": (str, "x"), "z": (fail, "x")}, ["z", "y"], {"x": 2, "y": (str, "x")}, "y"),
    }
    for name, (first, first_keys, second, second_keys) in pairs.items():
        for _ in range(100):
            with pytest.raises(ValueError, match="first graph"):
                c.get(first, first_keys)
            assert c.get(second, second_keys) == "2", name
    # Data a persisted collection holds is what a graph naming its key gets.
    import dask

    held = c.persist(dask.delayed(str)(7))
    assert c.get({held.key: 0, "out": (str, held.key)}, "out") == "7"


def opened(started, gate):
    started.set()
    assert gate.wait(60)
    return 0


def part(x, i, lock):
    with lock:
        return x + i


def test_a_worker_process_joining_during_an_in_process_get_does_not_fail_it():
    # The get began with every worker in this process, so its tasks take the graph's own objects
    # (a lock here, which no other process could receive): they stay on this process's workers
    # when a worker process joins, while the get waits at its gate.
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [os.path.join(here, "..", "..", "python"), env.get("PYTHONPATH")] if p)
    started, gate, lock = threading.Event(), threading.Event(), threading.Lock()
    dsk = {"gate": (opened, started, gate), "total": (sum, [("part", i) for i in range(40)])}
    dsk.update({("part", i): (part, "gate", i, lock) for i in range(40)})
    with velmor.Scheduler(ws_listen_address="ws://127.0.0.1:0", dashboard=False) as s, velmor.Worker(s, nthreads=1), \
            velmor.Client(s) as c:
        got = []

        def call():
            try:
                got.append(c.get(dsk, "total"))
            except Exception as e:  # shown by the assertion below
                got.append(e)

        caller = threading.Thread(target=call, daemon=True)
        caller.start()
        assert started.wait(60)
        proc = subprocess.Popen([sys.executable, "-c", WORKER, s.ws_listen_address], env=env,
                                stderr=subprocess.DEVNULL)
        try:
            s.wait_for_workers(2, timeout=60)
            gate.set()
            caller.join(60)
        finally:
            proc.kill()
            proc.wait()
        assert got == [sum(range(40))]
