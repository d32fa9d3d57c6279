"""End-to-end cost of the control plane beside Dask's threaded scheduler and a thread pool.

    PYTHONPATH=python /usr/bin/python3 bench/e2e_vs_dask.py [--quick] [--reps N] [--no-scale]
        [--layouts 1x8,4x2,2x2,tcp] [--scale-reps N] [--gated|--ungated] [--rows NAME,...]

For each layout -- one in-process worker of 8 threads (1x8), four of 2 threads (4x2), and two
worker processes of 4 threads over TCP -- every workload runs interleaved with its baselines
in the same process, `--reps` times (default 5), and the medians are printed:

  map        client.map(inc, range(20000)) + gather   | Dask threaded (8) | ThreadPoolExecutor(8)
  array      (x + x.T).mean(0).sum(), 4000^2 in 125^2  | Dask threaded (8)
  bigarray   the same on 20000^2 in 1000^2 (TCP only)  | Dask threaded (8)
  tree       binary tree reduction over 2^15 leaves    | Dask threaded (8)
  roundtrip  one submit(inc, i).result(), per call     | dask.threaded.get of one task | pool.submit
  small4     client.compute(x, sync=True) per call: arange(4000) in 4 chunks, summed | Dask threaded (8)
  small64    the same on (ones((800, 800)) + 1).sum() in 100^2 chunks (64 chunks)    | Dask threaded (8)
  groupby8   the same on a groupby-sum of an 8-partition frame (needs pandas)       | Dask threaded (8)
  sorts8     the same on 8 numpy sorts of 40,000 floats each (1.5 to 3 ms), summed (they let go of the
             interpreter lock: they must run in parallel)                           | Dask threaded (8)
  sleep8     the same on 8 tasks that sleep 5 ms each, summed                       | Dask threaded (8)

With --ungated, each in-process layout also runs a twin cluster whose workers were made with
VELMOR_EXECUTOR_GATE=0 (the executor gate off: every thread runs as a thread pool's does),
interleaved with the others: its column is the same build without the gate. --gated makes the
twin with VELMOR_EXECUTOR_GATE=1 instead (for a build or a setting whose default is off).

Columns: seconds (per call for roundtrip, milliseconds per call for the small computes),
ratio = velmor / peer (below 1 is faster), CPU microseconds and voluntary context switches per
task (per call for the small computes; summed over every thread of this process and, over TCP,
of the worker processes).

Then the memory row (`--rss-calls`), in a process of its own with one in-process worker: its
resident size after every fifth of that many small computes (the three above in turn, each a
new graph of the same shape and names, as a user re-running a cell makes).

Then the scale rows: 10^5 and 10^6 independent tasks (client.map) on 1, 10 and 100 in-process
workers of one thread: per-task completion and gather microseconds, CPU microseconds per task.

The machine is shared: compare ratios, not seconds.
"""
import argparse
import gc
import glob
import os
import resource
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from operator import add

import dask
import dask.array as da
import dask.threaded

import velmor

HERE = os.path.dirname(os.path.abspath(__file__))
TWIN = ["gated"]  # the label of the twin cluster's column: "gated" or "ungated"


def inc(x):
    return x + 1


# ---- cost accounting --------------------------------------------------------------------------


def _proc_cost(pid):
    """(cpu seconds, voluntary context switches) of every live thread of `pid`."""
    cpu = 0.0
    vcsw = 0
    tick = os.sysconf("SC_CLK_TCK")
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / tick
    except OSError:
        pass
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches"):
                        vcsw += int(line.split()[1])
        except OSError:
            pass
    return cpu, vcsw


def _thread_group(name):
    """Which part of the system a thread of this process belongs to, by its name."""
    if name == "velmor-sched":
        return "sched"
    if name.startswith("velmor-w") and "-x" in name:
        return "exec"
    if name.startswith("velmor-w"):
        return "loop"
    if name.startswith("velmor-client"):
        return "client"
    return "main" if name == "python3" else "other"


