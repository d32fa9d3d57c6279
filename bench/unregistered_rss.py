"""Memory a scheduler gives to peers that never register: its added resident set (RSS) while
N connections each declare a frame of 4 GiB (kind 0, length 2^32 - 1) and send nothing more,
beside the same N connections open and silent (the baseline of the same run). Over TCP with
100 connections and over WebSocket (each declaration inside one binary message after the
upgrade) with 40. A third row sends 1 MiB of the declared frame after the declaration.

Target: the declaring connections add at most 64 MiB in total.

Then the hostile cases, each against its own scheduler:
- a compressed frame of about 16 KiB declaring 512 MiB once decoded, before registration: the
  scheduler's high-water RSS grows by at most a few MiB and a client connecting meanwhile gets
  its answer within 1 s;
- 64 connections each sending 30 MiB of one frame before registration: the scheduler holds no
  more than the budget of bytes for unregistered peers (256 MiB by default);
- one address (127.0.0.2) holding 512 connections that never register (TCP) or never finish
  their handshake (TLS), reopened as they are closed: a client and a worker from 127.0.0.1
  still get in;
- sixteen addresses (127.0.0.2-17) holding 512 connections that stay silent, over TCP, TLS
  (a handshake never begun) and ws:// (an upgrade never sent), reopened as they are closed: a
  client's round trip and a worker's time to register from 127.0.0.1, each within 1 s;
- slow request heads (one byte a second) and WebSockets answering pings, from 127.0.0.2-4 and
  from twelve addresses (127.0.0.2-13): the dashboard still answers GET / from 127.0.0.1;
- a churning flood: 2,000 new silent connections a second from sixteen addresses (127.0.0.2-17),
  each dropped by the flood after 1 s, over TCP and TLS: 20 tries each of a client, a client
  behind a proxy that delays each direction by 100 ms and connects from 127.0.0.2 (a peer on a
  200 ms link that shares its address with the attacker) and a worker, each within 2 s; the
  scheduler's open descriptors (pool 512) and the lines it writes with VELMOR_LOG=warn;
- the dashboard under both floods of the case above it and under 20 peers every 8 s from twelve
  addresses asking for /api/dashboard/history and never reading: a tab from 127.0.0.1 answering
  pings keeps its stream, GET / is answered, and the scheduler's RSS stays within tens of MiB.

Each case runs against a fresh scheduler process, so no case inherits another's heap.

Run: PYTHONPATH=python /usr/bin/python3 bench/unregistered_rss.py
"""
import json
import os
import select
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

PYTHON = "/usr/bin/python3"
DECLARE = b"\x00\xff\xff\xff\xff"  # kind 0, payload length 2^32 - 1
TARGET_MIB = 64

SCHEDULER = """
import json, sys, time, velmor
kw = json.loads(sys.argv[2]) if len(sys.argv) > 2 else {}
s = velmor.Scheduler(sys.argv[1], **kw)
print(s.address, flush=True)
if kw.get("dashboard"):
    print(s.dashboard_address, flush=True)
for line in sys.stdin:
    # "wait N": whether N workers have registered within 20 s, and when (time.monotonic()).
    try:
        s.wait_for_workers(int(line.split()[1]), timeout=20)
        print("ok %.6f" % time.monotonic(), flush=True)
    except Exception as e:
        print("failed: " + str(e).replace("\\n", " "), flush=True)
s.close()
"""


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def settled_rss(pid, limit=10.0):
    """The RSS once three readings 200 ms apart agree within 256 KiB (or after `limit` s)."""
    end = time.monotonic() + limit
    last = [rss_kib(pid)]
    while time.monotonic() < end:
        time.sleep(0.2)
        last.append(rss_kib(pid))
        tail = last[-3:]
        if len(tail) == 3 and max(tail) - min(tail) <= 256:
            break
    return last[-1]


