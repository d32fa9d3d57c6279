"""The client against a scheduler that never answers: a loopback socket that accepts and reads.

These need no cluster: start-up, refusals, lost connections, waits that a keyboard interrupt
ends, and the bounded card query.
"""
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

import velmor

PYTHON = sys.executable  # children run on the interpreter the tests run on
PYTHONPATH = os.path.join(os.path.dirname(__file__), "..", "..", "python")


# The scheduler's answer to the question a client asks once it has registered (the state of
# no key, under the query id 2**64 - 1): a message frame (kind 0, big-endian length) holding
# the QueryResponse envelope (3) of a TaskState answer (0) with an empty key and no state.
PROBE_ANSWER = (lambda body: b"\0" + struct.pack(">I", len(body)) + body)(struct.pack("<IIQQB", 3, 0, 2**64 - 1, 0, 0))


class SilentScheduler:
    """Accepts connections on 127.0.0.1 and reads everything; it answers only the client's
    start-up question, at once."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.conns = []
        self.drains = []  # one reader per connection; it ends when the client closes its end
        self.accepted = threading.Event()  # set once a connection has been taken in
        self.received = 0
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            # Known before the client hears the answer: a caller that waits for the readers
            # to end never misses the one of a connection it has just closed.
            drain = threading.Thread(target=self._drain, args=(conn,), daemon=True)
            self.drains.append(drain)
            drain.start()
            conn.sendall(PROBE_ANSWER)
            self.accepted.set()

    def _drain(self, conn):
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                return
            if not data:
                return
            self.received += len(data)

    def wait_drained(self, timeout=60):
        """Waits until every connection's reader has seen its client close."""
        for drain in list(self.drains):
            drain.join(timeout)
            assert not drain.is_alive(), "a client connection stayed open"

    def drop_all(self):
        for c in self.conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()

    def close(self):
        self.drop_all()
        self.sock.close()


@pytest.fixture
def silent():
    s = SilentScheduler()
    yield s
    s.close()


@pytest.fixture
def client(silent):
    c = velmor.Client(silent.address, connect_timeout=2)
    yield c
    c.close()


def test_identity_repr_and_properties(client, silent):
    m = re.fullmatch(r'<velmor\.Client: scheduler="(.*)" id="client-(\d+)-([0-9a-f]{16})">', repr(client))
    assert m and m.group(1) == silent.address
    assert client.scheduler_address == silent.address
    assert client.asynchronous is False
    assert client.dashboard_address is None
    assert client._local_result_state_sizes() == (0, 0)
    # The generated keys carry the same per-process token, after the client number; the
    # function's name stays first.
    f = client.submit(abs, -1)
    assert re.fullmatch(r"abs-%s-%s-1" % (m.group(2), m.group(3)), f.key)
    assert f.status == "pending" and f.done is False
    assert f.__dask_tokenize__() == ("Future", f.key)
    assert type(f).__dask_future__ is True
    with velmor.Client(silent.address, dashboard_address="http://x") as other:
        assert other.dashboard_address == "http://x"
        assert int(re.search(r"client-(\d+)-", repr(other)).group(1)) == int(m.group(2)) + 1


def test_future_repr_and_card_escape_the_key(client):
    f = client.submit(abs, 1, key='a"b&<c>\'\n')
    assert repr(f) == '<velmor.Future: status=pending, key="a\\"b&<c>\'\\n">'
    card = f._repr_html_()
    assert "a&quot;b&amp;&lt;c&gt;&#39;\n</div>" in card and "#6e7781" in card


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: velmor.Client(3), "scheduler must be a Scheduler object or a string address"),
        (lambda: velmor.Client("127.0.0.1:1", connect_timeout=None), "must be real number, not NoneType"),
        (lambda: velmor.Client("127.0.0.1:1", connect_timeout=-1), "connect_timeout must be a non-negative finite number"),
        (lambda: velmor.Client("127.0.0.1:1", connect_timeout=float("nan")), "connect_timeout must be"),
        (lambda: velmor.Client("127.0.0.1:99999"), 'invalid port "99999" in address "127.0.0.1:99999" (the '
         "scheduler's address): a port is a whole number from 0 to 65535 (0 asks the system for a free one)"),
    ],
)
def test_constructor_refusals(make, text):
    with pytest.raises((TypeError, ValueError), match=re.escape(text)):
        make()


