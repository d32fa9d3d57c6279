"""Start-to-close of a one-worker cluster and the per-call cost of the hosts' cheap reads, each
beside a baseline from the same run.

- start-to-close, in-process (target under 10 ms) and over TCP on loopback without a dashboard
  (target under 30 ms): Scheduler, one Worker, wait_for_workers(1), close;
- Scheduler.n_workers beside a plain Python attribute read (target within 2x), record_span beside
  time.perf_counter_ns() (target within 3x), in ns per call;
- get_metrics() in microseconds per call.

Run: PYTHONPATH=python /usr/bin/python3 bench/hosts_bench.py
"""
import statistics
import time

import velmor

REPEATS = 7
N = 200_000


def median_ms(fn, n=20):
    runs = []
    for _ in range(n):
        t0 = time.perf_counter_ns()
        fn()
        runs.append((time.perf_counter_ns() - t0) / 1e6)
    return statistics.median(runs)


def cluster_inprocess():
    s = velmor.Scheduler()
    velmor.Worker(s)
    s.wait_for_workers(1, timeout=5)
    s.close()


def cluster_tcp():
    s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
    w = velmor.Worker(s.address)
    s.wait_for_workers(1, timeout=5)
    w.close()
    s.close()


def per_call_ns(fn, n=N):
    runs = []
    for _ in range(REPEATS):
        t0 = time.perf_counter_ns()
        fn(n)
        runs.append((time.perf_counter_ns() - t0) / n)
    return statistics.median(runs)


class Plain:
    def __init__(self):
        self.n_workers = 1


def main():
    cluster_inprocess()  # warm the imports and the process-wide pools
    inproc = median_ms(cluster_inprocess)
    tcp = median_ms(cluster_tcp)
    print(f"start-to-close in-process: {inproc:.2f} ms (target < 10 ms)")
    print(f"start-to-close TCP:        {tcp:.2f} ms (target < 30 ms)")

    s = velmor.Scheduler()
    plain = Plain()

    x = 5

    def read_int_real(n):  # a property of a built-in type: the interpreter's floor for one
        o = x
        for _ in range(n):
            o.real

    def read_attr(n):
        o = plain
        for _ in range(n):
            o.n_workers

    def read_n_workers(n):
        o = s
        for _ in range(n):
            o.n_workers

    def loop_empty(n):
        for _ in range(n):
            pass

    def perf_counter(n):
        clock = time.perf_counter_ns
        for _ in range(n):
            clock()

    def record_span(n):
        rec = velmor.record_span
        for i in range(n):
            rec("bench.span", i, i + 1)

    # Loop overhead stays in every figure: subtracting a separately measured empty loop leaves
    # noise larger than an attribute read.
    empty = per_call_ns(loop_empty)
    attr = per_call_ns(read_attr)
    real = per_call_ns(read_int_real)
    nw = per_call_ns(read_n_workers)
    clock = per_call_ns(perf_counter)
    velmor.enable_tracing(1000)
    span_on = per_call_ns(record_span)
    velmor.disable_tracing()
    span_off = per_call_ns(record_span)
    print(f"empty loop:          {empty:.1f} ns/iteration (included below)")
    print(f"Scheduler.n_workers: {nw:.1f} ns/call, plain attribute {attr:.1f} ns ({nw / attr:.2f}x, target < 2x); "
          f"int.real {real:.1f} ns ({nw / real:.2f}x)")
    print(f"record_span (on):    {span_on:.1f} ns/call, perf_counter_ns {clock:.1f} ns "
          f"({span_on / clock:.2f}x, target < 3x)")
    print(f"record_span (off):   {span_off:.1f} ns/call ({span_off / clock:.2f}x)")
    m = per_call_ns(lambda n: [velmor.get_metrics() for _ in range(n)], 20_000) / 1000
    print(f"get_metrics():       {m:.2f} us/call")
    s.close()


if __name__ == "__main__":
    main()
