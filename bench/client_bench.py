"""The client's own costs beside same-run baselines, interleaved, as ratios.

    PYTHONPATH=python /usr/bin/python3 bench/client_bench.py [--small] [--repeats N]

(a) classic Dask graph conversion per task (velmor.dask._records, in C++) beside the same
    conversion written in Python, on an array graph and a tree reduction;
(b) gather per key: of values already delivered to the client, and of values still on the worker,
    beside pickle.loads of the same values;
(c) one submit(...).result() round trip, in-process and over TCP, beside Dask's threaded
    scheduler computing one task and ThreadPoolExecutor(1);
(d) client.map of many tasks: how long until the first task runs, as a share of the map call;
(e) client.map(inc, range(N)) + gather beside Dask's threaded scheduler (8 threads) on the same
    N tasks and ThreadPoolExecutor(8).map;
(f) the map call alone with arguments that hold the text "__main__" (plain pickle, as they name
    nothing of the script) beside the same call with other text, and with instances of a script
    class (by value) beside cloudpickle.dumps of the same arguments.
Sections b to f run against another build too (PYTHONPATH at it, --only bcdef).
Each row is the median of interleaved repeats; these machines are shared, so only ratios compare.
"""
import argparse
import operator
import os
import pickle
import statistics
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import velmor
import velmor.dask as vd

# The conversion as it was written in Python: the baseline of (a).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from classic_graph_reference import ref_records as py_records  # noqa: E402


def array_graph(side, chunk):
    import dask.array as da
    from dask.base import collections_to_dsk

    x = da.ones((side, side), chunks=chunk)
    return dict(collections_to_dsk([(x + x.T).mean(0).sum()]))


def tree_graph(leaves):
    dsk = {("t", 0, i): (operator.add, i, 1) for i in range(leaves)}
    level, width = 0, leaves
    while width > 1:
        for i in range(width // 2):
            dsk[("t", level + 1, i)] = (operator.add, ("t", level, 2 * i), ("t", level, 2 * i + 1))
        level, width = level + 1, width // 2
    return dsk


def interleaved(repeats, **fns):
    """Median seconds of each function, run in turn `repeats` times."""
    times = {name: [] for name in fns}
    for _ in range(repeats):
        for name, fn in fns.items():
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)
    return {name: statistics.median(ts) for name, ts in times.items()}


def row(label, value_us, base_label, base_us, unit="us"):
    print(f"  {label:<46} {value_us:>9.2f} {unit}   {base_label:<26} {base_us:>9.2f} {unit}   ratio "
          f"{value_us / base_us:>6.2f}", flush=True)


def bench_conversion(args):
    print("(a) classic graph conversion, per task (ratio = C++ / Python)")
    graphs = {"array (x + x.T).mean(0).sum()": array_graph(args.side, 125),
              f"tree reduction, {args.leaves} leaves": tree_graph(args.leaves)}
    for name, dsk in graphs.items():
        n = len(dsk)
        t = interleaved(args.repeats, cpp=lambda: vd._records(dsk), py=lambda: py_records(dsk))
        row(f"{name} ({n} tasks)", 1e6 * t["cpp"] / n, "Python walk", 1e6 * t["py"] / n)


def inc(x):
    return x + 1


def bench_gather(client, args):
    print("(b) gather, per key (ratio = gather / pickle.loads of the same values)")
    n = args.keys
    values = [pickle.dumps(inc(i), protocol=5) for i in range(n)]

    def loads_all():
        for v in values:
            pickle.loads(v)

    def delivered():
        fs = client.map(inc, range(n))
        velmor._enable_completion_log(fs)
        velmor._request_results(fs)
        pending, cursor = set(range(n)), None
        while pending:  # until every value is stored at the client
            ready, cursor = velmor._as_completed_ready(fs, cursor, None, True)
            pending.difference_update(ready)
        t0 = time.perf_counter()
        client.gather(fs)
        return time.perf_counter() - t0

    def on_worker():
        fs = client.map(inc, range(n))
        velmor.wait(fs)
        t0 = time.perf_counter()
        client.gather(fs)
        return time.perf_counter() - t0

    ts = {"delivered": [], "on_worker": [], "loads": []}
    for _ in range(args.repeats):
        ts["delivered"].append(delivered())
        ts["on_worker"].append(on_worker())
        t0 = time.perf_counter()
        loads_all()
        ts["loads"].append(time.perf_counter() - t0)
    med = {k: 1e6 * statistics.median(v) / n for k, v in ts.items()}
    row(f"values at the client ({n} keys)", med["delivered"], "pickle.loads", med["loads"])
    row(f"values on the worker ({n} keys)", med["on_worker"], "pickle.loads", med["loads"])


