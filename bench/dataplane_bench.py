"""The data plane beside baselines measured in the same run, interleaved, as ratios.

- Transfers: an array made on worker A and consumed on worker B (random and smooth float64,
  int64, random uint8 bytes, and with --kinds random-ro a read-only random float64; 64 MiB,
  512 MiB and 1 GiB), each worker a process of
  its own, over TCP, Unix and TLS loopback, against a raw socket loop (a bare TLS loop for
  TLS) moving the same bytes between two processes: the receiver reads into a buffer it
  reuses (the wire alone) and into a fresh one per transfer (as a receiver of values must).
  Target: at least 0.5 of the reused-buffer loop (stretch 0.8), TLS at least 0.5 of bare TLS.
- Client gather: a 1 GiB random float64 value, writable and read-only, from a worker process to a
  client over TCP
  (results pass through the scheduler: a process of its own, and in the client's process),
  against the raw socket loop moving the same bytes into a fresh buffer; and the client's and
  the worker's peak resident memory during the gather (VmHWM, reset before it) against the
  value's size. Target: at least 0.7 of the raw
  loop, each peak at most 1.3x the value. Beside it, a 2M-row float Series with a default, an
  integer and a date index against a numpy array of the same bytes. Target (date index): at
  most 2x the array's time.
- In-process siblings: two workers of one process, against numpy's copy of the same bytes
  into a reused buffer (memcpy). Target: at least 0.5.
- Unregistered peers: bench/unregistered_rss.py, run here: the scheduler's added resident
  memory under 100 TCP and 40 WebSocket connections each declaring a 4 GiB frame. Target: at
  most 64 MiB.
- Spill (write with sync, cold read) and small messages (round trip, messages per second):
  the C++ benchmarks in bench/spill_bench.cpp and bench/tcp_bench.cpp, run here with their
  baselines and printed as ratios, when build/velmor_bench exists (make build JOBS=4).

Run: PYTHONPATH=python /usr/bin/python3 bench/dataplane_bench.py [--quick] [--sizes 64,512,1024]
    [--transports tcp,unix,tls] [--kinds random,smooth,int64,bytes] [--reps N] [--transfers-only]
    [--gather-only]
(--quick: 64 MiB only, two repetitions, no larger case.)
"""
import argparse
import json
import os
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

# The scheduler's console summaries would bury the figures.
os.environ.setdefault("VELMOR_SUMMARY", "0")

import velmor  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MIB = 1 << 20

def parse_args():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="64 MiB only, two repetitions")
    ap.add_argument("--sizes", default=None, help="transfer sizes in MiB, comma-separated (default 64,512,1024)")
    ap.add_argument("--transports", default="tcp,unix,tls", help="comma-separated")
    ap.add_argument("--kinds", default="random,smooth,int64,bytes", help="value kinds, comma-separated")
    ap.add_argument("--reps", type=int, default=None, help="interleaved repetitions (default 3, 2 with --quick)")
    ap.add_argument("--transfers-only", action="store_true", help="leave out everything but the transfers")
    ap.add_argument("--gather-only", action="store_true", help="the client gather rows alone")
    a = ap.parse_args()
    a.reps = a.reps or (2 if a.quick else 3)
    a.sizes = [int(x) * MIB for x in (a.sizes or ("64" if a.quick else "64,512,1024")).split(",")]
    return a


ARGS = parse_args() if __name__ == "__main__" else None
REPS = ARGS.reps if ARGS else 3

WORKER = """
import sys, velmor
kw = {}
if len(sys.argv) > 2:
    kw = dict(tls_cert=sys.argv[2], tls_key=sys.argv[3], tls_ca_file=sys.argv[2])
w = velmor.Worker(sys.argv[1], nthreads=2, **kw)
print(w.address, flush=True)
sys.stdin.read()
w.close()
"""


def env():
    e = dict(os.environ)
    # The processes started here load the module this one loaded.
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(velmor.__file__)))
    e["PYTHONPATH"] = os.pathsep.join([package_root, HERE, e.get("PYTHONPATH", "")])
    e.setdefault("VELMOR_CLOUD_METADATA_ENDPOINT", "127.0.0.1:9")
    return e


