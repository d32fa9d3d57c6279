"""A worker and a client written from the wire layout alone (little-endian message encoding,
big-endian stream frames), speaking to a velmor scheduler over TCP: they register, heartbeat,
query the scheduler's state and run a task that a velmor client submitted."""
import pickle
import socket
import struct
import threading

import pytest

import velmor

pytestmark = pytest.mark.skipif(not hasattr(velmor, "Scheduler"), reason="the Scheduler host is not built")

WORKER = "tcp://127.0.0.1:1"


def u32(v): return struct.pack("<I", v)
def u64(v): return struct.pack("<Q", v)
def i64(v): return struct.pack("<q", v)
def f64(v): return struct.pack("<d", v)
def text(s): b = s.encode(); return u64(len(b)) + b
def texts(xs): return u64(len(xs)) + b"".join(text(x) for x in xs)


def heartbeat_metrics(memory_bytes):
    """The 78 fields of the heartbeat record: process, network, disk and spill, transfers and
    task counts, in-flight memory, host memory, transfer totals, five empty per-name lists and
    the error count."""
    kinds = "ufuuufuuu" "ffffuuuuff" "ffffuuuuuuuuuu" "uuuuuuuuuubub" "uuuuuuuu" "uuuuuuuu" "uuuuuuuuuu"
    assert len(kinds) == 72
    out = b""
    for i, k in enumerate(kinds):
        if i == 2:
            out += u64(memory_bytes)
        elif i == 1:
            out += f64(12.5)  # cpu_percent
        else:
            out += {"u": u64(0), "f": f64(0.0), "b": b"\x00"}[k]
    return out + u64(0) * 5 + u64(0)


def frame(message):
    return b"\x00" + struct.pack(">I", len(message)) + message


class Reader:
    """Reads the scheduler's frames; compression is off (VELMOR_NO_COMPRESS), so a kind-2
    frame holds a raw compression frame."""

    def __init__(self, sock):
        self.f = sock.makefile("rb")

    def exact(self, n):
        b = self.f.read(n)
        assert len(b) == n, "connection closed"
        return b

    def message(self):
        kind = self.exact(1)[0]
        (n,) = struct.unpack(">I", self.exact(4))
        body = self.exact(n)
        if kind == 2:
            assert body[:16] == b"VELMOR_RAW_V3\0\0\0", body[:16]
            body = body[28:]
        assert kind in (0, 2), kind
        return Cursor(body)


class Cursor:
    def __init__(self, b):
        self.b, self.at = b, 0

    def take(self, fmt):
        (v,) = struct.unpack_from(fmt, self.b, self.at)
        self.at += struct.calcsize(fmt)
        return v

    def u32(self): return self.take("<I")
    def u64(self): return self.take("<Q")
    def f64(self): return self.take("<d")

    def blob(self):
        n = self.u64()
        self.at += n
        return self.b[self.at - n:self.at]

    def text(self):
        return self.blob().decode()

    def texts(self):
        return [self.text() for _ in range(self.u64())]

    def compute_task_spec(self):
        key = self.text()
        self.at += 12  # priority
        self.blob()    # run spec
        self.texts()   # dependencies
        self.at += 16  # trace context
        self.texts()   # release on complete
        self.at += 8   # expected nbytes
        return key


def test_a_peer_written_from_the_wire_layout_registers_heartbeats_queries_and_runs_a_task(monkeypatch):
    monkeypatch.setenv("VELMOR_NO_COMPRESS", "1")
    s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
    host, port = s.address.rsplit("/", 1)[-1].rsplit(":", 1)
    worker = socket.create_connection((host, int(port)), timeout=60)
    peer_client = socket.create_connection((host, int(port)), timeout=60)
    try:
        # RegisterWorker (11): address, 2 threads, 1 GiB, no limit, no instance type, no prior death.
        worker.sendall(frame(u32(0) + u32(11) + text(WORKER) + u64(2) + u64(1 << 30) + b"\x00\x00\x00"))
        # Heartbeat (24) with 300 MB resident.
        worker.sendall(frame(u32(0) + u32(24) + text(WORKER) + heartbeat_metrics(300_000_000)))
        s.wait_for_workers(1, timeout=60)

        # A client of the same layout: RegisterClient (12), then QuerySchedulerState (18) for workers.
        peer_client.sendall(frame(u32(0) + u32(12) + text("client-peer")))
        peer_client.sendall(frame(u32(0) + u32(18) + u64(77) + texts([]) + b"\x00\x01"))
        answer = Reader(peer_client).message()
        assert (answer.u32(), answer.u32(), answer.u64()) == (3, 3, 77)  # QueryResponse, SchedulerState
        assert answer.u64() == 0  # no task rows
        assert answer.u64() == 1  # one worker row
        assert answer.text() == WORKER
        answer.texts(), answer.texts()
        nthreads, cpu, total, used = answer.u64(), answer.f64(), answer.u64(), answer.u64()
        assert (nthreads, cpu, total, used) == (2, 12.5, 1 << 30, 300_000_000)

        # A velmor client's task runs on the peer worker, and its result comes back from it.
        reader = Reader(worker)
        done = threading.Event()

        def serve():
            while not done.is_set():
                m = reader.message()
                if m.u32() != 1:
                    continue
                assert m.text() == WORKER
                variant = m.u32()
                if variant in (0, 1):  # ComputeTask, ComputeTasks
                    keys = [m.compute_task_spec()] if variant == 0 else [m.compute_task_spec() for _ in range(m.u64())]
                    for key in keys:
                        # TaskFinished (5): key, worker, nbytes, trace, thread, no startstops, no released keys.
                        worker.sendall(frame(u32(0) + u32(5) + text(key) + text(WORKER) + i64(28) + u64(0) * 2
                                             + u64(1) + u64(0) + u64(0)))
                elif variant == 4:  # GetData
                    keys, for_client = m.texts(), m.text()
                    for key in keys:
                        header = pickle.dumps(42, protocol=5)
                        value = u64(len(header)) + header + u64(0)
                        # DataForClient (8): key, value, client.
                        worker.sendall(frame(u32(0) + u32(8) + text(key) + value + text(for_client)))
                    return

        t = threading.Thread(target=serve, daemon=True)
        t.start()
        with velmor.Client(s.address) as c:
            assert c.submit(abs, -42).result(timeout=60) == 42
        done.set()
        t.join(timeout=60)
    finally:
        worker.close()
        peer_client.close()
        s.close()