def test_start_failure_is_a_connection_error():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()  # nothing listens there now
    with pytest.raises(ConnectionError, match=r"^connect to 127\.0\.0\.1:%d: " % port):
        velmor.Client("127.0.0.1:%d" % port, connect_timeout=2)


def test_scatter_of_an_unpicklable_value_says_why(client):
    with pytest.raises(RuntimeError) as info:
        client.scatter(threading.Lock())
    assert re.fullmatch(r"failed to serialize scatter data scatter-\S+: TypeError: cannot pickle '_thread\.lock' "
                        r"object", str(info.value)), str(info.value)
    assert isinstance(info.value.__cause__, TypeError)
    assert str(info.value.__cause__) == "cannot pickle '_thread.lock' object"


def test_repr_stats_gives_up_after_a_second(client):
    t0 = time.monotonic()
    assert client._repr_stats() is None
    assert 0.9 <= time.monotonic() - t0 < 2.5


@pytest.mark.parametrize(
    "call",
    [
        lambda c, f: f.result(),
        lambda c, f: c.gather([f]),
        lambda c, f: velmor.wait([f]),
        lambda c, f: velmor._as_completed_ready([f]),
        lambda c, f: c.restart(timeout=30),
        lambda c, f: c.get_scheduler_state(),
        lambda c, f: c.dump_state(),
        lambda c, f: c.submit_expression(b"expr", ["k"]),
    ],
    ids=["result", "gather", "wait", "as_completed", "restart", "query", "dump_state", "submit_expression"],
)
def test_keyboard_interrupt_ends_a_wait(client, call, interrupt_main_after):
    f = client.submit(abs, -1)
    t0 = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        interrupt_main_after(0.05)
        call(client, f)
    # The scheduler never answers: only the interrupt can end the call, at the end of a slice of
    # the wait (a loaded machine may take a while to run the interrupting thread and the waiting one).
    assert time.monotonic() - t0 < 10


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda c, f: f.result(timeout=5), r"Connection to scheduler closed before {key} was delivered \(scheduler recv ended: .*\)\."),
        (lambda c, f: c.gather([f], timeout=5), r"Connection to scheduler closed before gather completed \(scheduler recv ended: .*\)\."),
        (lambda c, f: velmor.wait([f], timeout=5), r"Connection to scheduler closed before wait completed \(.*\)\."),
        (lambda c, f: velmor._as_completed_ready([f], None, 5), r"Connection to scheduler closed before as_completed yielded \(.*\)\."),
        (lambda c, f: c.restart(timeout=5), r"Connection to scheduler closed before restart completed \(.*\)\."),
    ],
    ids=["result", "gather", "wait", "as_completed", "restart"],
)
def test_lost_connection_names_its_reason(client, silent, call, text):
    f = client.submit(abs, -1)
    assert silent.accepted.wait(30)  # a drop before the accept would leave the client connected
    timer = threading.Timer(0.1, silent.drop_all)
    timer.start()
    with pytest.raises(ConnectionError, match=text.format(key=re.escape(f.key))):
        call(client, f)
    timer.join()
    assert f.status == "cancelled" and f.done is True


def test_query_outstanding_when_the_connection_ends_fails(client, silent):
    assert silent.accepted.wait(30)
    threading.Timer(0.1, silent.drop_all).start()
    with pytest.raises(RuntimeError, match="^Query failed$"):
        client.dump_state()


