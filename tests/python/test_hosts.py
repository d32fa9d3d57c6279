"""The Scheduler and Worker hosts: argument checks, start-up over each transport, the
lifecycle methods, and what is left running (nothing) once a process ends."""
import gc
import json
import math
import os
import re
import socket
import subprocess
import sys
import threading
import time
import _thread
import urllib.parse
import urllib.request

import pytest

import velmor

PYTHON = sys.executable  # children run on the interpreter the tests run on
PYTHONPATH = os.path.join(os.path.dirname(__file__), "..", "..", "python")


def child_env(**env_changes):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELMOR_") and k != "NO_COLOR"}
    env["PYTHONPATH"] = PYTHONPATH
    for k, v in env_changes.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def run_python(code, timeout=60, **env_changes):
    return subprocess.run([PYTHON, "-c", code], env=child_env(**env_changes), capture_output=True, text=True,
                          timeout=timeout)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SilentServer:
    """A loopback TCP listener that accepts and never writes: enough for a network worker's
    connect, and a TLS handshake against it never completes."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)

    def drop_connections(self):
        for c in self.conns:
            c.close()
        self.conns.clear()

    def close(self):
        self.drop_connections()
        self.sock.close()


@pytest.fixture
def silent():
    s = SilentServer()
    yield s
    s.close()


@pytest.fixture
def tls_files(tmp_path):
    cert, key = velmor.generate_tls_material(["127.0.0.1", "localhost"])
    (tmp_path / "c.pem").write_text(cert)
    (tmp_path / "k.pem").write_text(key)
    return str(tmp_path / "c.pem"), str(tmp_path / "k.pem")


# ---- Worker: checks before any thread starts ------------------------------------------------

WORKER_CHECKS = [
    (dict(scheduler="127.0.0.1:1", nthreads=0), ValueError, "nthreads must be at least 1", None),
    (dict(scheduler="127.0.0.1:1", nthreads=-1), ValueError, "nthreads must be at least 1 (got -1)", None),
    (dict(scheduler="127.0.0.1:99999"), ValueError,
     'invalid port "99999" in address "127.0.0.1:99999" (the scheduler\'s address): a port is a whole number from '
     "0 to 65535 (0 asks the system for a free one)", None),
    (dict(scheduler="127.0.0.1:1", memory_limit=-1), ValueError,
     "memory_limit must be a number of bytes of at least 0 (got -1)", None),
    (dict(scheduler="127.0.0.1:1", memory_limit=2**64), OverflowError, None, "memory_limit"),
    (dict(scheduler="127.0.0.1:1", memory_limit="4GB"), TypeError,
     "memory_limit is a number of bytes (an int, such as 4 * 2**30 for 4 GiB), not a text; None means no limit", None),
    (dict(scheduler="tcp://127.0.0.1:8786"), ValueError,
     'address "tcp://127.0.0.1:8786" begins with "tcp://", a scheme this system does not use: a TCP address has no '
     'scheme, as in "127.0.0.1:8786"', None),
    (dict(scheduler="tls://127.0.0.1:1", tls_key="/k.pem", listen_address="tls://127.0.0.1:0"), ValueError,
     "tls_cert and tls_key must be given together (a certificate and its private key); only tls_key was given", None),
    (dict(scheduler="127.0.0.1:1", connect_timeout=None), TypeError, None, "connect_timeout"),
    # conversions come first: a bad scheduler and a bad nthreads report the nthreads
    (dict(scheduler=5, nthreads="x"), TypeError, None, "nthreads"),
    (dict(scheduler=5), TypeError, "scheduler must be a Scheduler object or a string address", None),
    (dict(scheduler=":8786"), ValueError,
     'missing host in address ":8786" (the scheduler\'s address): write host:port, as in "127.0.0.1:8786"', None),
    (dict(scheduler="tls://127.0.0.1:1", listen_address="127.0.0.1:0"), ValueError,
     "scheduler (tls://) and listen_address (tcp) must use the same scheme", None),
    (dict(scheduler="127.0.0.1:1", contact_address="somehost"), ValueError,
     'invalid contact_address "somehost": io error: missing port number in address "somehost"', None),
    (dict(scheduler="127.0.0.1:1", contact_address="tls://h:1"), ValueError,
     "scheduler (tcp) and contact_address (tls://) must use the same scheme", None),
    (dict(scheduler="127.0.0.1:1", tls_cert="/nonexistent"), ValueError,
     "tls_cert/tls_key/tls_ca_file passed with a non-tls:// address", None),
    (dict(scheduler="unix://bare.sock"), ValueError,
     'could not work out which local address reaches the scheduler at "unix://bare.sock": ', None),
    # A wss:// scheduler's worker never gets a plain ws:// listener chosen for it.
    (dict(scheduler="wss://127.0.0.1:1"), ValueError,
     "a wss:// scheduler needs listen_address (a ws:// address behind a TLS proxy) or inner mTLS material", None),
] + [
    (dict(scheduler="127.0.0.1:1", connect_timeout=t), ValueError,
     "connect_timeout must be a non-negative finite number", None)
    for t in (-1, -0.5, math.nan, math.inf, 1e300)
]


@pytest.mark.parametrize("kwargs,exc,message,note", WORKER_CHECKS)
def test_worker_argument_checks(kwargs, exc, message, note):
    before = threading.active_count(), len(os.listdir("/proc/self/task"))
    with pytest.raises(exc) as info:
        velmor.Worker(**kwargs)
    if message is not None:
        assert str(info.value).startswith(message)
    if note is not None:
        assert getattr(info.value, "__notes__", []) == [f"while processing '{note}'"]
    assert (threading.active_count(), len(os.listdir("/proc/self/task"))) == before


def test_worker_refused_connection_fails_the_start():
    port = free_port()
    with pytest.raises(RuntimeError, match="^Failed to start worker$") as info:
        velmor.Worker(f"127.0.0.1:{port}", connect_timeout=0.3)
    # The reason travels as the cause, as `raise ... from` would chain it.
    cause = info.value.__cause__
    assert isinstance(cause, ConnectionError) and info.value.__suppress_context__
    assert str(cause) == f"could not connect to the scheduler at 127.0.0.1:{port}: io error: Connection refused"


def test_silent_listener_dialled_as_tls_times_out(silent, tls_files):
    cert, key = tls_files
    t0 = time.monotonic()
    with pytest.raises(RuntimeError, match="^Failed to start worker$") as info:
        velmor.Worker(f"tls://127.0.0.1:{silent.port}", tls_cert=cert, tls_key=key, tls_ca_file=cert,
                      listen_address="tls://127.0.0.1:0", connect_timeout=0.3)
    assert time.monotonic() - t0 < 2.0
    assert isinstance(info.value.__cause__, TimeoutError)
    assert str(info.value.__cause__) == (f"Timed out connecting to scheduler at tls://127.0.0.1:{silent.port} after "
                                         "0.3s (connect_timeout)")


def test_network_worker_lifecycle(silent, tmp_path):
    w = velmor.Worker(f"127.0.0.1:{silent.port}", spill_dir=str(tmp_path), connect_timeout=0.5)
    host, port = w.address.rsplit(":", 1)
    assert host == "127.0.0.1" and int(port) > 0
    assert w.data_keys == [] and w.spilled_keys == []
    assert w.memory_used == 0 and w.memory_limit is None and w.spill_directory is None
    assert w.paused is False and w.pause_count == 0
    assert (w.ready_count, w.executing_count, w.waiting_on_disk_count) == (0, 0, 0)
    assert w.spill_metrics == dict.fromkeys(
        ["spill_count", "spill_bytes", "serialize_ns", "compress_ns", "write_ns", "fsync_ns", "unspill_count",
         "unspill_bytes", "read_ns", "decompress_ns", "deserialize_ns"], 0)
    assert list(w.transfer_metrics) == ["recv_count", "recv_bytes", "recv_wire_ns", "recv_queue_ns",
                                        "decompress_ns", "deserialize_ns"]
    with w as entered:
        assert entered is w
    # closed by the with block; every later call returns at once
    for call in (w.close, w.join, w.wait_closed, w.close):
        t0 = time.monotonic()
        assert call() is None
        assert time.monotonic() - t0 < 0.2
    assert w.data_keys == []


def test_worker_with_block_closes_and_propagates(silent):
    with pytest.raises(KeyError):
        with velmor.Worker(f"127.0.0.1:{silent.port}") as w:
            raise KeyError("x")
    assert w.join() is None


def test_wait_closed_answers_a_keyboard_interrupt(silent, interrupt_main_after):
    w = velmor.Worker(f"127.0.0.1:{silent.port}")
    t0 = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        interrupt_main_after(0.05)
        w.wait_closed()
    assert time.monotonic() - t0 < 0.35
    w.close()
    assert w.wait_closed() is None


def test_borrow_conflicts_while_a_thread_joins(silent):
    w = velmor.Worker(f"127.0.0.1:{silent.port}")
    joiner = threading.Thread(target=w.join)
    joiner.start()
    deadline = time.monotonic() + 2
    while True:
        try:
            w.memory_used
        except RuntimeError as e:
            assert str(e) == "Already mutably borrowed"
            break
        assert time.monotonic() < deadline
        time.sleep(0.01)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        w.close()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        w.__exit__(None, None, None)
    assert w.address  # reads no state
    while not silent.conns:  # the accept thread may lag behind the worker's connect
        assert time.monotonic() < deadline + 3
        time.sleep(0.01)
    silent.drop_connections()  # the worker's scheduler connection ends, and so does its run
    joiner.join(5)
    assert not joiner.is_alive()


def test_exit_type_argument_is_checked(silent):
    w = velmor.Worker(f"127.0.0.1:{silent.port}")
    with pytest.raises(TypeError) as info:
        w.__exit__(5, None, None)
    assert info.value.__notes__ == ["while processing '_exc_type'"]
    assert w.__exit__(ValueError, ValueError("x"), None) is False


def test_spill_directory_left_by_a_stopped_worker_is_swept(silent, tmp_path):
    w = velmor.Worker(f"127.0.0.1:{silent.port}", memory_limit=1 << 30, spill_dir=str(tmp_path))
    spill = w.spill_directory
    assert spill is not None and os.path.isdir(spill)
    assert w.memory_limit == 1 << 30
    w.close()  # the shutdown drops the run where it stands: the directory stays, unlocked
    assert os.path.isdir(spill)
    w2 = velmor.Worker(f"127.0.0.1:{silent.port}", memory_limit=1 << 30, spill_dir=str(tmp_path))
    assert not os.path.exists(spill)
    assert os.path.isdir(w2.spill_directory)
    w2.close()


def test_executor_threads_that_cannot_start_fail_the_start():
    # An address-space cap leaves room for the process but not for a thousand thread stacks.
    code = (
        "import resource, socket, velmor\n"
        "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(4)\n"
        "port = s.getsockname()[1]\n"
        "w = velmor.Worker(f'127.0.0.1:{port}')\n"
        "w.close()\n"
        "vm = int(open('/proc/self/status').read().split('VmSize:')[1].split()[0]) * 1024\n"
        "resource.setrlimit(resource.RLIMIT_AS, (vm + (512 << 20), resource.RLIM_INFINITY))\n"
        "try:\n"
        "    velmor.Worker(f'127.0.0.1:{port}', nthreads=2000)\n"
        "except RuntimeError as e:\n"
        "    print('raised', e)\n"
        "    print(e.__cause__)\n"
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    raised, cause = out.stdout.strip().split("\n")
    assert raised == "raised Failed to start worker"
    assert cause.startswith("could not start 2000 executor threads: cannot start thread: ")


def test_every_thread_the_cluster_starts_is_named():
    # A fresh process: every thread but the interpreter's own carries a name of ours, so a
    # profile tells the scheduler, the worker loops, their executors and the client apart.
    code = (
        "import os, velmor\n"
        "def names():\n"
        "    out = []\n"
        "    for t in os.listdir('/proc/self/task'):\n"
        "        try: out.append(open(f'/proc/self/task/{t}/comm').read().strip())\n"
        "        except OSError: pass\n"
        "    return out\n"
        "main = open('/proc/self/comm').read().strip()\n"
        "s = velmor.Scheduler('127.0.0.1:0', dashboard_address='127.0.0.1:0')\n"
        "w1 = velmor.Worker(s, nthreads=2)\n"
        "w2 = velmor.Worker(s.address, nthreads=1)\n"
        "with velmor.Client(s) as c:\n"
        "    assert c.gather(c.map(abs, range(-20, 0))) == list(range(20, 0, -1))\n"
        "    seen = names()\n"
        "w1.close(); w2.close(); s.close()\n"
        "print(sorted(n for n in seen if n != main))\n"
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    named = eval(out.stdout.strip())
    assert named and all(n.startswith("velmor-") for n in named), named
    assert {"velmor-sched", "velmor-client", "velmor-dashboar"} <= set(named), named
    executors = [n for n in named if "-x" in n]
    assert len(executors) == 3 and all(n.startswith("velmor-w") for n in executors), named


# ---- Scheduler -------------------------------------------------------------------------------

SCHEDULER_CHECKS = [
    (dict(address=5), TypeError, None, "address"),
    # A port alone, or a host left out, names the argument and the forms it takes.
    (dict(address=8786), TypeError,
     'address must be a text or None, not int (a port alone is not an address: write "127.0.0.1:8786" or '
     '"0.0.0.0:8786"): "host:port" for TCP (as in "127.0.0.1:8786"; port 0 asks the system for a free one), '
     "tls://host:port, ws://host:port, wss://host:port or unix:///path/to/socket; None keeps the scheduler in this "
     "process", None),
    (dict(address=":0"), ValueError,
     'missing host in address ":0" (the address to listen on): write host:port, as in "127.0.0.1:0" (this machine '
     'only) or "0.0.0.0:0" (every interface)', None),
    (dict(dashboard="yes"), TypeError, None, "dashboard"),
    (dict(tls_cert="/x"), ValueError, "tls_cert/tls_key/tls_ca_file require a tls:// address", None),
    # the TLS step comes before the dashboard address
    (dict(tls_cert="/x", dashboard_address="nohost:1"), ValueError,
     "tls_cert/tls_key/tls_ca_file require a tls:// address", None),
    (dict(dashboard_address="localhost:8787", dashboard=False), ValueError,
     "Invalid dashboard address: invalid socket address syntax", None),
    (dict(ws_tls_ca_file="/x"), ValueError, "ws_tls_* requires ws_listen_address", None),
    (dict(ws_listen_address="WS://127.0.0.1:0"), ValueError,
     "ws_listen_address must start with ws:// (or wss://)", None),
    (dict(address="127.0.0.1:99999"), ValueError,
     'invalid port "99999" in address "127.0.0.1:99999" (the address to listen on): a port is a whole number from '
     "0 to 65535 (0 asks the system for a free one)", None),
    (dict(address="localhost"), ValueError,
     'missing port number in address "localhost" (the address to listen on): a port is a whole number from '
     "0 to 65535 (0 asks the system for a free one)", None),
    (dict(address="tls://127.0.0.1:0"), ValueError,
     "tls:// address requires at least one of tls_cert+tls_key (server role) or tls_ca_file (client role)", None),
    (dict(address="tls://127.0.0.1:0", tls_cert="/c.pem"), ValueError,
     "tls_cert and tls_key must be given together (a certificate and its private key); only tls_cert was given", None),
    (dict(address="127.0.0.1:0", ws_listen_address="ws://127.0.0.1:0/x", ws_tls_cert="/c.pem"), ValueError,
     "ws_tls_cert and ws_tls_key must be given together (a certificate and its private key); only ws_tls_cert was "
     "given", None),
    (dict(address="tcp://127.0.0.1:0"), ValueError,
     'address "tcp://127.0.0.1:0" begins with "tcp://", a scheme this system does not use: a TCP address has no '
     'scheme, as in "127.0.0.1:0"; the other transports are written tls://host:port, ws://host:port, '
     "wss://host:port, unix:///path/to/socket (the address to listen on)", None),
]


@pytest.mark.parametrize("kwargs,exc,message,note", SCHEDULER_CHECKS)
def test_scheduler_argument_checks(kwargs, exc, message, note):
    before = len(os.listdir("/proc/self/task"))
    with pytest.raises(exc) as info:
        velmor.Scheduler(**kwargs)
    if message is not None:
        assert str(info.value) == message
    if note is not None:
        assert info.value.__notes__ == [f"while processing '{note}'"]
    assert len(os.listdir("/proc/self/task")) == before


def test_inprocess_scheduler_and_worker():
    s = velmor.Scheduler()
    s2 = velmor.Scheduler()
    try:
        assert s.address == s2.address == "inproc://0"
        assert s.dashboard_address is None and s.ws_listen_address is None
        assert s.last_active_seconds is None
        assert (s.n_tasks, s.total_tasks_seen) == (0, 0)
        assert s.wait_for_workers(0) is None
        w = velmor.Worker(s, nthreads=2)
        assert w.address.startswith("inproc://") and w.address != s.address
        assert s.wait_for_workers(1, timeout=5) is None
        assert s.n_workers == 1
        assert w.close() is None  # an in-process worker's close signals nothing
        assert s.n_workers == 1
        with pytest.raises(TimeoutError) as info:
            s.wait_for_workers(2, timeout=0)
        assert str(info.value) == "Only 1 of 2 workers registered within 0s"
        with pytest.raises(TimeoutError, match=r"^Only 1 of 2 workers registered within 0s$"):
            s.wait_for_workers(2, timeout=-0.0)
        for bad in (-1, math.nan, math.inf):
            with pytest.raises(ValueError, match="^timeout must be a non-negative finite number$"):
                s.wait_for_workers(1, timeout=bad)
        with pytest.raises(OverflowError):
            s.wait_for_workers(-1)
    finally:
        s.close()
        s2.close()
    # Scheduler.close joined the in-process worker made from it.
    t0 = time.monotonic()
    assert w.join() is None
    assert time.monotonic() - t0 < 0.1
    assert s.n_workers == 1 and s.address == "inproc://0"
    assert s.close() is None


def test_wait_for_workers_answers_a_keyboard_interrupt(interrupt_main_after):
    with velmor.Scheduler() as s:
        t0 = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            interrupt_main_after(0.05)
            s.wait_for_workers(1)
        assert time.monotonic() - t0 < 0.35


def test_in_process_worker_rejects_network_arguments():
    with velmor.Scheduler() as s:
        with pytest.raises(ValueError, match="^TLS args have no effect for in-process workers$"):
            velmor.Worker(s, tls_ca_file="/x", contact_address="h:1")
        with pytest.raises(ValueError, match="^contact_address has no effect for in-process workers$"):
            velmor.Worker(s, contact_address="h:1")
        # a listen address and a bad connect timeout are not looked at
        w = velmor.Worker(s, listen_address="ignored", connect_timeout=-1)
        s.wait_for_workers(1, timeout=5)


def test_tcp_scheduler_port_zero_and_fixed_port_rebound():
    s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
    host, port = s.address.rsplit(":", 1)
    assert host == "127.0.0.1" and int(port) > 0
    assert s.dashboard_address is None
    w = velmor.Worker(s.address, connect_timeout=2)
    s.wait_for_workers(1, timeout=5)
    w.close()
    s.close()
    fixed = int(port)
    s = velmor.Scheduler(f"127.0.0.1:{fixed}", dashboard=False)
    assert s.address == f"127.0.0.1:{fixed}"
    s.close()
    with socket.socket() as probe:  # the port is free again the moment close returns
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as servers bind: TIME_WAIT may remain
        probe.bind(("127.0.0.1", fixed))
        probe.listen(1)


def test_scheduler_bind_failure_and_busy_ws_port():
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        with pytest.raises(RuntimeError) as info:
            velmor.Scheduler(f"127.0.0.1:{port}", dashboard=False)
        assert str(info.value) == ('could not listen on "127.0.0.1:%d" (the address to listen on): io error: '
                                   'Address already in use' % port)
        with pytest.raises(RuntimeError) as info:
            velmor.Scheduler("127.0.0.1:0", dashboard=False, ws_listen_address=f"ws://127.0.0.1:{port}")
        assert str(info.value).startswith(f'ws_listen_address "ws://127.0.0.1:{port}": Io(')


@pytest.fixture
def unix_dir():
    # Socket paths are short; pytest's tmp_path may be too long for one.
    import tempfile
    d = tempfile.mkdtemp(prefix="vlm", dir="/tmp")
    yield d
    import shutil
    shutil.rmtree(d, ignore_errors=True)


def test_network_workers_over_each_transport(unix_dir, tls_files):
    cert, key = tls_files
    cases = [
        (dict(address="127.0.0.1:0"), {}),
        (dict(address=f"unix://{unix_dir}/s.sock"), {}),
        (dict(address="tls://127.0.0.1:0", tls_cert=cert, tls_key=key, tls_ca_file=cert),
         dict(tls_cert=cert, tls_key=key, tls_ca_file=cert)),
    ]
    for sched_kwargs, worker_kwargs in cases:
        with velmor.Scheduler(dashboard=False, **sched_kwargs) as s:
            w = velmor.Worker(s.address, connect_timeout=2, **worker_kwargs)
            s.wait_for_workers(1, timeout=5)
            if s.address.startswith("unix://"):
                assert w.address.startswith(f"unix://{unix_dir}/worker-")
            w.close()
    with velmor.Scheduler("127.0.0.1:0", dashboard=False, ws_listen_address="ws://127.0.0.1:0/velmor") as s:
        assert s.ws_listen_address.startswith("ws://127.0.0.1:") and s.ws_listen_address.endswith("/velmor")
        w = velmor.Worker(s.ws_listen_address, connect_timeout=2)
        assert w.address.startswith("ws://127.0.0.1:")
        s.wait_for_workers(1, timeout=5)
        w.close()


def test_in_process_workers_of_a_listening_scheduler_go_by_the_address_it_lists(unix_dir):
    """An in-process worker of a scheduler that listens takes a port of its own for its peers:
    the Worker object and the worker's log lines must name that address, as the scheduler's
    views do, not the ":0" it asked for."""

    def boom():
        raise ValueError("logged where it ran")

    for address in ("127.0.0.1:0", f"unix://{unix_dir}/s.sock", "ws://127.0.0.1:0/velmor"):
        with velmor.Scheduler(address, dashboard=True, dashboard_address="127.0.0.1:0") as s, \
                velmor.Client(s) as c:
            w = velmor.Worker(s, nthreads=1)
            s.wait_for_workers(1, timeout=5)
            assert not w.address.endswith(":0"), (address, w.address)
            listed = [d["address"] for d in c.get_scheduler_state(workers=True)["workers"]]
            assert listed == [w.address], address
            with pytest.raises(ValueError):
                c.submit(boom).result(timeout=30)
            where = urllib.parse.quote(w.address, safe="")
            url = f"{s.dashboard_address}/api/logs?level=error&worker={where}"
            deadline = time.monotonic() + 60  # the worker's log drain is asynchronous
            while True:
                with urllib.request.urlopen(url, timeout=10) as r:
                    lines = json.loads(r.read())["logs"]
                if any("logged where it ran" in str(l) for l in lines) or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            assert any("logged where it ran" in str(l) for l in lines), (address, lines)
            assert {l["source"]["address"] for l in lines} == {w.address}, address


def test_scheduler_close_is_idempotent_and_with_propagates():
    with pytest.raises(KeyError):
        with velmor.Scheduler() as s:
            raise KeyError("x")
    assert s.close() is None
    assert s.__exit__(None, None, None) is False


def test_scheduler_pinning_logs_its_core():
    out = run_python("import velmor; velmor.Scheduler().close()", VELMOR_SCHEDULER_CORE="0", VELMOR_LOG="lifecycle=info")
    assert out.returncode == 0, out.stderr
    assert "Pinned scheduler event loop to core 0 (of " in out.stderr


# ---- Lifecycle -------------------------------------------------------------------------------

def test_processes_exit_without_close():
    # The bound is on the hosts' start and the exit, timed from after the import (the monotonic
    # clock is the machine's): loading the module is not what is measured, and it takes seconds
    # when the module is built with the sanitizers.
    code = (
        "import socket, time, velmor\n"
        "print(time.monotonic(), flush=True)\n"
        "s = velmor.Scheduler()\n"
        "velmor.Worker(s)\n"
        "t = velmor.Scheduler('127.0.0.1:0', dashboard=False)\n"
        "w = velmor.Worker(t.address)\n"
        "dropped = velmor.Scheduler('127.0.0.1:0', dashboard=False)\n"
        "velmor.Worker(dropped.address)\n"
        "del dropped\n"
        "s.wait_for_workers(1, timeout=5); t.wait_for_workers(1, timeout=5)\n"
        "print('ok')\n"
    )
    out = run_python(code, timeout=30)
    assert out.returncode == 0, out.stderr
    imported, ok = out.stdout.split("\n", 1)
    assert ok == "ok\n"
    assert time.monotonic() - float(imported) < 10


# A daemon thread's call drops the last reference to an argument whose finalizer lets go of the
# interpreter lock and takes it back only once the main thread is finalising the interpreter,
# which then ends that thread in the middle of the drop.
FINALIZER_ACROSS_EXIT = """
import gc, os, threading, velmor
entered_r, entered_w = os.pipe()
wake_r, wake_w = os.pipe()

