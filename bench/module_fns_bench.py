"""Per-call cost of the diagnostics module functions, each beside a baseline from the same run.

record_span is measured beside time.perf_counter_ns() (target: within 3x), with recording on
and off; get_metrics in microseconds per call.

Run: PYTHONPATH=python /usr/bin/python3 bench/module_fns_bench.py
"""
import statistics
import time

import velmor

N = 200_000
REPEATS = 7


def per_call_ns(fn, n=N):
    """Median over REPEATS runs of the time per call of fn(n) running n calls."""
    runs = []
    for _ in range(REPEATS):
        t0 = time.perf_counter_ns()
        fn(n)
        runs.append((time.perf_counter_ns() - t0) / n)
    return statistics.median(runs)


def loop_empty(n):
    for _ in range(n):
        pass


def loop_perf_counter(n):
    clock = time.perf_counter_ns
    for _ in range(n):
        clock()


def loop_record_span(n):
    record = velmor.record_span
    for i in range(n):
        record("client.gather", i, i + 100)


def loop_record_span_own_name(n):
    record = velmor.record_span
    for i in range(n):
        record("bench.own_name", i, i + 100)


def loop_record_span_keywords(n):
    record = velmor.record_span
    for i in range(n):
        record("client.gather", i, i + 100, trace_id=1, parent_span_id=2, count=3, keys=["k"])


def loop_get_metrics(n):
    get = velmor.get_metrics
    for _ in range(n):
        get()


def main():
    empty = per_call_ns(loop_empty)
    clock = per_call_ns(loop_perf_counter) - empty
    print(f"loop overhead                         {empty:8.1f} ns/iter (subtracted below)")
    print(f"time.perf_counter_ns()  [baseline]    {clock:8.1f} ns/call")

    velmor.disable_tracing()
    off = per_call_ns(loop_record_span) - empty
    print(f"record_span, recording off            {off:8.1f} ns/call  ({off / clock:.2f}x baseline)")

    # A buffer larger than any run so no eviction hides the cost of growth; drained between runs.
    velmor.enable_tracing(N)
    results = {}
    for label, fn in [
        ("record_span, recording on", loop_record_span),
        ("record_span, own name", loop_record_span_own_name),
        ("record_span, all keywords", loop_record_span_keywords),
    ]:
        runs = []
        for _ in range(REPEATS):
            velmor.get_spans()
            t0 = time.perf_counter_ns()
            fn(N)
            runs.append((time.perf_counter_ns() - t0) / N - empty)
        results[label] = statistics.median(runs)
    velmor.disable_tracing()
    velmor.get_spans()
    for label, ns in results.items():
        print(f"{label:<37} {ns:8.1f} ns/call  ({ns / clock:.2f}x baseline, target <= 3x)")

    metrics_us = per_call_ns(loop_get_metrics, 20_000) / 1000
    print(f"get_metrics()                         {metrics_us:8.2f} us/call (64 values in 3 dicts)")


if __name__ == "__main__":
    main()