@pytest.mark.parametrize(
    "call",
    [
        lambda c, f: f.result(timeout=-1),
        lambda c, f: f.wait_for_result(timeout=float("inf")),
        lambda c, f: c.gather([f], timeout=float("nan")),
        lambda c, f: velmor.wait([f], timeout=1e300),
        lambda c, f: velmor._as_completed_ready([f], None, -0.1),
        lambda c, f: c.restart(timeout=-5),
    ],
)
def test_bad_timeouts_are_refused_before_waiting(client, call):
    f = client.submit(abs, -1)
    t0 = time.monotonic()
    with pytest.raises(ValueError, match="^timeout must be a non-negative finite number$"):
        call(client, f)
    assert time.monotonic() - t0 < 0.1


def test_timeouts_and_polls(client):
    f = client.submit(abs, -1)
    with pytest.raises(TimeoutError, match=r"^Future result not ready after 0\.1s \(task: abs-.*\)\nUse client\.dump_state\(\) to inspect scheduler state$"):
        f.result(timeout=0.1)
    with pytest.raises(TimeoutError, match=r"^gather\(\) timed out after 0s$"):
        client.gather([f], timeout=0)
    with pytest.raises(TimeoutError, match=r"^wait\(\) timed out after 0\.05s$"):
        velmor.wait([f], timeout=0.05)
    with pytest.raises(TimeoutError, match=r"^as_completed\(\) timed out after 0\.05s$"):
        velmor._as_completed_ready([f], None, 0.05)
    assert velmor._as_completed_ready([f], None, 0) == ([], 0)
    with pytest.raises(TimeoutError, match=r"^client\.restart\(\) did not complete within 0s$"):
        client.restart(timeout=0)


def test_close_twice_with_block_and_sends_afterwards(silent):
    c = velmor.Client(silent.address)
    f = c.submit(abs, 1)
    with pytest.raises(ZeroDivisionError):
        with c:
            1 / 0
    assert c.close() is None and c.close() is None
    for call in (lambda: c.submit(abs, 1), lambda: c.scatter(1), lambda: c.restart(), lambda: c.close_worker("w", "r"),
                 lambda: c.get_scheduler_state(), lambda: c.map(abs, [1])):
        with pytest.raises(RuntimeError, match=r"^this Client is closed \(Client\.close\(\) was called\): make a new "
                                               r"velmor\.Client to send more work$"):
            call()
    assert c.map(abs, []) == []
    assert c._repr_stats() is None
    with pytest.raises(ConnectionError, match=r"closed before .* was delivered \(Client\.close\(\) was called\)\.$"):
        f.result(timeout=1)
    f.release()  # after close it drops the release quietly


def test_thread_count_is_unchanged_after_a_second_cycle(silent):
    def cycle():
        with velmor.Client(silent.address) as c:
            c.submit(abs, 1)

    # The stand-in's reader of each connection is a thread too: counted once it has ended.
    cycle()
    silent.wait_drained()
    before = threading.active_count(), len(os.listdir("/proc/self/task"))
    cycle()
    silent.wait_drained()
    assert (threading.active_count(), len(os.listdir("/proc/self/task"))) == before