def make(n, kind, seed):
    rng = np.random.default_rng(seed)
    if kind == "random":
        return rng.random(n // 8)
    if kind == "random-ro":  # nothing can write it while it is sent
        a = rng.random(n // 8)
        a.flags.writeable = False
        return a
    if kind == "smooth":
        return np.sin(np.arange(n // 8) * 0.001 + seed) * 5 + 280
    if kind == "int64":
        return np.arange(n // 8, dtype=np.int64) * 3 + seed
    return np.frombuffer(rng.bytes(n), dtype=np.uint8)


def consume(x):
    return x.nbytes


# --- raw baselines -------------------------------------------------------------------

SINK = """
import socket, ssl, sys
kind, where, n, fresh = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"
if kind == "unix":
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(where)
else:
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
srv.listen(1)
print(where if kind == "unix" else srv.getsockname()[1], flush=True)
conn, _ = srv.accept()
if kind == "tls":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[5], sys.argv[6])
    conn = ctx.wrap_socket(conn, server_side=True)
elif kind == "tcp":
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
buf = bytearray(n)
while True:
    if fresh:
        buf = bytearray(n)
    view, got = memoryview(buf), 0
    while got < n:
        r = conn.recv_into(view[got:])
        if r == 0:
            sys.exit(0)
        got += r
    conn.sendall(b"k")
"""


class RawLoop:
    """A sink process and a connection to it; send() times one transfer of the bytes."""

    def __init__(self, kind, n, fresh, tls=None):
        args = [sys.executable, "-c", SINK, kind, tempfile.mktemp(suffix=".sock") if kind == "unix" else "-",
                str(n), "1" if fresh else "0"]
        if kind == "tls":
            args += [tls["cert"], tls["key"]]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True, env=env())
        where = self.proc.stdout.readline().strip()
        if kind == "unix":
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.connect(where)
        else:
            self.sock = socket.create_connection(("127.0.0.1", int(where)))
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if kind == "tls":
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.load_verify_locations(tls["cert"])
            self.sock = ctx.wrap_socket(self.sock, server_hostname="localhost")

    def send(self, data):
        t0 = time.perf_counter()
        self.sock.sendall(data)
        self.sock.recv(1)
        return time.perf_counter() - t0

    def close(self):
        self.sock.close()
        self.proc.wait(timeout=30)


# --- clusters ------------------------------------------------------------------------


def tls_material():
    d = tempfile.mkdtemp()
    cert, key = velmor.generate_tls_material(["127.0.0.1", "localhost"])
    paths = {}
    for name, text in (("cert", cert), ("key", key)):
        paths[name] = os.path.join(d, name + ".pem")
        with open(paths[name], "w") as f:
            f.write(text)
    return paths


class Cluster:
    def __init__(self, transport, tls):
        kw, wargs = {}, []
        if transport == "tcp":
            addr = "127.0.0.1:0"
        elif transport == "unix":
            addr = "unix://" + tempfile.mktemp(suffix=".sock")
        else:
            addr = "tls://127.0.0.1:0"
            kw = dict(tls_cert=tls["cert"], tls_key=tls["key"], tls_ca_file=tls["cert"])
            wargs = [tls["cert"], tls["key"]]
        self.s = velmor.Scheduler(addr, dashboard=False, **kw)
        self.workers = [subprocess.Popen([sys.executable, "-c", WORKER, self.s.address] + wargs, env=env(),
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                        for _ in range(2)]
        self.addrs = [w.stdout.readline().strip() for w in self.workers]
        self.s.wait_for_workers(2, timeout=60)
        ckw = dict(tls_ca_file=tls["cert"], tls_cert=tls["cert"], tls_key=tls["key"]) if transport == "tls" else {}
        self.c = velmor.Client(self.s.address, **ckw)
        self.seq = 0

    def transfer(self, n, kind):
        self.seq += 1
        x = self.c.submit(make, n, kind, self.seq, workers=[self.addrs[0]], key=f"make-{self.seq}")
        velmor.wait([x])
        t0 = time.perf_counter()
        y = self.c.submit(consume, x, workers=[self.addrs[1]], key=f"consume-{self.seq}")
        got = y.result(timeout=600)
        t = time.perf_counter() - t0
        assert got == n, got
        del x, y
        return t

    def close(self):
        self.c.close()
        for w in self.workers:
            w.stdin.close()
        for w in self.workers:
            w.wait(timeout=60)
        self.s.close()


def report(label, ours, base, target):
    ratio = statistics.median(base) / statistics.median(ours)
    print(f"  {label:<34} {statistics.median(ours) * 1e3:9.1f} ms  baseline {statistics.median(base) * 1e3:8.1f} ms"
          f"  ratio {ratio:5.2f}  (target >= {target})", flush=True)
    return ratio


def transfers(tls):
    print("Transfers A -> B (median ms; ratio = baseline time / ours)", flush=True)
    cases = [(kind, n) for n in ARGS.sizes for kind in ARGS.kinds.split(",")]
    for transport in ARGS.transports.split(","):
        cluster = Cluster(transport, tls)
        try:
            cluster.transfer(MIB, "random")  # warm the pools and the connection
            for kind, n in cases:
                data = make(n, kind, 0).tobytes()
                loops = {fresh: RawLoop(transport, n, fresh, tls) for fresh in (False, True)}
                for loop in loops.values():
                    loop.send(data)  # the connection's first transfer warms it up
                cluster.transfer(n, kind)
                ours, reused, fresh_t = [], [], []
                for _ in range(REPS):
                    reused.append(loops[False].send(data))
                    ours.append(cluster.transfer(n, kind))
                    fresh_t.append(loops[True].send(data))
                for loop in loops.values():
                    loop.close()
                label = f"{transport} {kind} {n // MIB} MiB"
                report(label + " vs reused", ours, reused, 0.5)
                report(label + " vs fresh", ours, fresh_t, 0.5)
                del data
        finally:
            cluster.close()


def reset_peak(pid):
    # Writing 5 to clear_refs resets the peak resident size the kernel reports as VmHWM.
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def peak_rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


SCHEDULER = """
import sys, velmor
s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
print(s.address, flush=True)
sys.stdin.read()
s.close()
"""


def wait_forgotten(c, timeout=120):
    """Until the scheduler has forgotten every key (the worker is then told to let go)."""
    end = time.monotonic() + timeout
    while c.get_scheduler_state()["tasks"]:
        if time.monotonic() > end:
            raise TimeoutError("the scheduler still holds tasks")
        time.sleep(0.05)


def series(n, index):
    import pandas as pd
    values = np.random.default_rng(0).random(n)
    if index == "default":
        return pd.Series(values)
    if index == "int":
        return pd.Series(values, index=np.arange(n) * 2)
    if index == "date":
        return pd.Series(values, index=pd.date_range("2001-01-01", periods=n, freq="s"))
    return np.random.default_rng(0).random(2 * n)  # the same 32 MB as an array


def client_gather():
    n = max(ARGS.sizes) if ARGS.quick else 1024 * MIB
    print(f"Client gather of {n // MIB} MiB from a worker process over TCP "
          "(ratio = raw socket time / ours; peak = VmHWM during the gather / value size)", flush=True)
    procs = []

    def start(code, *args):
        p = subprocess.Popen([sys.executable, "-c", code, *args], env=env(), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        procs.append(p)
        return p, p.stdout.readline().strip()

    # Two layouts: the scheduler a process of its own, and the scheduler in the client's process
    # (the usual script), whose client, though given the TCP address, is reached in-process: the
    # value must land in that process once, not as the scheduler's copy and then the client's.
    sched_proc, sched_addr = start(SCHEDULER)
    w_apart, _ = start(WORKER, sched_addr)
    local = velmor.Scheduler("127.0.0.1:0", dashboard=False)
    w_local, _ = start(WORKER, local.address)
    local.wait_for_workers(1, timeout=60)
    clients = {"scheduler apart": (velmor.Client(sched_addr), w_apart),
               "scheduler in the client": (velmor.Client(local.address), w_local)}
    # A writable array goes in the checksum-free form, a read-only one in the raw frame.
    layouts = {f"{where}, {kind}": (cl, w, kind) for where, (cl, w) in clients.items()
               for kind in ("random", "random-ro")}
    loop = RawLoop("tcp", n, True)
    try:
        base = []
        ours = {k: [] for k in layouts}
        peaks = {k: ([], []) for k in layouts}
        for i in range(REPS + 1):
            data = make(n, "random", i).tobytes()
            base.append(loop.send(data))
            del data
            for label, (cl, w, kind) in layouts.items():
                x = cl.submit(make, n, kind, i, key=f"gather-{kind}-{i}")
                velmor.wait([x])
                reset_peak(os.getpid())
                reset_peak(w.pid)
                t0 = time.perf_counter()
                v = x.result(timeout=600)
                ours[label].append(time.perf_counter() - t0)
                peaks[label][0].append(peak_rss(os.getpid()) / n)
                peaks[label][1].append(peak_rss(w.pid) / n)
                assert v.nbytes == n and v.flags.writeable
                del v, x
                wait_forgotten(cl)
        for label in layouts:
            report(f"{label}: gather vs raw fresh", ours[label][1:], base[1:], 0.7)
            print(f"  {label}: peak RSS / value: client process {max(peaks[label][0][1:]):.2f}, worker "
                  f"{max(peaks[label][1][1:]):.2f} (target <= 1.3)", flush=True)
        try:
            import pandas  # noqa: F401
        except ImportError:
            return
        c = clients["scheduler apart"][0]
        rows = 2_000_000
        times = {k: [] for k in ("array", "default", "int", "date")}
        for i in range(REPS + 2):
            for k in times:
                x = c.submit(series, rows, k, key=f"series-{k}-{i}")
                velmor.wait([x])
                t0 = time.perf_counter()
                x.result(timeout=600)
                times[k].append(time.perf_counter() - t0)
                del x
        arr = statistics.median(times["array"][1:])
        for k in ("default", "int", "date"):
            t = statistics.median(times[k][1:])
            print(f"  2M-row Series, {k} index {t * 1e3:8.1f} ms  array of its bytes {arr * 1e3:8.1f} ms  "
                  f"{t / arr:5.2f}x (target for the date index <= 2)", flush=True)
    finally:
        loop.close()
        for cl, _ in clients.values():
            cl.close()
        for p in reversed(procs):
            p.stdin.close()
            p.wait(timeout=60)
        local.close()


def in_process_gather():
    """Already-computed values handed to an in-process client: the task's own objects."""
    try:
        import pandas  # noqa: F401
    except ImportError:
        return
    print("In-process gather of computed values (median ms)", flush=True)
    with velmor.Scheduler() as s:
        w = velmor.Worker(s, nthreads=2)
        s.wait_for_workers(1, timeout=30)
        with velmor.Client(s) as c:
            times = {k: [] for k in ("array", "date")}
            for i in range(REPS + 2):
                for k in times:
                    x = c.submit(series, 2_000_000 if k == "date" else 6_500_000, k, key=f"ip-{k}-{i}")
                    velmor.wait([x])
                    t0 = time.perf_counter()
                    x.result(timeout=120)
                    times[k].append(time.perf_counter() - t0)
                    del x
            print(f"  100 MB array {statistics.median(times['array'][1:]) * 1e3:7.2f} ms, 2M-row date-indexed Series "
                  f"{statistics.median(times['date'][1:]) * 1e3:7.2f} ms (target: neither pickled, both near 0)",
                  flush=True)
        w.close()


def in_process():
    print("In-process siblings (ratio = memcpy time / ours)", flush=True)
    with velmor.Scheduler() as s:
        w1, w2 = velmor.Worker(s, nthreads=2), velmor.Worker(s, nthreads=2)
        s.wait_for_workers(2, timeout=30)
        with velmor.Client(s) as c:
            for kind in ("random", "smooth", "bytes"):
                n = 64 * MIB
                src = make(n, kind, 0)
                dst = np.empty_like(src)
                np.copyto(dst, src)
                ours, base = [], []
                for i in range(REPS + 1):
                    t0 = time.perf_counter()
                    np.copyto(dst, src)
                    base.append(time.perf_counter() - t0)
                    x = c.submit(make, n, kind, i, workers=[w1.address], key=f"m-{kind}-{i}")
                    velmor.wait([x])
                    t0 = time.perf_counter()
                    c.submit(consume, x, workers=[w2.address], key=f"c-{kind}-{i}").result(timeout=120)
                    ours.append(time.perf_counter() - t0)
                    del x
                report(f"in-process {kind} 64 MiB", ours[1:], base[1:], 0.5)
        w1.close()
        w2.close()


# --- unregistered peers ----------------------------------------------------------------

def unregistered_peers():
    print("Unregistered peers (bench/unregistered_rss.py)", flush=True)
    import unregistered_rss
    unregistered_rss.main()


# --- the C++ benchmarks ----------------------------------------------------------------

def cpp_benchmarks():
    exe = os.path.join(ROOT, "build", "velmor_bench")
    if not os.path.exists(exe):
        print("Spill and small messages: build/velmor_bench not built (make build JOBS=4)")
        return
    out = subprocess.run([exe, "--benchmark_filter=BM_(SpillWrite|PlainWrite|SpillRead|PlainRead|StreamRoundTrip|"
                          "RawRoundTrip|StreamMessages|RawMessages)", "--benchmark_format=json",
                          "--benchmark_min_time=0.2"], capture_output=True, text=True, env=env())
    runs = {b["name"]: b for b in json.loads(out.stdout)["benchmarks"]}

    def real(name):
        b = runs.get(name)
        return b["real_time"] if b else float("nan")

    def rate(name):
        b = runs.get(name)
        return b.get("items_per_second", float("nan")) if b else float("nan")

    def pair(ours, base, arg):
        iters = 6 if arg == 0 else 2
        return real(f"{base}/{arg}/iterations:{iters}/real_time") / real(f"{ours}/{arg}/iterations:{iters}/real_time")

    print("Spill of a random float64 value (ratio = baseline time / ours)")
    for arg, label in ((0, "64 MiB"), (1, "1 GiB")):
        print(f"  write with sync {label:<8} ratio {pair('BM_SpillWrite', 'BM_PlainWrite', arg):5.2f} "
              "(target >= 0.7; baseline write + fdatasync)")
        iters = 6 if arg == 0 else 2
        ours = real(f"BM_SpillRead/{arg}/iterations:{iters}/real_time")
        for barg, how in ((arg, "reused"), (arg + 2, "fresh")):
            base = real(f"BM_PlainRead/{barg}/iterations:{iters}/real_time")
            print(f"  cold read {label:<14} ratio {base / ours:5.2f} (target >= 0.9; baseline read into a {how} buffer)")
    print("Small messages")
    for arg, label in ((0, "TCP"), (1, "Unix")):
        rt = real(f"BM_StreamRoundTrip/{arg}/real_time") / real(f"BM_RawRoundTrip/{arg}/real_time")
        print(f"  round trip {label:<5} {rt:5.2f}x raw (target <= 1.5)")
        for batch in (0, 1):
            mps = rate(f"BM_StreamMessages/{arg}/{batch}/real_time") / rate(f"BM_RawMessages/{arg}/{batch}/real_time")
            print(f"  messages/s {label:<5} {'batch' if batch else 'single':<6} {mps:5.2f} of raw")


def main():
    if ARGS.gather_only:
        client_gather()
        in_process_gather()
        return
    tls = tls_material()
    transfers(tls)
    if ARGS.transfers_only:
        return
    client_gather()
    in_process_gather()
    in_process()
    unregistered_peers()
    cpp_benchmarks()


if __name__ == "__main__":
    main()