def start_scheduler(address, env_extra=None, **kw):
    env = dict(os.environ)
    env.update(env_extra or {})
    env.setdefault("VELMOR_CLOUD_METADATA_ENDPOINT", "127.0.0.1:9")
    env.setdefault("VELMOR_SUMMARY", "0")
    kw.setdefault("dashboard", False)
    p = subprocess.Popen([PYTHON, "-c", SCHEDULER, address, json.dumps(kw)], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    bound = p.stdout.readline().strip()
    return p, bound


def hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def host_port(address):
    rest = address.split("://", 1)[-1].split("/", 1)[0]
    host, port = rest.rsplit(":", 1)
    return host, int(port)


def ws_frame(payload):
    """One masked binary frame, as a client must send it."""
    mask = b"\x11\x22\x33\x44"
    n = len(payload)
    head = bytes([0x82])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
    body = bytearray(payload)
    for i in range(n):
        body[i] ^= mask[i % 4]
    return head + mask + bytes(body)


def ws_upgrade(sock, host, port, path="/"):
    sock.sendall(
        (
            f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"
        ).encode()
    )
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("upgrade refused")
        got += chunk
    if not got.startswith(b"HTTP/1.1 101"):
        raise RuntimeError("upgrade refused: " + got.split(b"\r\n", 1)[0].decode())


def run_case(scheme, n, mode):
    """Added RSS (KiB) of a fresh scheduler while n connections do `mode`."""
    p, address = start_scheduler("ws://127.0.0.1:0" if scheme == "ws" else "127.0.0.1:0")
    try:
        host, port = host_port(address)
        before = settled_rss(p.pid)
        socks = []
        wire = DECLARE + (bytes(1 << 20) if mode == "declare+1MiB" else b"")
        if scheme == "ws":
            wire = ws_frame(wire)
        for _ in range(n):
            s = socket.create_connection((host, port))
            if scheme == "ws":
                ws_upgrade(s, host, port)
            if mode != "silent":
                try:
                    s.sendall(wire)
                except OSError:
                    pass  # refused at once: what the scheduler holds is what counts
            socks.append(s)
        after = settled_rss(p.pid)
        for s in socks:
            s.close()
        return after - before
    finally:
        p.stdin.close()
        p.wait(timeout=30)


# --- hostile cases ----------------------------------------------------------------------

MIB = 1 << 20


def rle_zstd_frame(size):
    """A zstd frame of `size` zero bytes made of RLE blocks: 4 bytes per 128 KiB."""
    out = struct.pack("<IB", 0xFD2FB528, 0xA0) + struct.pack("<I", size)  # single segment, 4-byte size
    block = 128 << 10
    left = size
    while left:
        n = min(block, left)
        left -= n
        head = (1 if left == 0 else 0) | (1 << 1) | (n << 3)
        out += struct.pack("<I", head)[:3] + b"\0"
    return out


def compressed_frame(size):
    """A kind-2 frame whose payload declares `size` bytes decoded (one zstd chunk)."""
    z = rle_zstd_frame(size)
    body = b"VELMOR_ZSTD_V1\0\0" + struct.pack("<III", 1, 4 + len(z), size) + z
    return b"\x02" + len(body).to_bytes(4, "big") + body


def client_round_trip(address, **kw):
    """Seconds from connecting a client to the answer of its first query, or the error."""
    import velmor
    t0 = time.perf_counter()
    try:
        with velmor.Client(address, connect_timeout=20, **kw) as c:
            c.dump_state()
        return time.perf_counter() - t0, None
    except Exception as e:  # noqa: BLE001 - the text is the figure
        return time.perf_counter() - t0, str(e).splitlines()[0][:160]


def compressed_case():
    p, address = start_scheduler("127.0.0.1:0")
    try:
        host, port = host_port(address)
        settled_rss(p.pid)
        before = hwm_kib(p.pid)
        frame = compressed_frame(512 * MIB)
        result = {}

        def attack():
            for _ in range(4):
                s = socket.create_connection((host, port))
                try:
                    s.sendall(frame)
                    s.recv(1)
                except OSError:
                    pass
                s.close()
            result["done"] = True

        t = threading.Thread(target=attack)
        t.start()
        rtt, err = client_round_trip(address)
        t.join()
        settled_rss(p.pid)
        added = hwm_kib(p.pid) - before
        print(f"compressed frame of {len(frame)} bytes declaring 512 MiB, 4 times before registration: "
              f"high-water RSS +{added / 1024:.1f} MiB (target: a few MiB); "
              f"client round trip meanwhile {rtt:.3f} s{'' if err is None else ' FAILED: ' + err} (target < 1 s)")
        return added <= 8 * 1024 and rtt < 1 and err is None
    finally:
        p.stdin.close()
        p.wait(timeout=30)


def frame_fill_case(n=64, each=30 * MIB):
    # Freed blocks of refused frames would otherwise stay in the block cache (bounded on its
    # own by VELMOR_BLOCK_CACHE_BYTES, marked free but counted in RSS until the kernel takes
    # them): without it the figure is what the held frames cost.
    p, address = start_scheduler("127.0.0.1:0", env_extra={"VELMOR_BLOCK_CACHE_BYTES": "0"})
    try:
        host, port = host_port(address)
        before = settled_rss(p.pid)
        chunk = bytes(MIB)
        socks, refused = [], 0
        for _ in range(n):
            s = socket.create_connection((host, port))
            socks.append(s)
            try:
                s.sendall(b"\x00" + (each + 1).to_bytes(4, "big"))
                for _ in range(each // MIB):
                    s.sendall(chunk)
            except OSError:
                refused += 1
        added = settled_rss(p.pid) - before
        for s in socks:
            s.close()
        bound = 256 * 1024 + n * 256 + 16 * 1024  # the budget, a read buffer each, slack
        print(f"{n} connections x {each // MIB} MiB of one frame before registration: {refused} refused; RSS "
              f"+{added / 1024:.1f} MiB (target: the 256 MiB budget plus a read buffer each, {bound / 1024:.0f} MiB; "
              f"block cache off)")
        return added <= bound
    finally:
        p.stdin.close()
        p.wait(timeout=30)


class Holder:
    """Keeps `n` connections from `source` open to (host, port), reopening those the server
    closes; `greet(sock)` runs on each new one and `tick(sock)` on each readable one (which
    returns False once the server has closed it)."""

    def __init__(self, sources, n, host, port, greet=None, tick=None):
        self.sources, self.n, self.addr, self.greet, self.tick = sources, n, (host, port), greet, tick
        self.socks, self.stop, self.reopened = [], False, 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def open_one(self, i):
        s = socket.socket()
        s.bind((self.sources[i % len(self.sources)], 0))
        s.settimeout(5)
        try:
            s.connect(self.addr)
            if self.greet:
                self.greet(s)
        except (OSError, RuntimeError):
            pass  # refused at once: it is reopened when its end is seen
        s.setblocking(False)
        return s

    def run(self):
        self.socks = [self.open_one(i) for i in range(self.n)]
        poller = select.poll()
        where = {}
        for i, s in enumerate(self.socks):
            poller.register(s, select.POLLIN)
            where[s.fileno()] = i
        last_tick = time.monotonic()
        while not self.stop:
            for fd, _ in poller.poll(50):
                i = where.get(fd)
                if i is None:
                    continue
                s = self.socks[i]
                try:
                    alive = self.tick(s) if self.tick else bool(s.recv(65536))
                except BlockingIOError:
                    alive = True
                except OSError:
                    alive = False
                if not alive:
                    poller.unregister(s)
                    del where[fd]
                    s.close()
                    s = self.socks[i] = self.open_one(i)
                    poller.register(s, select.POLLIN)
                    where[s.fileno()] = i
                    self.reopened += 1
            if self.tick and time.monotonic() - last_tick >= 1:
                last_tick = time.monotonic()
                for s in list(self.socks):
                    try:
                        self.tick(s, idle=True)
                    except OSError:
                        pass

    def close(self):
        self.stop = True
        self.thread.join(timeout=10)
        for s in self.socks:
            s.close()


WORKER_IN = """
import sys, json, velmor
w = velmor.Worker(sys.argv[1], nthreads=1, **json.loads(sys.argv[2]))
print("up", flush=True)
sys.stdin.read()
w.close()
"""


def one_host_case(tls):
    kw, ckw = {}, {}
    if tls:
        from dataplane_bench import tls_material
        paths = tls_material()
        kw = dict(tls_cert=paths["cert"], tls_key=paths["key"], tls_ca_file=paths["cert"])
        ckw = dict(kw)
    p, address = start_scheduler("tls://127.0.0.1:0" if tls else "127.0.0.1:0", **kw)
    holder = None
    w = None
    try:
        host, port = host_port(address)
        holder = Holder(["127.0.0.2"], 512, host, port)
        time.sleep(1.0)  # let the holder open all of its connections before the real peers come
        rtt, err = client_round_trip(address, **ckw)
        env = dict(os.environ)
        w = subprocess.Popen([PYTHON, "-c", WORKER_IN, address, json.dumps(ckw)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
        p.stdin.write("wait 1\n")
        p.stdin.flush()
        worker = p.stdout.readline().strip()
        ok = worker.startswith("ok")
        print(f"{'TLS' if tls else 'TCP'}: 127.0.0.2 holding 512 connections ({holder.reopened} reopened): client "
              f"{'in, round trip ' + format(rtt, '.3f') + ' s' if err is None else 'FAILED: ' + err}; worker "
              f"{'registered' if ok else worker}")
        return err is None and ok
    finally:
        close_all(holder, w, p)


def close_all(holder, worker, scheduler):
    """Ends a run's connection holder and its worker and scheduler processes (each ends when its
    standard input does)."""
    if holder:
        holder.close()
    for proc in (worker, scheduler):
        if proc:
            proc.stdin.close()
            proc.wait(timeout=30)


WORKER_TIMED = """
import sys, json, time, velmor
t0 = time.monotonic()
w = velmor.Worker(sys.argv[1], nthreads=1, **json.loads(sys.argv[2]))
print("%.6f" % t0, flush=True)
sys.stdin.read()
w.close()
"""


def many_hosts_case(scheme, sources=16, n=512):
    """A client's round trip and a worker's time to register while `sources` addresses hold
    `n` silent connections (reopened as they are closed) on a scheme's listener."""
    kw = {}
    if scheme == "tls":
        from dataplane_bench import tls_material
        paths = tls_material()
        kw = dict(tls_cert=paths["cert"], tls_key=paths["key"], tls_ca_file=paths["cert"])
    p, address = start_scheduler({"tcp": "127.0.0.1:0", "tls": "tls://127.0.0.1:0", "ws": "ws://127.0.0.1:0"}[scheme],
                                 **kw)
    holder = None
    w = None
    try:
        host, port = host_port(address)
        addrs = [f"127.0.0.{2 + i}" for i in range(sources)]
        holder = Holder(addrs, n, host, port)
        time.sleep(1.0)  # let the holder open all of its connections before the real peers come
        rtt, err = client_round_trip(address, **kw)
        w = subprocess.Popen([PYTHON, "-c", WORKER_TIMED, address, json.dumps(kw)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        started = w.stdout.readline().strip()
        p.stdin.write("wait 1\n")
        p.stdin.flush()
        got = p.stdout.readline().strip()
        reg = float(got.split()[1]) - float(started) if got.startswith("ok") and started else None
        reopened = holder.reopened
        shown_client = f"round trip {rtt:.3f} s" if err is None else "FAILED: " + err
        shown_worker = f"registered in {reg:.3f} s" if reg is not None else "FAILED: " + (got or "no answer")
        print(f"{scheme + ':':<5} {sources} addresses holding {n} silent connections ({reopened} reopened meanwhile): "
              f"client {shown_client}; worker {shown_worker} (target: each < 1 s)")
        return err is None and rtt < 1 and reg is not None and reg < 1
    finally:
        close_all(holder, w, p)


def get_root(host, port):
    """Status and seconds of GET / from 127.0.0.1, or the error."""
    t0 = time.perf_counter()
    try:
        s = socket.create_connection((host, port), timeout=10)
        s.sendall(f"GET / HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: close\r\n\r\n".encode())
        got = s.recv(64)
        s.close()
        return int(got.split()[1]), time.perf_counter() - t0
    except (OSError, IndexError, ValueError) as e:
        return str(e), time.perf_counter() - t0


def ws_greet(host, port):
    def greet(s):
        ws_upgrade(s, host, port, "/ws")
    return greet


def ws_tick(s, idle=False):
    """Answers the server's pings as a browser does; False once the server has closed."""
    if idle:
        return True
    data = s.recv(65536)
    if not data:
        return False
    # Frames from the server are unmasked: answer each ping with a masked pong of its payload.
    at = 0
    while at + 2 <= len(data):
        op, n = data[at] & 0x0F, data[at + 1] & 0x7F
        at += 2
        if n == 126:
            n = int.from_bytes(data[at:at + 2], "big")
            at += 2
        elif n == 127:
            n = int.from_bytes(data[at:at + 8], "big")
            at += 8
        payload = data[at:at + n]
        at += n
        if op == 0x9:
            mask = b"\x01\x02\x03\x04"
            s.sendall(bytes([0x8A, 0x80 | len(payload)]) + mask +
                      bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        if op == 0x8:
            return False
    return True


def slowloris_tick(s, idle=False):
    if idle:
        s.send(b"X")  # one more byte of a head that never ends
        return True
    return bool(s.recv(65536))


def slowloris_greet(s):
    s.sendall(b"GET / HTTP/1.1\r\nX")


def dashboard_case(n_sources=3):
    p, address = start_scheduler("127.0.0.1:0", dashboard=True, dashboard_address="127.0.0.1:0")
    ok = True
    try:
        dash = p.stdout.readline().strip()
        host, port = host_port(dash)
        sources = [f"127.0.0.{2 + i}" for i in range(n_sources)]
        where = f"127.0.0.2-{1 + n_sources}"
        for name, n, greet, tick in (("slowloris", 300, slowloris_greet, slowloris_tick),
                                     ("WebSocket", 270, ws_greet(host, port), ws_tick)):
            holder = Holder(sources, n, host, port, greet, tick)
            answers = []
            try:
                time.sleep(1.0)
                for _ in range(3):
                    answers.append(get_root(host, port))
                    time.sleep(2.0)
            finally:
                holder.close()
            shown = ", ".join(f"{a} in {t:.3f} s" for a, t in answers)
            print(f"dashboard under {n} {name} connections from {where}: GET / answered {shown}")
            ok = ok and all(a == 200 for a, _ in answers)
        return ok
    finally:
        p.stdin.close()
        p.wait(timeout=30)


FLOOD = """
import select, socket, sys, time
host, port, rate, secs, hold = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
addrs = sys.argv[6].split(",")
ep, live, made, t0 = select.epoll(), {}, 0, time.monotonic()
while time.monotonic() < t0 + secs:
    now = time.monotonic()
    while made < int((now - t0) * rate):
        s = socket.socket()
        s.setblocking(False)
        made += 1
        try:
            s.bind((addrs[made % len(addrs)], 0))
            s.connect_ex((host, port))
        except OSError:
            s.close()
            continue
        live[s.fileno()] = (s, now + hold)
        ep.register(s.fileno(), select.EPOLLIN | select.EPOLLRDHUP)
    ended = [fd for fd, _ in ep.poll(0.002)] + [fd for fd, (_, d) in live.items() if d <= now]
    for fd in ended:
        if fd in live:
            ep.unregister(fd)
            live.pop(fd)[0].close()
"""


class DelayProxy:
    """Forwards connections on 127.0.0.1 to (host, port) from `source`, each direction delayed by
    `delay` seconds: a peer on a slow link that shares an address with others."""

    def __init__(self, host, port, source, delay):
        self.up, self.source, self.delay = (host, port), source, delay
        self.lsock = socket.create_server(("127.0.0.1", 0))
        self.port = self.lsock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                down, _ = self.lsock.accept()
            except OSError:
                return
            up = socket.socket()
            up.bind((self.source, 0))
            up.connect(self.up)
            for a, b in ((down, up), (up, down)):
                threading.Thread(target=self.pump, args=(a, b), daemon=True).start()

    def pump(self, src, dst):
        import queue
        q = queue.Queue()

        def deliver():
            while True:
                due, data = q.get()
                time.sleep(max(0.0, due - time.monotonic()))
                try:
                    if not data:
                        dst.shutdown(socket.SHUT_WR)
                        return
                    dst.sendall(data)
                except OSError:
                    return
        threading.Thread(target=deliver, daemon=True).start()
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            q.put((time.monotonic() + self.delay, data))
            if not data:
                return

    def close(self):
        self.lsock.close()


WORKER_AT = """
import sys, json, time, velmor
t0 = time.monotonic()
w = velmor.Worker(sys.argv[1], nthreads=1, **json.loads(sys.argv[2]))
print("%.6f %s" % (t0, w.address), flush=True)
sys.stdin.read()
w.close()
"""


def worker_join_seconds(address, kw, watcher):
    """Seconds from a worker process's constructor to its address in the scheduler's state."""
    w = subprocess.Popen([PYTHON, "-c", WORKER_AT, address, json.dumps(kw)], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        t0, addr = w.stdout.readline().split()
        while time.monotonic() < float(t0) + 20:
            if addr + ":" in watcher.dump_state():
                return time.monotonic() - float(t0)
            time.sleep(0.01)
        return None
    finally:
        w.stdin.close()
        w.wait(timeout=30)


def churn_case(scheme, rate=2000, tries=20, seconds=120):
    """Real peers registering while sixteen addresses open `rate` silent connections a second."""
    kw = {}
    if scheme == "tls":
        from dataplane_bench import tls_material
        paths = tls_material()
        kw = dict(tls_cert=paths["cert"], tls_key=paths["key"], tls_ca_file=paths["cert"])
    import tempfile
    errfile = tempfile.TemporaryFile(mode="w+")
    env = dict(os.environ, VELMOR_LOG="warn", VELMOR_CLOUD_METADATA_ENDPOINT="127.0.0.1:9", VELMOR_SUMMARY="0")
    p = subprocess.Popen([PYTHON, "-c", SCHEDULER, "tls://127.0.0.1:0" if scheme == "tls" else "127.0.0.1:0",
                          json.dumps(dict(kw, dashboard=False))], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=errfile, env=env, text=True)
    address = p.stdout.readline().strip()
    host, port = host_port(address)
    import velmor
    watcher = velmor.Client(address, **kw)
    proxy = DelayProxy(host, port, "127.0.0.2", 0.1)
    proxied = f"{'tls://' if scheme == 'tls' else ''}127.0.0.1:{proxy.port}"
    addrs = ",".join(f"127.0.0.{2 + i}" for i in range(16))
    floods = [subprocess.Popen([PYTHON, "-c", FLOOD, host, str(port), str(rate / 2), str(seconds), "1.0", addrs])
              for _ in range(2)]
    most_fds, stop = [0], [False]

    def sample():
        while not stop[0]:
            try:
                most_fds[0] = max(most_fds[0], len(os.listdir(f"/proc/{p.pid}/fd")))
            except OSError:
                pass
            time.sleep(0.1)
    threading.Thread(target=sample, daemon=True).start()
    t_start = time.monotonic()
    rows = {"client": [], "client via 200 ms link from 127.0.0.2": [], "worker": []}
    errors = []
    try:
        time.sleep(2.0)
        for _ in range(tries):
            for name, target in (("client", address), ("client via 200 ms link from 127.0.0.2", proxied)):
                t, err = client_round_trip(target, **kw)
                rows[name].append(t if err is None else None)
                if err:
                    errors.append(err)
            rows["worker"].append(worker_join_seconds(address, kw, watcher))
    finally:
        elapsed_min = (time.monotonic() - t_start) / 60
        stop[0] = True
        for f in floods:
            f.kill()
            f.wait()
        proxy.close()
        watcher.close()
        p.stdin.close()
        p.wait(timeout=60)
    errfile.seek(0)
    lines = errfile.read().splitlines()
    handshake = sum("handshake" in line for line in lines)
    refused = sum(line.startswith("VELMOR_REFUSED") for line in lines)
    ok = True
    for name, times in rows.items():
        good = [t for t in times if t is not None and t < 2]
        worst = max((t for t in times if t is not None), default=float("nan"))
        print(f"{scheme + ':':<5} {rate}/s new silent connections from 16 addresses: {name} in within 2 s "
              f"{len(good)} of {len(times)} (slowest {worst:.3f} s)")
        ok = ok and len(good) == len(times)
    print(f"{scheme + ':':<5} open descriptors at most {most_fds[0]} (pool 512); lines on stderr {len(lines)} in "
          f"{elapsed_min:.1f} min: {handshake} about handshakes, {refused} refusal lines"
          + (f"; first error: {errors[0]}" if errors else ""))
    return ok and most_fds[0] <= 512 + 64


DASH_SCHEDULER = """
import sys, time, velmor
s = velmor.Scheduler("127.0.0.1:0", dashboard=True, dashboard_address="127.0.0.1:0")
workers = [velmor.Worker(s, nthreads=1) for _ in range(int(sys.argv[1]))]
c = velmor.Client(s)
held = c.map(lambda x: x + 1, range(int(sys.argv[2])))
c.gather(held)
print(s.dashboard_address.split("//")[-1].rstrip("/"), flush=True)
sys.stdin.read()
c.close()
for w in workers:
    w.close()
s.close()
"""


class Tab:
    """A browser tab's stream from 127.0.0.1: it reads every frame and answers every ping."""

    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port))
        ws_upgrade(self.sock, host, port, "/ws")
        self.frames, self.closed, self.stop = 0, False, False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        self.sock.settimeout(0.5)
        buf = b""
        while not self.stop:
            try:
                data = self.sock.recv(1 << 20)
            except socket.timeout:
                continue
            except OSError:
                data = b""
            if not data:
                self.closed = True
                return
            buf += data
            while len(buf) >= 2:  # whole frames only: snapshots span many reads
                op, n, at = buf[0] & 0x0F, buf[1] & 0x7F, 2
                if n == 126:
                    n, at = int.from_bytes(buf[2:4], "big"), 4
                elif n == 127:
                    n, at = int.from_bytes(buf[2:10], "big"), 10
                if len(buf) < at + n:
                    break
                payload, buf = buf[at:at + n], buf[at + n:]
                self.frames += 1
                if op == 0x8:
                    self.closed = True
                    return
                if op == 0x9:
                    mask = b"\x01\x02\x03\x04"
                    self.sock.sendall(bytes([0x8A, 0x80 | len(payload)]) + mask +
                                      bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def close(self):
        self.stop = True
        self.thread.join(timeout=5)
        self.sock.close()


def never_reading_request(source, host, port, path):
    """Asks for `path` from `source` with a 4 KiB receive buffer and never reads the answer."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind((source, 0))
    s.connect((host, port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    return s


def dashboard_attack_case(path="/api/graph", tasks=20000, workers=16, seconds=40):
    """A tab's stream and the scheduler's memory through slow heads, silent WebSockets and peers
    that ask for a large answer every 8 s from twelve addresses and never read it."""
    env = dict(os.environ, VELMOR_CLOUD_METADATA_ENDPOINT="127.0.0.1:9", VELMOR_SUMMARY="0")
    p = subprocess.Popen([PYTHON, "-c", DASH_SCHEDULER, str(workers), str(tasks)], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    tab = None
    askers = []
    try:
        host, port = host_port(p.stdout.readline().strip())
        size = len(get_body(host, port, path))
        before = settled_rss(p.pid)
        tab = Tab(host, port)
        sources = [f"127.0.0.{2 + i}" for i in range(12)]
        answers = []
        for name, n, greet, tick in (("slow heads", 300, slowloris_greet, slowloris_tick),
                                     ("WebSockets", 270, ws_greet(host, port), ws_tick)):
            holder = Holder(sources, n, host, port, greet, tick)
            try:
                time.sleep(5.0)
                answers.append(get_root(host, port))
            finally:
                holder.close()
        most = before
        t_end = time.monotonic() + seconds
        next_wave = 0.0
        while time.monotonic() < t_end:
            if time.monotonic() >= next_wave:
                next_wave = time.monotonic() + 8
                for i in range(20):
                    try:
                        askers.append(never_reading_request(sources[i % 12], host, port, path))
                    except OSError:
                        pass
                answers.append(get_root(host, port))
            most = max(most, rss_kib(p.pid))
            time.sleep(0.25)
        alive = not tab.closed
        shown = ", ".join(f"{a}" for a, _ in answers)
        print(f"dashboard: {path} answers {size / MIB:.1f} MiB; a tab from 127.0.0.1 "
              f"{'kept its stream' if alive else 'LOST its stream'} through 300 slow heads, 270 WebSockets and "
              f"20 never-reading askers every 8 s from 12 addresses for {seconds} s; GET / answered {shown}; "
              f"scheduler RSS at most +{(most - before) / 1024:.0f} MiB over {before / 1024:.0f} MiB")
        return alive and all(a == 200 for a, _ in answers) and most - before <= 64 * 1024
    finally:
        for a in askers:
            a.close()
        if tab:
            tab.close()
        p.stdin.close()
        p.wait(timeout=60)


def get_body(host, port, path):
    s = socket.create_connection((host, port), timeout=30)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
    got = b""
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        got += chunk
    s.close()
    return got.split(b"\r\n\r\n", 1)[-1]


def hostile():
    results = [compressed_case(), frame_fill_case(), one_host_case(False), one_host_case(True)]
    results += [many_hosts_case(scheme) for scheme in ("tcp", "tls", "ws")]
    results += [dashboard_case(), dashboard_case(12)]
    results += [churn_case(scheme) for scheme in ("tcp", "tls")]
    results += [dashboard_attack_case()]
    print(f"hostile cases: {sum(results)} of {len(results)} meet their targets")


def main():
    rows = []
    for scheme, n in (("tcp", 100), ("ws", 40)):
        for mode in ("silent", "declare", "declare+1MiB"):
            rows.append((scheme, n, mode, run_case(scheme, n, mode)))
    print(f"{'transport':<10}{'conns':>6}  {'what each sends':<16}{'added RSS':>12}{'per conn':>12}")
    for scheme, n, mode, added in rows:
        print(f"{scheme:<10}{n:>6}  {mode:<16}{added / 1024:>9.1f} MiB{added / n:>8.0f} KiB")
    print(f"target: each 'declare' row adds at most {TARGET_MIB} MiB in total")
    worst = max(added for _, _, mode, added in rows if mode == "declare")
    print(f"worst 'declare' row: {worst / 1024:.1f} MiB ({'meets' if worst <= TARGET_MIB * 1024 else 'misses'} the target)")
    hostile()


if __name__ == "__main__":
    sys.exit(main())