def test_argument_refusals(client):
    with pytest.raises(TypeError, match="a text cannot be taken as a sequence"):
        client.submit(abs, 1, workers="w1")
    with pytest.raises(TypeError):
        client.submit(abs, 1, priority=None)
    with pytest.raises(OverflowError, match="priority -9223372036854775808 cannot be negated") as e:
        client.submit(abs, 1, priority=-(2**63))
    assert "while processing 'priority'" in e.value.__notes__
    with pytest.raises(ValueError, match="^velmor_nbytes must be non-negative$"):
        client.submit(abs, 1, velmor_nbytes=-1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        client.scatter(1, colour=True)
    with pytest.raises(NotImplementedError, match="^Client.scatter does not support broadcast, direct, timeout, asynchronous yet$"):
        client.scatter(1, broadcast=True, direct=True, timeout=1, asynchronous=False)
    with pytest.raises(TypeError):
        client.compute(1, sync=1)
    with pytest.raises(TypeError, match="while processing|cannot be converted"):
        client.get_scheduler_state(workers=1)
    with pytest.raises(TypeError, match="expected tuple of length 2, but got tuple of length 3"):
        velmor.record_event("k", None, [("a", "b", "c")])
    with pytest.raises(RecursionError):
        deep = []
        for _ in range(100000):
            deep = [deep]
        client.submit(abs, deep)


def test_map_batches_follow_the_setting(client, monkeypatch):
    monkeypatch.setenv("VELMOR_MAP_BATCH_SIZE", "2")
    fs = client.map(abs, range(5), key="x")
    assert [f.key.rsplit("-", 1)[0] for f in fs] == ["x"] * 5
    nums = [int(f.key.rsplit("-", 1)[1]) for f in fs]
    assert nums == list(range(nums[0], nums[0] + 5))
    assert len(client.map(abs, [1, 2, 3], [10, 20])) == 2
    assert client.map(abs, []) == []


def test_two_processes_get_distinct_ids_and_keys(silent):
    code = (
        "import velmor\n"
        "c = velmor.Client(%r)\n"
        "print(repr(c).split('id=')[1], c.submit(abs, 1).key)\n"
        "c.close()\n" % silent.address
    )
    env = dict(os.environ, PYTHONPATH=PYTHONPATH)
    procs = [subprocess.Popen([PYTHON, "-c", code], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(2)]
    outs = [p.communicate(timeout=60) for p in procs]
    for p, (_, err) in zip(procs, outs):
        assert p.returncode == 0, err
    ids = [o.split()[0] for o, _ in outs]
    keys = [o.split()[1] for o, _ in outs]
    assert all(i.startswith('"client-0-') for i in ids)
    assert ids[0] != ids[1] and keys[0] != keys[1]
    assert all(k.startswith("abs-0-") for k in keys)


def test_exiting_without_close_exits_cleanly(silent):
    code = (
        "import velmor\n"
        "c = velmor.Client(%r)\n"
        "fs = c.map(abs, range(100))\n" % silent.address
    )
    env = dict(os.environ, PYTHONPATH=PYTHONPATH)
    out = subprocess.run([PYTHON, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr


@pytest.mark.parametrize("call", ["f.result()", "velmor.wait([f])", "c.gather([f])"])
def test_exit_while_a_daemon_thread_waits_is_clean(silent, call):
    # The interpreter ends a daemon thread that takes its lock back during finalisation; that
    # thread must unwind out of the wait, not abort the exiting process. The race is narrow,
    # so the exit is repeated in parallel children.
    code = (
        "import threading, velmor\n"
        "c = velmor.Client(%r)\n"
        "f = c.submit(abs, -1)\n"
        "started = threading.Event()\n"
        "def waiter():\n"
        "    started.set()\n"
        "    %s\n"
        "for _ in range(4):\n"
        "    threading.Thread(target=waiter, daemon=True).start()\n"
        "started.wait()\n" % (silent.address, call)
    )
    env = dict(os.environ, PYTHONPATH=PYTHONPATH)
    children = [
        subprocess.Popen([PYTHON, "-c", code], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for _ in range(12)
    ]
    results = [(p.wait(timeout=120), p.stderr.read()) for p in children]
    for p in children:
        p.stdout.close()
        p.stderr.close()
    assert [r for r in results if r[0] != 0] == []


def test_close_writes_what_was_queued_before_it(silent):
    c = velmor.Client(silent.address)
    time.sleep(0.05)
    start = silent.received
    c.submit(len, os.urandom(200_000))  # incompressible
    c.close()  # straight away: the submission is still queued
    deadline = time.monotonic() + 2
    while silent.received - start < 200_000 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert silent.received - start >= 200_000
