"""Time velmor.dask_order against dask.order.order on the same graphs.

Each graph is built once as a Dask graph dict (key -> task tuple) and once as the id
arrays that velmor.dask_order takes. Reported per shape and size: Dask's time, velmor's
time for the call alone, the Python-side encoding of the dict into arrays, and the
speed-up of the call.

    PYTHONPATH=python /usr/bin/python3 bench/order_vs_dask.py [--sizes 100000] [--shapes uniform_3 ...]

Shapes with short, local edges (chain, map_reduce, stencil, random_dag) and shapes whose
edges reach back anywhere in the graph (uniform_3, uniform_10, roots_1pct, roots_50pct,
wide_fan_in, many_small, final_reduction).
"""
import argparse
import array
import random
import time

import dask.order

import velmor


def task(*args):
    return None


class Shape:
    def __init__(self):
        self.keys = []
        self.deps = []

    def add(self, key, deps):
        self.keys.append(key)
        self.deps.append(deps)
        return len(self.keys) - 1

    def dask_graph(self):
        keys = self.keys
        return {k: (task, *[keys[d] for d in ds]) for k, ds in zip(keys, self.deps)}


def chain(n):
    s = Shape()
    s.add(("chain", 0), [])
    for i in range(1, n):
        s.add(("chain", i), [i - 1])
    return s


def map_reduce(n):
    s = Shape()
    width = int(n / 2.2857)
    for i in range(width):
        s.add(("load", i), [])
    level = [s.add(("map", i), [i]) for i in range(width)]
    depth = 0
    while len(level) > 1:
        level = [s.add(("reduce", depth, i // 8), level[i:i + 8]) for i in range(0, len(level), 8)]
        depth += 1
    return s


def stencil(n):
    side = 10
    cells = side * side
    s = Shape()
    for t in range(n // cells):
        for x in range(side):
            for y in range(side):
                deps = []
                if t > 0:
                    base = (t - 1) * cells
                    deps.append(base + x * side + y)
                    if x > 0:
                        deps.append(base + (x - 1) * side + y)
                    if x + 1 < side:
                        deps.append(base + (x + 1) * side + y)
                    if y > 0:
                        deps.append(base + x * side + y - 1)
                    if y + 1 < side:
                        deps.append(base + x * side + y + 1)
                s.add(("stencil", t, x, y), deps)
    return s


def random_dag(n):
    rng = random.Random(42)
    s = Shape()
    s.add(("rand", 0), [])
    for i in range(1, n):
        lo = max(0, i - 1000)
        s.add(("rand", i), sorted({i - 1, rng.randrange(lo, i), rng.randrange(lo, i)}))
    return s


# Long-range shapes: task i is a root with probability root_share, otherwise it reads 1 to
# max_inputs tasks drawn uniformly from all earlier ones (a repeated draw folds).
def add_uniform(s, rng, n, max_inputs, root_share, base=0):
    for i in range(n):
        deps = []
        if i > 0 and rng.random() >= root_share:
            deps = sorted({base + rng.randrange(i) for _ in range(rng.randint(1, max_inputs))})
        s.add(("t", base + i), deps)


def uniform(max_inputs, root_share):
    def make(n):
        s = Shape()
        add_uniform(s, random.Random(42), n, max_inputs, root_share)
        return s
    return make


def wide_fan_in(n):
    """The 1-3 input shape, except that every 10,000th task reads 10,000 earlier tasks."""
    rng = random.Random(42)
    s = Shape()
    for i in range(n):
        if i % 10_000 == 9_999:
            deps = sorted({rng.randrange(i) for _ in range(10_000)})
        elif i > 0 and rng.random() >= 0.25:
            deps = sorted({rng.randrange(i) for _ in range(rng.randint(1, 3))})
        else:
            deps = []
        s.add(("t", i), deps)
    return s


def many_small(n):
    """Independent graphs of 5 to 44 tasks of the 1-3 input shape, in one submission."""
    rng = random.Random(42)
    s = Shape()
    i = 0
    while i < n:
        size = min(n - i, rng.randint(5, 44))
        add_uniform(s, rng, size, 3, 0.25, base=i)
        i += size
    return s


def final_reduction(n):
    """The 1-3 input shape whose leaves all feed one final reduction."""
    s = uniform(3, 0.25)(n - 1)
    read = set()
    for deps in s.deps:
        read.update(deps)
    s.add(("total",), [i for i in range(n - 1) if i not in read])
    return s


SHAPES = {
    "chain": chain,
    "map_reduce": map_reduce,
    "stencil": stencil,
    "random_dag": random_dag,
    "uniform_3": uniform(3, 0.25),
    "uniform_10": uniform(10, 0.25),
    "roots_1pct": uniform(3, 0.01),
    "roots_50pct": uniform(3, 0.50),
    "wide_fan_in": wide_fan_in,
    "many_small": many_small,
    "final_reduction": final_reduction,
}


def encode(dsk):
    """The Python side's resolution of a Dask graph into id arrays."""
    keys = list(dsk)
    ids = {k: i for i, k in enumerate(keys)}
    deps = dask.core.get_dependencies
    ends, targets = array.array("I"), array.array("I")
    for k in keys:
        targets.extend(ids[d] for d in deps(dsk, k))
        ends.append(len(targets))
    return [str(k) for k in keys], ends, targets


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[100_000])
    ap.add_argument("--shapes", nargs="+", default=list(SHAPES), choices=list(SHAPES))
    args = ap.parse_args()
    shapes = SHAPES
    print(f"{'shape':<16}{'nodes':>10}{'dask s':>10}{'velmor s':>10}{'encode s':>10}{'speed-up':>10}")
    for n in args.sizes:
        for name in args.shapes:
            shape = shapes[name](n)
            dsk = shape.dask_graph()
            keys = [str(k) for k in shape.keys]
            ends, targets = array.array("I"), array.array("I")
            for ds in shape.deps:
                targets.extend(ds)
                ends.append(len(targets))
            is_task = [True] * len(keys)
            _, t_encode = timed(lambda: encode(dsk))
            prio, t_velmor = timed(lambda: velmor.dask_order(keys, ends, targets, is_task, []))
            _, t_dask = timed(lambda: dask.order.order(dsk))
            assert len(prio) == len(keys)
            print(f"{name:<16}{len(keys):>10}{t_dask:>10.3f}{t_velmor:>10.3f}{t_encode:>10.3f}"
                  f"{t_dask / t_velmor:>9.1f}x", flush=True)
            del dsk, shape


if __name__ == "__main__":
    main()