class Held:
    def __del__(self):
        os.write(entered_w, b"x")
        os.read(wake_r, 1)

class AtFinalisation:
    # On a cycle: collected only while the interpreter finalises. Wakes the thread and waits
    # until it has left its read: ended, or stopped elsewhere.
    def __init__(self, tid):
        self.me, self.write, self.open, self.sleep = self, os.write, open, __import__("time").sleep
        self.path = f"/proc/self/task/{tid}/syscall"
        with open(self.path) as f:
            self.reading = f.read().split()[0]
    def __del__(self):
        self.write(wake_w, b"x")
        while True:
            try:
                with self.open(self.path) as f:
                    now = f.read().split()[0]
            except OSError:
                return
            if now not in (self.reading, "running"):
                return
            self.sleep(0.001)

s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
c = velmor.Client(s.address)  # over TCP: the argument is pickled and dropped by the call
tid = []
def drop():
    tid.append(threading.get_native_id())
    c.map(id, (Held() for _ in range(1)))
threading.Thread(target=drop, daemon=True).start()
os.read(entered_r, 1)
gc.disable()
AtFinalisation(tid[0])
"""


def test_a_finalizer_that_outlasts_the_interpreter_on_a_daemon_thread_leaves_a_clean_exit():
    for _ in range(4):
        runs = [subprocess.Popen([PYTHON, "-c", FINALIZER_ACROSS_EXIT], env=child_env(VELMOR_SUMMARY="off"),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(5)]
        for p in runs:
            out, err = p.communicate(timeout=120)
            assert (p.returncode, out, err) == (0, "", "")


def test_interrupted_constructor_leaves_a_process_that_exits():
    # The constructor's wait is interrupted; the worker thread finishes its start-up on its own and
    # is joined at exit.
    code = (
        "import _thread, signal, threading, velmor\n"
        "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
        "s = velmor.Scheduler()\n"
        "try:\n"
        "    threading.Timer(0.02, _thread.interrupt_main).start()\n"
        "    for _ in range(2000): velmor.Worker(s)\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted')\n"
    )
    out = run_python(code, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "interrupted\n"


def test_thread_count_returns_to_its_level():
    def cycle():
        with velmor.Scheduler() as s:
            velmor.Worker(s, nthreads=2)
            s.wait_for_workers(1, timeout=5)
        t = velmor.Scheduler("127.0.0.1:0", dashboard=False)
        w = velmor.Worker(t.address)
        t.wait_for_workers(1, timeout=5)
        w.close()
        t.close()

    cycle()  # process-wide pools start once
    before = len(os.listdir("/proc/self/task"))
    cycle()
    assert len(os.listdir("/proc/self/task")) == before


def test_cluster_cycles_leave_no_python_objects_behind(monkeypatch):
    # Each cycle starts a scheduler, a worker with its executor thread, and a client running one
    # task whose function travels by value: the executor thread keeps the function it unpickled,
    # and its interpreter state, for its life, and must let go of both as it ends.
    monkeypatch.setenv("VELMOR_EVENT_LOG_CAPACITY", "1000")  # a small log starts faster
    add_one = lambda x: x + 1  # noqa: E731 (a lambda is pickled by value)

    def cycle():
        with velmor.Scheduler(dashboard=False) as s:
            w = velmor.Worker(s, nthreads=1)
            with velmor.Client(s) as c:
                assert c.submit(add_one, 1).result(timeout=20) == 2
            w.close()

    def level():
        # The interpreter's attribute cache keeps the last name strings looked up (a bounded
        # number, but many for a hundred cycles): emptied, only what the cycles kept remains.
        sys._clear_type_cache()
        gc.collect()
        return len(gc.get_objects()), sys.getallocatedblocks()

    for _ in range(3):  # process-wide pools and imports start once
        cycle()
    objects, blocks = level()
    for _ in range(100):
        cycle()
    objects_after, blocks_after = level()
    assert objects_after - objects <= 20
    assert blocks_after - blocks <= 100


# ---- Dashboard -------------------------------------------------------------------------------

def http_get(url, timeout=2):
    import urllib.request
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.status, r.read()


def test_dashboard_explicit_port_busy_leaves_none_and_fixed_port_is_freed():
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        with velmor.Scheduler(dashboard=True, dashboard_address=f"127.0.0.1:{port}") as s:
            assert s.dashboard_address is None
            w = velmor.Worker(s)  # the scheduler serves on without a dashboard
            s.wait_for_workers(1, timeout=5)
    port = free_port()
    s = velmor.Scheduler("127.0.0.1:0", dashboard_address=f"127.0.0.1:{port}")
    assert s.dashboard_address == f"http://127.0.0.1:{port}"
    status, body = http_get(s.dashboard_address + "/health")
    assert status == 200
    s.close()
    with socket.socket() as probe:  # the dashboard's port is free once close returns
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind(("127.0.0.1", port))
        probe.listen(1)


@pytest.mark.parametrize("log", ["velmor=warn", None])
def test_dashboard_default_port_busy_falls_back_to_a_free_port(log):
    busy = socket.socket()
    try:
        busy.bind(("127.0.0.1", 8787))
        busy.listen(1)
    except OSError:
        pass  # another process holds it: busy all the same
    try:
        code = (
            "import velmor\n"
            "s = velmor.Scheduler(dashboard=True)\n"
            "print(s.dashboard_address)\n"
            "s.close()\n"
        )
        out = run_python(code, **({"VELMOR_LOG": log} if log else {}))
        assert out.returncode == 0, out.stderr
        url = out.stdout.strip()
        assert url.startswith("http://127.0.0.1:") and not url.endswith(":8787")
        assert out.stderr.count("Failed to start dashboard on 127.0.0.1:8787: ") == (1 if log else 0)
        # Whoever opens 8787 sees another process's page: where this one went is written to
        # standard error whatever the log filter.
        assert re.search(r"^velmor: the dashboard could not listen on 127\.0\.0\.1:8787 \(.+\); it listens on %s "
                         r"instead$" % re.escape(url), out.stderr, re.M), out.stderr
    finally:
        busy.close()


def test_dashboard_off_leaves_tracing_alone():
    code = (
        "import velmor\n"
        "s = velmor.Scheduler('127.0.0.1:0', dashboard=False)\n"
        "velmor.record_span('x', 1, 2)\n"
        "print(len(velmor.get_spans()))\n"
        "s.close()\n"
        "s = velmor.Scheduler(dashboard=True, dashboard_address='127.0.0.1:0')\n"
        "print(s.dashboard_address is not None)\n"
        "velmor.record_span('x', 1, 2)\n"
        "print(len(velmor.get_spans()) >= 1)\n"
        "s.close()\n"
    )
    out = run_python(code, VELMOR_TRACING_CAPACITY="+5")
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0", "True", "True"]


def test_dashboard_serves_reports_metrics_and_page():
    with velmor.Scheduler(dashboard=True, dashboard_address="127.0.0.1:0") as s:
        velmor.Worker(s)
        s.wait_for_workers(1, timeout=5)
        base = s.dashboard_address
        status, body = http_get(base + "/api/cluster")
        assert status == 200 and __import__("json").loads(body)["workers_total"] == 1
        status, body = http_get(base + "/api/metrics")
        assert status == 200 and b"# TYPE" in body
        status, body = http_get(base + "/")
        assert status == 200 and b"<html" in body.lower()


def test_client_of_the_dashboards_port_fails_at_connect():
    with velmor.Scheduler("127.0.0.1:0", dashboard_address="127.0.0.1:0") as s:
        web = s.dashboard_address[len("http://"):]
        with pytest.raises(ConnectionError) as info:
            velmor.Client(web, connect_timeout=5)
        # The web server answers the client's first frames in HTTP (or hangs up on them).
        assert re.fullmatch(
            r"connect to %s: the peer does not speak the scheduler's protocol \((its answer was not a scheduler "
            r"message|it closed the connection without answering)\): check that this is the scheduler's address, not "
            r"its dashboard's or another service's" % re.escape(web), str(info.value)), str(info.value)
        assert isinstance(info.value.__cause__, ConnectionError)
        with velmor.Client(s.address, connect_timeout=5) as c:  # the scheduler's own port answers
            assert c.scheduler_address == s.address


def test_worker_of_the_dashboards_port_stops_saying_so():
    # The constructor returns before the worker registers; the web server's answer to the
    # registration ends the worker with a line that names the mistake.
    code = (
        "import velmor\n"
        "s = velmor.Scheduler('127.0.0.1:0', dashboard_address='127.0.0.1:0')\n"
        "w = velmor.Worker(s.dashboard_address[len('http://'):], connect_timeout=5)\n"
        "w.wait_closed()\n"
        "print(w.address)\n"
        "s.close()\n"
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    lines = [l for l in out.stderr.splitlines() if l.startswith("VELMOR_WORKER_STOPPED")]
    assert len(lines) == 1 and re.fullmatch(
        r"VELMOR_WORKER_STOPPED Worker %s stopped: the peer at its scheduler address does not speak the scheduler's "
        r"protocol \(its answer was not a scheduler message, serialization error: .+\): check that this is the "
        r"scheduler's address, not its dashboard's or another service's" % re.escape(out.stdout.strip()),
        lines[0]), out.stderr


CLOSED_UNANSWERED = (
    "connect to %s: the scheduler closed the connection before answering: it does so when it is at its limit of "
    "connections awaiting registration (VELMOR_MAX_UNREGISTERED_CONNECTIONS) or shutting down"
)
NOT_A_SCHEDULER = (
    "connect to %s: the peer does not speak the scheduler's protocol (its answer was not a scheduler message): "
    "check that this is the scheduler's address, not its dashboard's or another service's"
)


# A listener that hangs up at once says nothing a client could read, as a scheduler at its cap
# does; one that answers in another protocol is still told apart.
@pytest.mark.parametrize("answer, expected", [(None, CLOSED_UNANSWERED), (b"HTTP/1.1 400 Bad Request\r\n\r\n", NOT_A_SCHEDULER)])
def test_client_tells_a_silent_hang_up_from_a_foreign_answer(answer, expected):
    listener = socket.create_server(("127.0.0.1", 0))
    address = "127.0.0.1:%d" % listener.getsockname()[1]

    def serve():
        with listener:
            conn, _ = listener.accept()
            with conn:
                if answer is not None:
                    conn.recv(1)  # the client has written: the answer comes after its frames
                    conn.sendall(answer)
                    conn.shutdown(socket.SHUT_WR)
                    while conn.recv(65536):
                        pass

    server = threading.Thread(target=serve, daemon=True)
    server.start()
    with pytest.raises(ConnectionError) as info:
        velmor.Client(address, connect_timeout=5)
    assert str(info.value) == expected % address
    server.join(timeout=10)


# At the cap a newcomer takes the place of the connection that has waited longest without
# registering: silent connections holding every place keep no client out.
def test_client_gets_in_while_silent_connections_hold_every_place():
    code = (
        "import socket, velmor\n"
        "s = velmor.Scheduler('127.0.0.1:0')\n"
        "host, port = s.address.rsplit(':', 1)\n"
        "silent = [socket.create_connection((host, int(port))) for _ in range(2)]  # every place\n"
        "with velmor.Client(s.address, connect_timeout=5) as c:\n"
        "    print(c.scheduler_address)\n"
        "silent[0].settimeout(10)\n"
        "print(silent[0].recv(1) == b'')  # the longest waiting gave its place up\n"
        "for x in silent: x.close()\n"
        "s.close()\n"
    )
    out = run_python(code, VELMOR_MAX_UNREGISTERED_CONNECTIONS="2")
    assert out.returncode == 0, out.stderr
    address, closed = out.stdout.strip().split("\n")
    assert closed == "True"
    assert "VELMOR_REFUSED over-unregistered-cap peer=127.0.0.1 count=1 total=1: closed to make room" in out.stderr


def test_versions_report_lists_imported_third_party_packages():
    pytest.importorskip("numpy")  # the child reports it
    code = (
        "import sys, types, json, urllib.request, numpy, velmor\n"
        "for name, version in (('a.b', '1'), ('_priv', '1'), ('notstr', 3), ('json', '9')):\n"
        "    m = types.ModuleType(name); m.__version__ = version; sys.modules[name] = m\n"
        "s = velmor.Scheduler(dashboard=True, dashboard_address='127.0.0.1:0')\n"
        "body = urllib.request.urlopen(s.dashboard_address + '/api/versions', timeout=5).read()\n"
        "print(json.dumps(json.loads(body)['versions'], sort_keys=True))\n"
        "s.close()\n"
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    versions = __import__("json").loads(out.stdout)
    assert versions["numpy"] and versions["python"].count(".") == 2
    assert not {"a.b", "_priv", "notstr", "json"} & set(versions)


def test_client_of_a_tcp_scheme_address_names_the_form():
    with pytest.raises(ValueError) as info:
        velmor.Client("tcp://127.0.0.1:8786")
    assert str(info.value).startswith(
        'address "tcp://127.0.0.1:8786" begins with "tcp://", a scheme this system does not use: a TCP address has no '
        'scheme, as in "127.0.0.1:8786"'), str(info.value)


def inc(x):
    return x + 1


GATE = threading.Event()


def held():
    return GATE.wait(60)


def test_timeouts_say_there_are_no_workers_or_the_worker_is_unknown():
    """A wait that can never end says why: the cluster has no workers, or the task may only run
    on a worker the scheduler does not know."""
    no_workers = "\nThe cluster has no workers: nothing runs until a worker connects to the scheduler."
    with velmor.Scheduler() as s, velmor.Client(s) as c:
        f = c.submit(inc, 1)
        waits = [
            lambda: f.result(timeout=0.2),
            lambda: c.gather([f], timeout=0.2),
            lambda: velmor.wait([f], timeout=0.2),
            lambda: list(velmor.as_completed([f], timeout=0.2)),
        ]
        for wait in waits:
            with pytest.raises(TimeoutError) as info:
                wait()
            assert str(info.value).endswith(no_workers), str(info.value)
        velmor.Worker(s)
        assert f.result(timeout=60) == 2
        g = c.submit(inc, 2, workers=["tcp://10.255.0.1:1234"])
        for wait in (lambda: g.result(timeout=0.2), lambda: c.gather([g], timeout=0.2)):
            with pytest.raises(TimeoutError) as info:
                wait()
            assert str(info.value).endswith(
                "\nTask %s can run on none of the 1 connected workers: the workers it was restricted to (workers=) are "
                "unknown to the scheduler or gone." % g.key), str(info.value)
        # A wait that merely ran out of time says nothing more.
        GATE.clear()
        h = c.submit(held)
        with pytest.raises(TimeoutError) as info:
            h.result(timeout=0.2)
        GATE.set()
        assert str(info.value).endswith("Use client.dump_state() to inspect scheduler state"), str(info.value)


# ---- Settings: every unusable value is named once on standard error ------------------------

# Runs a TCP cluster of two workers with memory limits through a map, a transfer of compressible
# data between the workers and a gather: every setting of the table is read on the way.
SETTINGS_WORKLOAD = """
import velmor
import numpy as np
s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
ws = [velmor.Worker(s.address, nthreads=1, memory_limit=1 << 30) for _ in range(2)]
s.wait_for_workers(2, timeout=60)
with velmor.Client(s.address) as c:
    a = c.submit(np.zeros, 1 << 20, workers=[ws[0].address])
    b = c.submit(np.ones, 1 << 20, workers=[ws[1].address])
    total = c.submit(np.add, a, b, workers=[ws[1].address])
    assert float(c.submit(np.sum, total).result(timeout=60)) == float(1 << 20)
    assert c.gather(c.map(abs, [-1, -2]), timeout=60) == [1, 2]