def bench_round_trip(clients, args):
    import dask
    import dask.threaded

    print("(c) one submit(...).result() round trip (ratios = velmor / Dask threaded, / ThreadPoolExecutor(1))")
    reps = args.round_trips
    with ThreadPoolExecutor(1) as pool:
        def rt(client):
            def run():
                for i in range(reps):
                    client.submit(inc, i).result()
            return run

        def dask_rt():
            for i in range(reps):
                dask.threaded.get({"x": (inc, i)}, "x")

        def pool_rt():
            for i in range(reps):
                pool.submit(inc, i).result()

        fns = {name: rt(c) for name, c in clients.items()}
        for fn in fns.values():
            fn()
        t = interleaved(args.repeats, dask=dask_rt, pool=pool_rt, **fns)
    for name in clients:
        row(name, 1e6 * t[name] / reps, "Dask threaded", 1e6 * t["dask"] / reps)
        row(name, 1e6 * t[name] / reps, "ThreadPoolExecutor(1)", 1e6 * t["pool"] / reps)


def stamp(_):
    import time

    return time.perf_counter()


def bench_map_start(client, args):
    print("(d) client.map: first task start after the call began, as a share of the map call")
    n = args.map_tasks
    shares = []
    for _ in range(args.repeats):
        t0 = time.perf_counter()
        fs = client.map(stamp, range(n))
        t1 = time.perf_counter()
        first = min(client.gather(fs))  # each task returns when it ran
        shares.append(((first - t0) / (t1 - t0), t1 - t0, first - t0))
        del fs
    share, call, first = (statistics.median(x) for x in zip(*shares))
    print(f"  {n} tasks: map call {1e3 * call:.1f} ms, first task at {1e3 * first:.1f} ms "
          f"(share {share:.2f}; 1.0 would be: nothing ran before the call returned)", flush=True)


def bench_map(clients, args):
    import dask.threaded

    n = args.map_tasks
    print(f"(e) map(inc, range({n})) + gather (ratios = velmor / Dask threaded, / ThreadPoolExecutor(8))")
    dsk = {("inc", i): (inc, i) for i in range(n)}
    keys = list(dsk)
    with ThreadPoolExecutor(8) as pool:
        def velmor_map(client):
            return lambda: client.gather(client.map(inc, range(n)))

        fns = {name: velmor_map(c) for name, c in clients.items()}
        t = interleaved(args.repeats, dask=lambda: dask.threaded.get(dsk, keys, num_workers=8),
                        pool=lambda: list(pool.map(inc, range(n))), **fns)
    for name in clients:
        row(name, 1e3 * t[name], "Dask threaded", 1e3 * t["dask"], "ms")
        row(name, 1e3 * t[name], "ThreadPoolExecutor(8)", 1e3 * t["pool"], "ms")


class ScriptBox:
    """A class of this script's __main__: its instances go to workers by value."""

    def __init__(self, v):
        self.v = v


def bench_main_args(client, args):
    import cloudpickle

    n = args.map_tasks
    print(f"(f) map call of {n} tasks, per task: arguments naming __main__ or only holding its text")
    texts = ["__main__%d" % i for i in range(n)]
    plain = ["__other_%d" % i for i in range(n)]
    boxes = [ScriptBox(i) for i in range(n)]

    def call(fn, xs):
        def run():
            fs = client.map(fn, xs)
            run.keep.append(fs)  # released after the timing, not inside it
        run.keep = []
        return run

    runs = {"texts": call(len, texts), "plain": call(len, plain), "boxes": call(id, boxes),
            "cloudpickle": lambda: [cloudpickle.dumps((b,)) for b in boxes]}
    t = {}
    for _ in range(args.repeats):
        for name, fn in runs.items():
            t0 = time.perf_counter()
            fn()
            t.setdefault(name, []).append(time.perf_counter() - t0)
        for fn in runs.values():
            if hasattr(fn, "keep"):
                client.gather(fn.keep.pop())
    med = {k: 1e6 * statistics.median(v) / n for k, v in t.items()}
    row("text holding \"__main__\"", med["texts"], "other text", med["plain"])
    row("script class instances", med["boxes"], "cloudpickle.dumps alone", med["cloudpickle"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true", help="a quick run on smaller inputs")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--only", default="abcdef", help="the sections to run, e.g. 'ce'")
    args = ap.parse_args()
    os.environ.setdefault("VELMOR_SUMMARY", "0")
    args.side = 1000 if args.small else 4000
    args.leaves = 2 ** 10 if args.small else 2 ** 15
    args.keys = 2000 if args.small else 20000
    args.round_trips = 200 if args.small else 2000
    args.map_tasks = 2000 if args.small else 20000
    if "a" in args.only:
        bench_conversion(args)
    with velmor.Scheduler() as s, velmor.Worker(s, nthreads=8), velmor.Client(s) as client, \
            velmor.Scheduler("127.0.0.1:0") as ts, velmor.Worker(ts.address, nthreads=8), \
            velmor.Client(ts.address) as tcp:
        clients = {"in-process (1 x 8)": client, "TCP (1 x 8)": tcp}
        for section, run in (("b", lambda: bench_gather(client, args)), ("c", lambda: bench_round_trip(clients, args)),
                             ("d", lambda: bench_map_start(client, args)), ("e", lambda: bench_map(clients, args)),
                             ("f", lambda: bench_main_args(client, args))):
            if section in args.only:
                run()


if __name__ == "__main__":
    main()
