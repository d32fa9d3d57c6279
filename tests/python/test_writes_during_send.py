"""A task that writes into a value while a worker process sends it over TCP (to the client that
gathers it, to a peer worker that fetches it) costs no worker: at worst the value arrives torn,
as on Dask."""
import json
import os
import subprocess
import sys

import pytest

pytest.importorskip("numpy")

PYTHONPATH = os.path.join(os.path.dirname(__file__), "..", "..", "python")

# Run as a script: the task functions live in its __main__.
SCRIPT = r'''
import json, os, subprocess, sys, time
import numpy as np
import velmor

WORKER = ("import sys, velmor\n"
          "w = velmor.Worker(sys.argv[1], nthreads=2)\n"
          "print(w.address, flush=True)\n"
          "w.wait_closed()\n")


def make(n, writable):
    a = np.random.default_rng(0).random(n)  # does not compress: it is sent as it lies
    a.flags.writeable = writable
    return a


def scribble(a, flags):
    """Adds 1.0 to its input, in place, until told to stop (a read-only input is left alone)."""
    open(os.path.join(flags, "started"), "w").close()
    passes = 0
    while not os.path.exists(os.path.join(flags, "stop")):
        if a.flags.writeable:
            a += 1.0
        passes += 1
    return passes


def describe(a, i):
    return [list(a.shape), str(a.dtype)]


def wait_for(path):
    deadline = time.monotonic() + 60
    while not os.path.exists(path):
        assert time.monotonic() < deadline, path
        time.sleep(0.01)  # polls for the file the task writes once it runs


if __name__ == "__main__":
    flags = sys.argv[1]
    s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
    procs = [subprocess.Popen([sys.executable, "-c", WORKER, s.address], stdout=subprocess.PIPE, text=True)
             for _ in range(2)]
    out = {}
    try:
        home, peer = [p.stdout.readline().strip() for p in procs]
        s.wait_for_workers(2, timeout=60)
        with velmor.Client(s.address) as c:
            for writable in (True, False):
                tag = "writable" if writable else "read-only"
                for name in ("started", "stop"):
                    if os.path.exists(os.path.join(flags, name)):
                        os.remove(os.path.join(flags, name))
                a = c.submit(make, 8 << 20, writable, workers=[home])  # 64 MiB
                busy = c.submit(scribble, a, flags, workers=[home])
                wait_for(os.path.join(flags, "started"))
                got = [c.gather([a], timeout=120)[0] for _ in range(3)]
                fetched = c.submit(describe, a, tag, workers=[peer]).result(timeout=120)
                open(os.path.join(flags, "stop"), "w").close()
                out[tag] = {
                    "gathered": [[list(g.shape), str(g.dtype), bool(g.flags.writeable)] for g in got],
                    "fetched": fetched,
                    "passes": busy.result(timeout=120),
                }
                del a, busy
        out["workers"] = s.n_workers
        out["alive"] = [p.poll() is None for p in procs]
    finally:
        for p in procs:
            p.kill()
            p.wait()
        s.close()
    print(json.dumps(out), flush=True)
'''


def test_writes_into_a_value_being_sent_cost_no_worker(tmp_path):
    script = tmp_path / "scribble.py"
    script.write_text(SCRIPT)
    env = dict(os.environ, PYTHONPATH=PYTHONPATH)
    r = subprocess.run([sys.executable, str(script), str(tmp_path)], env=env, capture_output=True, text=True,
                       timeout=600)
    assert r.returncode == 0, r.stderr[-4000:]
    out = json.loads(r.stdout.strip().splitlines()[-1])
    shape = [[8 << 20], "float64"]
    for tag in ("writable", "read-only"):
        assert out[tag]["gathered"] == [shape + [True]] * 3, out
        assert out[tag]["fetched"] == shape, out
        assert out[tag]["passes"] > 0, out
    assert out["workers"] == 2 and out["alive"] == [True, True], out
    for text in ("checksum mismatch", "decompress failed"):
        assert text not in r.stderr, r.stderr[-4000:]
