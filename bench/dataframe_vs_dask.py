"""Dask DataFrame workloads on velmor beside Dask's threaded scheduler, in one process.

    PYTHONPATH=python /usr/bin/python3 bench/dataframe_vs_dask.py [--reps N] [--cores 0,1]
        [--threads 4] [--rows NAME,...] [--quick]

One in-process worker of `--threads` threads (default 4) and Dask's threaded scheduler with as
many threads run each workload in turn, interleaved, `--reps` times (default 7); the process is
pinned to `--cores` (default the first two cores it may use), as a small machine is. Printed per
workload: the median seconds of each and the ratio velmor / Dask (below 1 is faster).

The data: 8 CSV files of 25,000 rows each (read by the CSV rows), and in memory a frame of 16
partitions of 25,000 rows (integer keys of 10 and of 1,000 values, floats, short strings, a
timestamp index at one-minute steps), plus a 1,000-row frame for the broadcast merge. Each
workload's result is checked against Dask's. The machine is shared: compare ratios, not seconds.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np
import pandas as pd
import dask
import dask.dataframe as dd

import velmor

N_PART = 16
PART_ROWS = 25_000
CSV_FILES = 8


def make_frame(rows):
    rng = np.random.default_rng(7)
    words = np.array(["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"])
    return pd.DataFrame(
        {
            "k": rng.integers(0, 10, rows),
            "k2": rng.integers(0, 1000, rows),
            "v": rng.random(rows),
            "w": rng.normal(size=rows),
            "s": words[rng.integers(0, len(words), rows)],
        },
        index=pd.date_range("2022-01-01", periods=rows, freq="1min", name="t"),
    )


def add_one(part):
    return part.assign(u=part.v * 2 + part.w)


def workloads(tmp, quick):
    rows = (PART_ROWS // 10 if quick else PART_ROWS)
    frame = make_frame(rows * N_PART)
    ddf = dd.from_pandas(frame, npartitions=N_PART)
    flat = dd.from_pandas(frame.reset_index(drop=True).assign(id=np.arange(len(frame))[::-1]), npartitions=N_PART)
    small = pd.DataFrame({"k2": np.arange(1000), "label": np.arange(1000) % 7})
    small_d = dd.from_pandas(small, npartitions=1)
    right = dd.from_pandas(
        pd.DataFrame({"k2": np.arange(0, 1000, 2).repeat(4), "r": np.arange(2000.0)}), npartitions=4
    )
    for i in range(CSV_FILES):
        frame.iloc[i * rows : (i + 1) * rows].reset_index(drop=True).to_csv(os.path.join(tmp, f"part-{i}.csv"), index=False)
    csv = dd.read_csv(os.path.join(tmp, "part-*.csv"))
    return {
        "csv_groupby": csv.groupby("k").v.mean(),
        "csv_filter_sum": csv[csv.v > 0.5].w.sum(),
        "value_counts": ddf.k2.value_counts(),
        "groupby_agg": ddf.groupby("k").agg({"v": ["sum", "mean", "max"], "w": "std"}),
        "groupby_k2": ddf.groupby("k2").v.sum(),
        "nunique": ddf.k2.nunique(),
        "drop_dupes": ddf[["k", "k2"]].drop_duplicates(),
        "set_index": flat.set_index("id", npartitions=N_PART).w.cumsum().max(),
        "hash_merge": dd.merge(flat, right, on="k2", shuffle="tasks").r.sum(),
        "bcast_merge": dd.merge(ddf, small_d, on="k2", broadcast=True).label.sum(),
        "rolling": ddf.v.rolling(10).mean().sum(),
        "resample": ddf.v.resample("1h").mean(),
        "str_methods": ddf.s.str.upper().str.len().sum(),
        "map_partitions": ddf.map_partitions(add_one).u.sum(),
        "cumsum": ddf.w.cumsum().max(),
        "describe": ddf.v.describe(),
        "quantile": ddf.w.quantile(0.25),
        "persist": ddf[ddf.k == 3],  # persisted, then waited for
    }


def same(a, b):
    if isinstance(a, (pd.DataFrame, pd.Series)):
        a = a.sort_index()
        b = b.sort_index()
        return np.allclose(np.asarray(a, dtype=float), np.asarray(b, dtype=float), equal_nan=True)
    return np.isclose(float(a), float(b))


def run_velmor(c, name, coll):
    if name == "persist":
        persisted = c.persist(coll)
        velmor.wait([f for f in dict(persisted.__dask_graph__()).values() if isinstance(f, velmor.Future)])
        return None
    return c.compute(coll, sync=True)


def run_dask(name, coll, threads):
    if name == "persist":
        coll.persist(scheduler="threads", num_workers=threads)
        return None
    return coll.compute(scheduler="threads", num_workers=threads)


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=7)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--cores", default=None, help="cores to pin to, comma-separated (default: the first two)")
    ap.add_argument("--rows", default=None, help="only these workloads, comma-separated")
    ap.add_argument("--quick", action="store_true", help="a tenth of the data, 2 repeats")
    args = ap.parse_args()
    allowed = sorted(os.sched_getaffinity(0))
    cores = [int(x) for x in args.cores.split(",")] if args.cores else allowed[:2]
    os.sched_setaffinity(0, cores)  # before any thread starts: every thread inherits it
    reps = 2 if args.quick else args.reps
    dask.config.set({"dataframe.shuffle.method": "tasks"})
    with tempfile.TemporaryDirectory() as tmp:
        loads = workloads(tmp, args.quick)
        if args.rows:
            keep = args.rows.split(",")
            loads = {k: v for k, v in loads.items() if k in keep}
        s = velmor.Scheduler()
        w = velmor.Worker(s, nthreads=args.threads)
        c = velmor.Client(s)
        try:
            print(f"one in-process worker of {args.threads} threads and Dask threaded ({args.threads}) on cores "
                  f"{','.join(map(str, cores))}; medians of {reps}; ratio = velmor / dask", flush=True)
            ratios = []
            for name, coll in loads.items():
                expected = run_dask(name, coll, args.threads)  # warm both, and the answer to check
                got = run_velmor(c, name, coll)
                if expected is not None and not same(got, expected):
                    raise SystemExit(f"{name}: velmor's result differs from Dask's")
                tv, td = [], []
                for _ in range(reps):
                    tv.append(timed(lambda: run_velmor(c, name, coll))[0])
                    td.append(timed(lambda: run_dask(name, coll, args.threads))[0])
                v, d = statistics.median(tv), statistics.median(td)
                ratios.append(v / d)
                print(f"  {name:<15} velmor {1e3 * v:9.2f} ms  dask {1e3 * d:9.2f} ms  x{v / d:.2f}", flush=True)
            print(f"  geometric mean x{statistics.geometric_mean(ratios):.2f}, worst x{max(ratios):.2f}", flush=True)
        finally:
            c.close()
            w.close()
            s.close()


if __name__ == "__main__":
    sys.exit(main())