for w in ws:
    w.close()
s.close()
"""

SETTINGS_WARNINGS = [
    ("VELMOR_TRANSFER_TIMEOUT", "abc", '(not a duration); using the default 120s'),
    ("VELMOR_SPILL_FRACTION", "2", "(not a number strictly between 0 and 1); using the default 0.5"),
    ("VELMOR_SPILL_FRACTION", "half", "(not a number strictly between 0 and 1); using the default 0.5"),
    ("VELMOR_ZSTD_LEVEL", "x", "(not an integer); using the default 3"),
    ("VELMOR_LOG", "verbose", '("verbose" is not a level (error, warn, info, debug, trace) or target=level); '
                              "using the default error"),
    ("VELMOR_COMPRESS_THREADS", "many", "(not an unsigned integer); using the default 4"),
    ("VELMOR_MAP_BATCH_SIZE", "0", "(not a whole number of tasks above 0); using the default 1000"),
    ("VELMOR_PEER_SEND_TIMEOUT", "30 sec", "(not a duration such as 30, 30s or 500ms); using the default 30s"),
    ("VELMOR_NO_COMPRESS", "yes", "(not 1 (on) or 0 (off)); using off"),
    ("VELMOR_LOG_CAPTURE_LEVEL", "loud", "(not a level (error, warn, info, debug, trace)); using the default info"),
    ("VELMOR_EVENT_LOG_CAPACITY", "lots", "(not a whole number of events above 0); using the default 200000"),
    ("VELMOR_SCHEDULER_CORE", "99", "(this machine has %d cores, numbered from 0); using the last core, %d"
     % (os.sysconf("SC_NPROCESSORS_CONF"), os.sysconf("SC_NPROCESSORS_CONF") - 1)),
    ("VELMOR_LOG_BUFFER_CAPACITY", "0", "(out of range: from 1 to 1000000); using the default 50000"),
    ("VELMOR_SUMMARY", "abc", "(not a duration such as 5, 5s or 500ms, nor 0, false or off); using the default 5s"),
]


@pytest.mark.parametrize("name,value,rest", SETTINGS_WARNINGS, ids=["%s=%s" % (n, v) for n, v, _ in SETTINGS_WARNINGS])
def test_an_unusable_setting_is_named_once_on_standard_error(name, value, rest):
    pytest.importorskip("numpy")
    r = run_python(SETTINGS_WORKLOAD, timeout=120, **{name: value})
    assert r.returncode == 0, r.stderr[-3000:]
    lines = [l for l in r.stderr.splitlines() if name + "=" in l]
    assert lines == ['velmor: ignoring %s="%s" %s' % (name, value, rest)], r.stderr[-3000:]


def test_usable_settings_are_taken_without_a_word():
    pytest.importorskip("numpy")
    r = run_python(SETTINGS_WORKLOAD, timeout=120, VELMOR_PEER_SEND_TIMEOUT="30 s", VELMOR_NO_COMPRESS="0",
                   VELMOR_ZSTD_LEVEL="+5", VELMOR_LOG="error", VELMOR_SPILL_FRACTION="0.6",
                   VELMOR_SPILL_TARGET_FRACTION="0.55")
    assert r.returncode == 0, r.stderr[-3000:]
    assert "velmor: " not in r.stderr, r.stderr[-3000:]


def test_settings_read_late_are_named_when_an_in_process_cluster_starts():
    # An in-process run never compresses or spills: these were read, and named, only then.
    code = (
        "import velmor\n"
        "s = velmor.Scheduler()\n"
        "w = velmor.Worker(s)\n"
        "with velmor.Client(s) as c:\n"
        "    assert c.submit(abs, -1).result(timeout=60) == 1\n"
        "w.close()\n"
        "s.close()\n"
    )
    r = run_python(code, VELMOR_NO_COMPRESS="yes", VELMOR_SPILL_NO_COMPRESS="true", VELMOR_ZSTD_LEVEL="x",
                   VELMOR_SPILL_FRACTION="0.9", VELMOR_SPILL_TARGET_FRACTION="0.95")
    assert r.returncode == 0, r.stderr[-3000:]
    assert sorted(l for l in r.stderr.splitlines() if l.startswith("velmor: ")) == [
        'velmor: VELMOR_SPILL_TARGET_FRACTION="0.95" has no effect: it is not below VELMOR_SPILL_FRACTION (0.9), '
        "where spilling starts anyway",
        'velmor: ignoring VELMOR_NO_COMPRESS="yes" (not 1 (on) or 0 (off)); using off',
        'velmor: ignoring VELMOR_SPILL_NO_COMPRESS="true" (not 1 (on) or 0 (off)); using off',
        'velmor: ignoring VELMOR_ZSTD_LEVEL="x" (not an integer); using the default 3',
    ], r.stderr[-3000:]


def readme_setting_names():
    text = open(os.path.join(os.path.dirname(__file__), "..", "..", "README.md")).read()
    section = text.split("\n## Settings\n", 1)[1].split("\n## ", 1)[0]
    return sorted(set(re.findall(r"`(VELMOR_[A-Z0-9_]+)`", section)))


def test_an_unknown_velmor_variable_is_named_once_with_a_setting_only_when_it_is_a_likely_typo():
    # Every documented setting is known: set, none of them draws the line; the misspelt ones do,
    # once for the process although three hosts start. A name only nearest by edit count (one
    # that no typo makes) is not offered.
    documented = {name: "" for name in readme_setting_names()}
    assert len(documented) > 60, sorted(documented)
    code = (
        "import velmor\n"
        "s = velmor.Scheduler()\n"
        "velmor.Worker(s)\n"
        "velmor.Client(s).close()\n"
        "s.close()\n"
    )
    # (those that would write files or debug text stay unset)
    documented.update(VELMOR_HOMES_DEBUG=None, VELMOR_DUMP_STRUCTURED=None, VELMOR_DEATH_DUMP_DIR=None)
    r = run_python(code, VELMOR_DASHBOARD_PORT="8787", VELMOR_SPILL_FRACTON="0.6", **documented)
    assert r.returncode == 0, r.stderr[-3000:]
    lines = [l for l in r.stderr.splitlines() if "no setting has this name" in l]
    assert lines == [
        "velmor: ignoring VELMOR_DASHBOARD_PORT (no setting has this name)",
        "velmor: ignoring VELMOR_SPILL_FRACTON (no setting has this name; did you mean VELMOR_SPILL_FRACTION?)",
    ], r.stderr[-3000:]


def test_a_client_after_close_or_without_its_scheduler_says_a_new_client_is_needed():
    s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
    c = velmor.Client(s.address)
    f = c.submit(inc, 1)  # no worker: waits until the connection ends
    s.close()
    with pytest.raises(ConnectionError):
        f.result(timeout=60)
    with pytest.raises(RuntimeError) as info:
        c.submit(inc, 2)
    assert re.fullmatch(r"this Client lost its scheduler at %s \(.+\): a Client does not reconnect; make a new "
                        r"velmor\.Client once the scheduler is reachable" % re.escape(s.address),
                        str(info.value)), str(info.value)
    c.close()
    with pytest.raises(RuntimeError) as info:
        c.submit(inc, 2)
    assert str(info.value) == ("this Client is closed (Client.close() was called): make a new velmor.Client to send "
                               "more work")