def thread_cpu():
    """CPU seconds per thread group of this process, from /proc/self/task/*/stat."""
    tick = os.sysconf("SC_CLK_TCK")
    out = {}
    for d in glob.glob("/proc/self/task/*"):
        try:
            with open(d + "/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat.rsplit(")", 1)[1].split()
        g = _thread_group(name)
        out[g] = out.get(g, 0.0) + (int(fields[11]) + int(fields[12])) / tick
    return out


class Cost:
    """CPU time and voluntary context switches of this process (all threads) plus the given
    worker processes, between start() and stop()."""

    def __init__(self, pids=()):
        self.pids = list(pids)

    def _read(self):
        r = resource.getrusage(resource.RUSAGE_SELF)
        cpu, vcsw = r.ru_utime + r.ru_stime, r.ru_nvcsw
        for p in self.pids:
            c, v = _proc_cost(p)
            cpu += c
            vcsw += v
        return cpu, vcsw

    def measure(self, fn):
        gc.collect()
        c0, v0 = self._read()
        t0 = time.perf_counter()
        out = fn()
        t1 = time.perf_counter()
        c1, v1 = self._read()
        return t1 - t0, c1 - c0, v1 - v0, out


# ---- workloads --------------------------------------------------------------------------------


def tree_graph(leaves):
    # Functions importable everywhere: worker processes cannot import this script's own.
    dsk = {("leaf", i): (add, i, 1) for i in range(leaves)}
    level = [("leaf", i) for i in range(leaves)]
    depth = 0
    while len(level) > 1:
        depth += 1
        nxt = []
        for j in range(0, len(level), 2):
            k = ("sum", depth, j // 2)
            dsk[k] = (add, level[j], level[j + 1]) if j + 1 < len(level) else (add, level[j], 0)
            nxt.append(k)
        level = nxt
    return dsk, level[0]


class Workloads:
    def __init__(self, quick):
        self.n_map = 2000 if quick else 20000
        side = 1000 if quick else 4000
        self.leaves = 2 ** (11 if quick else 15)
        self.n_rt = 50 if quick else 200
        x = da.random.random((side, side), chunks=(125, 125))
        self.array = (x + x.T).mean(0).sum()
        self.array_tasks = len(dict(self.array.__dask_graph__()))
        # Large chunks (8 MB each) moved between worker processes: the data plane's share.
        big_side = 4000 if quick else 20000
        y = da.random.random((big_side, big_side), chunks=(1000, 1000))
        self.bigarray = (y + y.T).mean(0).sum()
        self.bigarray_tasks = len(dict(self.bigarray.__dask_graph__()))
        self.bigarray_expected = None
        self.tree, self.root = tree_graph(self.leaves)
        self.map_expected = sum(range(1, self.n_map + 1))
        self.tree_expected = sum(range(1, self.leaves + 1))
        self.array_expected = None
        self.n_small = 10 if quick else 40
        self.small = small_computes()
        self.small.update(releasing_computes())

    # Each runner returns the number of tasks it ran.

    def v_map(self, c):
        out = c.gather(c.map(inc, range(self.n_map)))
        assert sum(out) == self.map_expected
        return self.n_map

    def d_map(self):
        dsk = {("inc", i): (inc, i) for i in range(self.n_map)}
        out = dask.threaded.get(dsk, list(dsk), num_workers=8)
        assert sum(out) == self.map_expected
        return self.n_map

    def p_map(self, pool):
        out = list(pool.map(inc, range(self.n_map)))
        assert sum(out) == self.map_expected
        return self.n_map

    def _check_array(self, value):
        if self.array_expected is None:
            self.array_expected = float(value)
        assert abs(float(value) - self.array_expected) <= 1e-6 * abs(self.array_expected)

    def v_array(self, c):
        self._check_array(c.compute(self.array, sync=True))
        return self.array_tasks

    def d_array(self):
        self._check_array(self.array.compute(scheduler="threads", num_workers=8))
        return self.array_tasks

    def _check_bigarray(self, value):
        if self.bigarray_expected is None:
            self.bigarray_expected = float(value)
        assert abs(float(value) - self.bigarray_expected) <= 1e-6 * abs(self.bigarray_expected)

    def v_bigarray(self, c):
        self._check_bigarray(c.compute(self.bigarray, sync=True))
        return self.bigarray_tasks

    def d_bigarray(self):
        self._check_bigarray(self.bigarray.compute(scheduler="threads", num_workers=8))
        return self.bigarray_tasks

    def v_tree(self, c):
        assert c.get(self.tree, self.root) == self.tree_expected
        return len(self.tree)

    def d_tree(self):
        assert dask.threaded.get(self.tree, self.root, num_workers=8) == self.tree_expected
        return len(self.tree)

    def v_roundtrip(self, c):
        for i in range(self.n_rt):
            assert c.submit(inc, i).result() == i + 1
        return self.n_rt

    def d_roundtrip(self):
        for i in range(self.n_rt):
            assert dask.threaded.get({"x": (inc, i)}, "x", num_workers=8) == i + 1
        return self.n_rt

    def v_small(self, name):
        coll = self.small[name]

        def run(c):
            for _ in range(self.n_small):
                c.compute(coll, sync=True)
            return self.n_small

        return run

    def d_small(self, name):
        coll = self.small[name]

        def run():
            for _ in range(self.n_small):
                coll.compute(scheduler="threads", num_workers=8)
            return self.n_small

        return run

    def p_roundtrip(self, pool):
        for i in range(self.n_rt):
            assert pool.submit(inc, i).result() == i + 1
        return self.n_rt


def small_computes():
    """The small graphs interactive work is made of, by row name; the groupby needs pandas."""
    out = {
        "small4": da.arange(4000, chunks=1000).sum(),
        "small64": (da.ones((800, 800), chunks=100) + 1).sum(),
    }
    try:
        import numpy as np
        import pandas as pd
        import dask.dataframe as dd
    except ImportError:
        return out
    frame = pd.DataFrame({"k": np.arange(8000) % 10, "v": np.arange(8000.0)})
    out["groupby8"] = dd.from_pandas(frame, npartitions=8).groupby("k").v.sum()
    return out


def sort_sum(seed):
    import numpy as np

    # About 1.5 ms of sorting, during which numpy lets go of the interpreter lock.
    return float(np.sort(np.random.default_rng(seed).random(40_000))[-1])


def sleep_for(seconds):
    time.sleep(seconds)
    return seconds


def releasing_computes():
    """Small graphs whose tasks let go of the interpreter lock."""
    import dask.delayed as delayed

    sorts = [delayed(sort_sum, pure=True)(i) for i in range(8)]
    sleeps = [delayed(sleep_for, pure=False)(0.005) for _ in range(8)]
    return {"sorts8": delayed(sum)(sorts), "sleep8": delayed(sum)(sleeps)}


# ---- layouts ----------------------------------------------------------------------------------


class InProcess:
    def __init__(self, workers, threads, gate=None):
        self.name = f"{workers}x{threads} in-process"
        self.s = velmor.Scheduler()
        saved = os.environ.get("VELMOR_EXECUTOR_GATE")
        if gate is not None:
            os.environ["VELMOR_EXECUTOR_GATE"] = gate  # read as each worker starts
        try:
            self.ws = [velmor.Worker(self.s, nthreads=threads) for _ in range(workers)]
        finally:
            if saved is None:
                os.environ.pop("VELMOR_EXECUTOR_GATE", None)
            else:
                os.environ["VELMOR_EXECUTOR_GATE"] = saved
        self.c = velmor.Client(self.s)
        self.pids = []
        self.twin = None

    def close(self):
        self.c.close()
        for w in self.ws:
            w.close()
        self.s.close()


class OverTcp:
    def __init__(self, processes, threads):
        self.name = f"TCP {processes} processes x {threads}"
        self.s = velmor.Scheduler("127.0.0.1:0")
        env = dict(os.environ, PYTHONPATH=os.path.join(HERE, "..", "python"))
        code = (
            "import sys, velmor\n"
            f"w = velmor.Worker(sys.argv[1], nthreads={threads})\n"
            "sys.stdin.read()\n"
            "w.close()\n"
        )
        self.procs = [
            subprocess.Popen([sys.executable, "-c", code, self.s.address], env=env, stdin=subprocess.PIPE)
            for _ in range(processes)
        ]
        self.s.wait_for_workers(processes, timeout=60)
        self.c = velmor.Client(self.s.address)
        self.pids = [p.pid for p in self.procs]
        self.twin = None

    def close(self):
        self.c.close()
        for p in self.procs:
            p.stdin.close()
        for p in self.procs:
            p.wait(timeout=60)
        self.s.close()


# ---- reporting --------------------------------------------------------------------------------


def median(xs):
    return statistics.median(xs) if xs else float("nan")


class Row:
    def __init__(self, name):
        self.name = name
        self.runs = {}  # runner label -> list of (seconds, cpu_us_per_task, vcsw_per_task)

    def add(self, label, seconds, cpu, vcsw, tasks, per_call=False):
        t = seconds / tasks if per_call else seconds
        self.runs.setdefault(label, []).append((t, 1e6 * cpu / tasks, vcsw / tasks))

    def stat(self, label, i):
        return median([r[i] for r in self.runs.get(label, [])])

    def line(self, unit):
        v = self.stat("velmor", 0)
        parts = [f"  {self.name:<10}"]
        scale = {"us": 1e6, "ms": 1e3}.get(unit, 1.0)
        labels = ("velmor", TWIN[0], "dask", "pool")
        for label in labels:
            if label in self.runs:
                parts.append(f"{label} {scale * self.stat(label, 0):8.3f}{unit}")
        for label in ("dask", "pool"):
            if label in self.runs:
                parts.append(f"x{v / self.stat(label, 0):.2f} vs {label}")
        if TWIN[0] in self.runs:
            parts.append(f"({TWIN[0]} x{self.stat(TWIN[0], 0) / self.stat('dask', 0):.2f} vs dask)")
        cpu = " / ".join(f"{self.stat(l, 1):.0f}" for l in labels if l in self.runs)
        cs = " / ".join(f"{self.stat(l, 2):.2f}" for l in labels if l in self.runs)
        parts.append(f"cpu us/task {cpu}")
        parts.append(f"vcsw/task {cs}")
        return "  ".join(parts)


def run_layout(layout, w, reps, pool, only=None):
    cost_v = Cost(layout.pids)
    cost_local = Cost()
    c = layout.c
    # Warm: imports, function caches, measured durations.
    for cl in [c] + ([layout.twin.c] if layout.twin is not None else []):
        w.v_map(cl)
        w.v_roundtrip(cl)
    runs = [
        ("map", w.v_map, w.d_map, w.p_map),
        ("array", w.v_array, w.d_array, None),
        ("tree", w.v_tree, w.d_tree, None),
        ("roundtrip", w.v_roundtrip, w.d_roundtrip, w.p_roundtrip),
    ]
    if layout.pids:  # worker processes: large values cross their sockets
        runs.insert(2, ("bigarray", w.v_bigarray, w.d_bigarray, None))
    for name in w.small:
        if only and name not in only.split(","):
            continue
        runs.append((name, w.v_small(name), w.d_small(name), None))
        w.v_small(name)(c)  # warm: the graph's functions and sizes
        if layout.twin is not None:
            w.v_small(name)(layout.twin.c)
    if only:
        keep = set(only.split(","))
        runs = [r for r in runs if r[0] in keep]
    per_call_rows = {"roundtrip", *w.small}
    rows = {name: Row(name) for name, _, _, _ in runs}
    for _ in range(reps):
        for name, v, d, p in runs:
            per_call = name in per_call_rows
            t, cpu, cs, n = cost_v.measure(lambda: v(c))
            rows[name].add("velmor", t, cpu, cs, n, per_call)
            if layout.twin is not None:
                t, cpu, cs, n = cost_v.measure(lambda: v(layout.twin.c))
                rows[name].add(TWIN[0], t, cpu, cs, n, per_call)
            t, cpu, cs, n = cost_local.measure(d)
            rows[name].add("dask", t, cpu, cs, n, per_call)
            if p is not None:
                t, cpu, cs, n = cost_local.measure(lambda: p(pool))
                rows[name].add("pool", t, cpu, cs, n, per_call)
    print(f"{layout.name} (medians of {reps}):", flush=True)
    for name, row in rows.items():
        print(row.line("us" if name == "roundtrip" else "ms" if name in w.small else "s"), flush=True)
    if "groupby8" not in w.small:
        print("  groupby8   left out: pandas is not installed", flush=True)


def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def fresh_small(i):
    """A new graph of one of the three small computes each call, with the same names each
    time it comes round (a cell run again)."""
    kind = i % 3
    if kind == 0:
        return da.arange(4000, chunks=1000).sum()
    if kind == 1:
        return (da.ones((800, 800), chunks=100) + 1).sum()
    try:
        import numpy as np
        import pandas as pd
        import dask.dataframe as dd
    except ImportError:
        return da.arange(8000, chunks=1000).sum()
    frame = pd.DataFrame({"k": np.arange(8000) % 10, "v": np.arange(8000.0)})
    return dd.from_pandas(frame, npartitions=8).groupby("k").v.sum()


def run_rss(calls):
    """The in-process client's resident size over `calls` small computes."""
    s = velmor.Scheduler()
    ws = [velmor.Worker(s, nthreads=8)]
    step = max(calls // 5, 1)
    marks = []
    try:
        with velmor.Client(s) as c:
            for i in range(1, calls + 1):
                c.compute(fresh_small(i), sync=True)
                if i % step == 0:
                    gc.collect()
                    marks.append((i, rss_mib()))
    finally:
        for w in ws:
            w.close()
        s.close()
    first = marks[0][1]
    text = "  ".join(f"{i}: {m:.1f}" for i, m in marks)
    print(f"  memory     RSS MiB after small computes (in-process)  {text}  "
          f"x{marks[-1][1] / first:.3f} from {marks[0][0]} to {marks[-1][0]}", flush=True)


def run_scale(n, workers, reps):
    """Per-task completion and gather microseconds, CPU per task, and CPU per task of each
    thread group (scheduler, worker loops, executors, client, main), medians of `reps`."""
    s = velmor.Scheduler()
    ws = [velmor.Worker(s, nthreads=1) for _ in range(workers)]
    done, gathered, cpus, groups = [], [], [], {}
    try:
        with velmor.Client(s) as c:
            c.gather(c.map(inc, range(100)))
            cost = Cost()
            for r in range(reps):
                base = r * n
                futures = []

                def complete():
                    futures.extend(c.map(inc, range(base, base + n)))
                    velmor.wait(futures)

                g0 = thread_cpu()
                t1, cpu1, _, _ = cost.measure(complete)
                t2, cpu2, _, out = cost.measure(lambda: c.gather(futures))
                g1 = thread_cpu()
                assert len(out) == n and out[-1] == base + n
                done.append(1e6 * t1 / n)
                gathered.append(1e6 * t2 / n)
                cpus.append(1e6 * (cpu1 + cpu2) / n)
                for g in set(g0) | set(g1):
                    groups.setdefault(g, []).append(1e6 * (g1.get(g, 0.0) - g0.get(g, 0.0)) / n)
                del futures, out
    finally:
        for w in ws:
            w.close()
        s.close()
    return median(done), median(gathered), median(cpus), {g: median(v) for g, v in groups.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller inputs and fewer repeats")
    ap.add_argument("--reps", type=int, default=None, help="interleaved repeats per row")
    ap.add_argument("--no-scale", action="store_true", help="leave out the 10^5 and 10^6 maps")
    ap.add_argument("--layouts", default="1x8,4x2,2x2,tcp",
                    help="which layouts, comma-separated (none: only the scale rows)")
    ap.add_argument("--rows", default=None, help="only these rows, comma-separated")
    ap.add_argument("--gated", action="store_true",
                    help="beside each in-process layout, the same cluster with VELMOR_EXECUTOR_GATE=1")
    ap.add_argument("--ungated", action="store_true",
                    help="beside each in-process layout, the same cluster with VELMOR_EXECUTOR_GATE=0")
    ap.add_argument("--scale-reps", type=int, default=None, help="repeats per scale row (default 3, 1 with --quick)")
    ap.add_argument("--scale-sizes", default=None, help="task counts of the scale rows, comma-separated")
    ap.add_argument("--scale-workers", default="1,10,100", help="worker counts of the scale rows, comma-separated")
    ap.add_argument("--rss-calls", type=int, default=None,
                    help="small computes of the memory row (default 10000, 2000 with --quick; 0 leaves it out)")
    ap.add_argument("--rss-child", type=int, default=0, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.rss_child:
        run_rss(args.rss_child)
        return
    reps = args.reps or (2 if args.quick else 5)
    w = Workloads(args.quick)
    print(f"map {w.n_map} tasks, array {w.array_tasks} tasks, tree {len(w.tree)} tasks, "
          f"roundtrip {w.n_rt} calls, small computes {w.n_small} calls a run; ratio = velmor / peer", flush=True)
    with ThreadPoolExecutor(8) as pool:
        for which in [x for x in args.layouts.split(",") if x and x != "none"]:
            if which in ("1x8", "4x2", "2x2"):
                nw, nt = map(int, which.split("x"))
                layout = InProcess(nw, nt)
                if args.gated or args.ungated:
                    TWIN[0] = "gated" if args.gated else "ungated"
                    layout.twin = InProcess(nw, nt, gate="1" if args.gated else "0")
            elif which == "tcp":
                layout = OverTcp(2, 4)
            else:
                raise SystemExit(f"unknown layout {which}")
            try:
                run_layout(layout, w, reps, pool, args.rows)
            finally:
                layout.close()
                if layout.twin is not None:
                    layout.twin.close()
    rss_calls = args.rss_calls if args.rss_calls is not None else (2000 if args.quick else 10000)
    if rss_calls > 0:
        # In a process of its own: the other rows' graphs and arrays would hide the client's share.
        subprocess.run([sys.executable, os.path.abspath(__file__), "--rss-child", str(rss_calls)],
                       stderr=subprocess.DEVNULL, check=True)
    if args.no_scale:
        return
    if args.scale_sizes:
        sizes = [int(float(x)) for x in args.scale_sizes.split(",")]
    else:
        sizes = (10**4,) if args.quick else (10**5, 10**6)
    scale_reps = args.scale_reps or (1 if args.quick else 3)
    print("independent tasks (client.map + wait, then gather), workers of 1 thread; "
          "cpu us/task of the whole process, then per thread group:", flush=True)
    sched_at = {}
    for n in sizes:
        base = None
        for workers in [int(x) for x in args.scale_workers.split(",")]:
            done, gather, cpu, groups = run_scale(n, workers, scale_reps)
            base = base or cpu
            if workers == 1:
                sched_at[n] = groups.get("sched", 0.0)
            per = "  ".join(f"{g} {groups[g]:5.1f}" for g in ("sched", "loop", "exec", "client", "main", "other")
                            if g in groups)
            print(f"  n={n:<8} workers={workers:<4} completion {done:7.1f} us/task  gather {gather:6.1f} us/key  "
                  f"cpu {cpu:6.1f} us/task  (x{cpu / base:.2f} the first row's cpu)  [{per}]", flush=True)
    if len(sched_at) > 1:
        lo, hi = min(sched_at), max(sched_at)
        print(f"  scheduler cpu per task on 1 worker: {sched_at[lo]:.1f} us at n={lo}, {sched_at[hi]:.1f} us at "
              f"n={hi} (x{sched_at[hi] / sched_at[lo]:.2f})", flush=True)


if __name__ == "__main__":
    main()
