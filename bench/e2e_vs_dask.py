"""End-to-end throughput of the client beside Dask's threaded scheduler and a thread pool.

    PYTHONPATH=python /usr/bin/python3 bench/e2e_vs_dask.py [--small]

(a) 20,000 `inc` through client.map + gather on an in-process cluster of 8 threads, beside
    Dask threaded (8 workers) and ThreadPoolExecutor(8);
(b) (x + x.T).mean(0).sum() over a 4000x4000 array in 125x125 chunks, beside Dask threaded;
(c) (a) over TCP with 2 worker processes of 4 threads each;
and the submit(...).result() round trip, in-process and over TCP.
One run each; these machines are shared, so only the ratios compare.
"""
import argparse
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import dask
import dask.array as da
import dask.threaded

import velmor


def inc(x):
    return x + 1


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def report(name, n, seconds, baseline=None):
    rate = n / seconds
    line = f"{name:<44} {rate:>12,.0f} tasks/s {1e6 * seconds / n:>9.1f} us/task"
    if baseline is not None:
        line += f"   x{baseline / seconds:.2f} vs baseline"
    print(line, flush=True)


def map_gather(client, n):
    futures = client.map(inc, range(n))
    out = client.gather(futures)
    assert out[-1] == n
    return out


def round_trip(client, reps):
    client.submit(inc, 0).result()
    t0 = time.perf_counter()
    for i in range(reps):
        client.submit(inc, i).result()
    return (time.perf_counter() - t0) / reps


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true", help="a quick run on smaller inputs")
    args = ap.parse_args()
    n = 2000 if args.small else 20000
    side, chunk = (1000, 125) if args.small else (4000, 125)

    # (a) baselines
    dsk = {("inc", i): (inc, i) for i in range(n)}
    keys = list(dsk)
    t_dask, _ = timed(lambda: dask.threaded.get(dsk, keys, num_workers=8))
    with ThreadPoolExecutor(8) as pool:
        t_pool, _ = timed(lambda: list(pool.map(inc, range(n))))
    report("(a) Dask threaded, 8 workers", n, t_dask)
    report("(a) ThreadPoolExecutor(8)", n, t_pool)

    with velmor.Scheduler() as s, velmor.Worker(s, nthreads=8):
        with velmor.Client(s) as c:
            map_gather(c, 100)
            t_v, _ = timed(lambda: map_gather(c, n))
            report("(a) velmor in-process, 8 threads", n, t_v, t_dask)
            print(f"    vs ThreadPoolExecutor: x{t_pool / t_v:.2f}")

            x = da.random.random((side, side), chunks=(chunk, chunk))
            expr = (x + x.T).mean(0).sum()
            nchunks = (side // chunk) ** 2
            t_dask_b, expected = timed(lambda: expr.compute(scheduler="threads", num_workers=8))
            t_v_b, got = timed(lambda: c.compute(expr, sync=True))
            assert abs(float(got) - float(expected)) < 1e-6 * abs(float(expected))
            print(f"(b) {side}x{side} in {chunk}x{chunk} chunks ({nchunks} chunks): Dask threaded "
                  f"{t_dask_b:.3f}s, velmor {t_v_b:.3f}s, x{t_dask_b / t_v_b:.2f}", flush=True)

            rt = round_trip(c, 200)
            print(f"submit(...).result() round trip in-process: {rt * 1e6:.0f} us", flush=True)

    # (c) over TCP, two worker processes of 4 threads
    with velmor.Scheduler("127.0.0.1:0") as s:
        env = dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(__file__), "..", "python"))
        code = ("import velmor, sys\n"
                "w = velmor.Worker(sys.argv[1], nthreads=4)\n"
                "sys.stdin.read()\n"
                "w.close()\n")
        workers = [subprocess.Popen([sys.executable, "-c", code, s.address], env=env, stdin=subprocess.PIPE)
                   for _ in range(2)]
        try:
            s.wait_for_workers(2, timeout=30)
            with velmor.Client(s.address) as c:
                map_gather(c, 100)
                t_tcp, _ = timed(lambda: map_gather(c, n))
                report("(c) velmor TCP, 2 processes x 4 threads", n, t_tcp, t_dask)
                rt = round_trip(c, 200)
                print(f"submit(...).result() round trip over TCP: {rt * 1e6:.0f} us", flush=True)
        finally:
            for w in workers:
                w.stdin.close()
            for w in workers:
                w.wait(timeout=30)


if __name__ == "__main__":
    main()
