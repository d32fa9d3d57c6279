import functools
import inspect
import os
import ssl
import subprocess
import sys

import numpy as np
import pytest

import velmor

PYTHON = "/usr/bin/python3"
PYTHONPATH = os.path.join(os.path.dirname(__file__), "..", "..", "python")

SCHEDULER_KEYS = [
    "transition_total_count", "transition_total_ms", "transition_total_us",
    "handle_update_graph_count", "handle_update_graph_ms", "handle_update_graph_us",
    "handle_task_finished_count", "handle_task_finished_ms", "handle_task_finished_us",
    "transition_released_waiting_count", "transition_released_waiting_us",
    "transition_waiting_processing_count", "transition_waiting_processing_us",
    "transition_processing_memory_count", "transition_processing_memory_us",
    "tasks_submitted", "tasks_completed", "messages_sent_to_workers", "messages_sent_to_clients",
    "messages_received", "batches_received", "wire_sends_to_workers", "wire_sends_to_clients",
    "wire_recv_from_workers", "wire_recv_from_clients",
]
WORKER_KEYS = [
    f"{t}_{s}"
    for t in ("task_execute", "exec_acquire_gil", "exec_deserialize", "exec_call", "exec_serialize_result")
    for s in ("count", "ms", "us")
] + [
    "tasks_executed", "tasks_failed", "messages_sent", "messages_received", "wire_sends_to_scheduler",
    "wire_recv_from_scheduler", "wire_batches_recv_from_scheduler",
]
PYTHON_KEYS = [
    f"{t}_{s}"
    for t in ("submit_total", "cloudpickle_dumps", "cloudpickle_loads", "future_result_wait")
    for s in ("count", "ms", "us")
] + ["submits", "wire_sends_to_scheduler", "wire_recv_from_scheduler", "func_cache_hits", "func_cache_misses"]


def run_fresh(code):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELMOR_")}
    env["PYTHONPATH"] = PYTHONPATH
    out = subprocess.run([PYTHON, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout


@pytest.fixture
def tracing():
    """A fresh, empty span buffer of the requested capacity; recording off afterwards."""

    def start(capacity=1000):
        velmor.disable_tracing()
        velmor.enable_tracing(capacity)
        velmor.get_spans()

    yield start
    velmor.disable_tracing()
    velmor.get_spans()


def test_fresh_process_metrics_and_ids():
    code = (
        "import velmor\n"
        "m = velmor.get_metrics()\n"
        "print(sorted(m))\n"
        "for g in ('scheduler', 'worker', 'python'):\n"
        "    print(list(m[g]))\n"
        "    print(all(type(v) is float and v == 0.0 for v in m[g].values()))\n"
        "print(velmor.new_span_id(), velmor.new_span_id(), velmor.new_trace_id(), velmor.new_trace_id())\n"
        "velmor.enable_tracing(10)\n"
        "velmor.record_span('s', 1, 2)\n"
        "print(velmor.get_spans()[0]['span_id'], velmor.new_span_id())\n"
    )
    lines = run_fresh(code).splitlines()
    assert lines[0] == "['python', 'scheduler', 'worker']"
    assert lines[1] == str(SCHEDULER_KEYS) and lines[2] == "True"
    assert lines[3] == str(WORKER_KEYS) and lines[4] == "True"
    assert lines[5] == str(PYTHON_KEYS) and lines[6] == "True"
    assert (len(SCHEDULER_KEYS), len(WORKER_KEYS), len(PYTHON_KEYS)) == (25, 22, 17)
    # The span recorder takes its ids from the same counter as new_span_id.
    assert lines[7] == "1 2 1 2"
    assert lines[8] == "3 4"


def test_reset_metrics_zeroes_everything():
    assert velmor.reset_metrics() is None
    m = velmor.get_metrics()
    assert all(v == 0.0 for g in m.values() for v in g.values())


def test_enable_tracing_publishes_the_capacity_to_the_environment():
    code = (
        "import subprocess, sys, velmor\n"
        "velmor.enable_tracing(1234)\n"
        # A child started without an explicit environment inherits the process's own.
        "subprocess.run([sys.executable, '-c', "
        "'import os; print(os.environ.get(\"VELMOR_TRACING_CAPACITY\"))'], check=True)\n"
    )
    assert run_fresh(code) == "1234\n"


# The report tests run in a fresh process: once any scheduler has started in a process, its
# metrics span is recorded every second while tracing is on, and could land among these spans.


def test_trace_report_golden_text():
    code = (
        "import velmor\n"
        "velmor.enable_tracing(1000)\n"
        "velmor.record_span('b.span', 0, 1000)\n"
        "velmor.record_span('b.span', 10_000, 13_000)\n"
        "velmor.record_span('a', 5, 1505)\n"
        "velmor.record_span('a.longer', 10, 5)  # ends before it starts: duration 0\n"
        "velmor.record_span('a_name_that_is_longer_than_thirty_bytes', 0, 2_000_000)\n"
        "print(repr(velmor.get_trace_report()))\n"
        "print(repr(velmor.get_trace_report()))\n"
    )
    first, second = run_fresh(code).splitlines()
    expected = (
        "=== Trace Analysis (5 spans) ===\n"
        "\n"
        "Span Timings (\u03bcs):\n"
        "                                      avg        p50        p99        max\n"
        "a                                     1.5        1.5        1.5        1.5\n"
        "a.longer                              0.0        0.0        0.0        0.0\n"
        "a_name_that_is_longer_than_thirty_bytes     2000.0     2000.0     2000.0     2000.0\n"
        "b.span                                2.0        3.0        3.0        3.0\n"
    )
    assert eval(first) == expected
    # The report took the spans out.
    assert eval(second) == "No spans collected. Call enable_tracing() before running tasks."


def test_report_percentiles_use_integer_indices():
    code = (
        "import velmor\n"
        "velmor.enable_tracing(1000)\n"
        "for d in range(1, 201):  # durations 1..200 us\n"
        "    velmor.record_span('p', 0, d * 1000)\n"
        "print(velmor.get_trace_report().splitlines()[-1])\n"
    )
    row = run_fresh(code).split()
    # avg 100.5; p50 = sorted[100] = 101; p99 = sorted[198] = 199; max 200
    assert row == ["p", "100.5", "101.0", "199.0", "200.0"]


def test_get_spans_drains_and_describes_each_span(tracing):
    tracing()
    velmor.record_span("client.gather", 10, 5, trace_id=7, parent_span_id=3, count=2, keys=["k-1", "k-2"])
    velmor.record_span("python.mine", 1, 4)
    spans = velmor.get_spans()
    assert [list(s) for s in spans] == [
        ["trace_id", "span_id", "parent_span_id", "name", "start_ns", "end_ns", "duration_ns", "count", "keys",
         "metadata"]
    ] * 2
    first, second = spans
    assert first["name"] == "client.gather" and second["name"] == "python.mine"
    assert (first["trace_id"], first["parent_span_id"], first["count"]) == (7, 3, 2)
    assert (first["start_ns"], first["end_ns"], first["duration_ns"]) == (10, 5, 0)
    assert first["keys"] == ["k-1", "k-2"] and first["metadata"] == []
    assert second["count"] is None and second["keys"] == [] and second["duration_ns"] == 3
    assert second["span_id"] > first["span_id"]
    assert velmor.get_spans() == []
    assert velmor.get_trace_report() == "No spans collected. Call enable_tracing() before running tasks."


def test_capacity_keeps_the_newest_and_enabling_again_keeps_the_buffer(tracing):
    tracing(3)
    velmor.enable_tracing(10)  # recording is on: capacity and contents stay
    for i in range(5):
        velmor.record_span(f"s{i}", i, i + 1)
    assert [s["name"] for s in velmor.get_spans()] == ["s2", "s3", "s4"]

    velmor.record_span("old", 0, 1)
    velmor.disable_tracing()
    velmor.record_span("dropped", 0, 1)  # recording off: discarded
    velmor.enable_tracing(10)  # a new, empty buffer of 10
    for i in range(12):
        velmor.record_span(f"t{i}", i, i + 1)
    assert [s["name"] for s in velmor.get_spans()] == [f"t{i}" for i in range(2, 12)]


def test_now_ns_never_goes_backwards():
    a = velmor.now_ns()
    b = velmor.now_ns()
    assert isinstance(a, int) and 0 < a <= b


@pytest.mark.parametrize(
    "call, exc, message, note",
    [
        (lambda: velmor.record_span("x", 1, 2, keys="abc"), TypeError, "a text cannot be taken as a sequence",
         "keys"),
        (lambda: velmor.record_span("x", 1, 2, keys=["a", 3]), TypeError, "cannot be converted to 'str'", "keys"),
        (lambda: velmor.record_span("x", None, 2), TypeError, "NoneType", "start_ns"),
        (lambda: velmor.record_span("x", -1, 2), OverflowError, "", "start_ns"),
        (lambda: velmor.record_span("x", 1, 2**64), OverflowError, "", "end_ns"),
        (lambda: velmor.record_span("x", 1, 2, trace_id=None), TypeError, "NoneType", "trace_id"),
        (lambda: velmor.record_span("x", 1, 2, count=-1), OverflowError, "", "count"),
        (lambda: velmor.record_span(5, -1, 2), TypeError, "cannot be converted to 'str'", "name"),
        (lambda: velmor.enable_validation(1), TypeError, "cannot be converted to 'bool'", "enabled"),
        (lambda: velmor.enable_validation(None), TypeError, "cannot be converted to 'bool'", "enabled"),
        (lambda: velmor.enable_tracing(-1), OverflowError, "", "capacity"),
        (lambda: velmor.enable_tracing(1.5), TypeError, "", "capacity"),
        (lambda: velmor.generate_tls_material("localhost"), TypeError, "a text cannot be taken as a sequence",
         "subject_alt_names"),
    ],
)
def test_argument_conversion_errors(call, exc, message, note):
    with pytest.raises(exc) as info:
        call()
    assert message in str(info.value)
    assert info.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: velmor.record_span("x", 1), "missing 1 required positional argument: 'end_ns'"),
        (lambda: velmor.record_span("x", 1, 2, span_id=3), "unexpected keyword argument 'span_id'"),
        (lambda: velmor.get_metrics(1), "takes 0 positional arguments but 1 was given"),
        (lambda: velmor.funcname(), "missing 1 required positional argument: 'func'"),
        (lambda: velmor.enable_validation(True, enabled=True), "multiple values for argument 'enabled'"),
    ],
)
def test_argument_parsing_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_enable_validation_takes_python_and_numpy_bools():
    for value in (True, np.bool_(True), np.True_, False, np.bool_(False)):
        assert velmor.enable_validation(value) is None
    assert velmor.enable_validation(enabled=False) is None


def test_generate_tls_material_names_and_key(tmp_path):
    cert, key = velmor.generate_tls_material(["127.0.0.1", "host.example", "::1"])
    assert cert.startswith("-----BEGIN CERTIFICATE-----\n")
    assert "PRIVATE KEY-----" in key.splitlines()[0]
    (tmp_path / "cert.pem").write_text(cert)
    (tmp_path / "key.pem").write_text(key)
    decoded = ssl._ssl._test_decode_cert(str(tmp_path / "cert.pem"))
    assert sorted(decoded["subjectAltName"]) == sorted(
        [("IP Address", "127.0.0.1"), ("DNS", "host.example"), ("IP Address", "0:0:0:0:0:0:0:1")]
    )
    # The key belongs to the certificate, and the certificate serves as its own CA file.
    server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(str(tmp_path / "cert.pem"), str(tmp_path / "key.pem"))
    client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    client.load_verify_locations(str(tmp_path / "cert.pem"))
    # Each call makes a new key.
    assert velmor.generate_tls_material(("a.example",))[1] != key


def f(x):
    return x


class Named:
    __name__ = "given"

    def __call__(self):
        pass


class NumberName:
    __name__ = 5

    def __str__(self):
        return "number-name"


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


class Hostile:
    """Every attribute lookup fails with something other than AttributeError."""

    def __getattribute__(self, name):
        if name in ("func", "__name__"):
            raise RuntimeError("lookup failed")
        return object.__getattribute__(self, name)

    def __str__(self):
        return "hostile"


class FuncIsLambda:
    func = lambda: None  # noqa: E731


@pytest.mark.parametrize(
    "obj, expected",
    [
        (f, "f"),
        (functools.partial(f, 1), "f"),
        (functools.partial(functools.partial(f, 1)), "f"),  # partial flattens nesting
        (functools.partial(Named()), "given"),
        (lambda x: x, "lambda"),
        (functools.partial(lambda x: x), "lambda"),
        (FuncIsLambda(), "lambda"),
        (len, "len"),
        (dict, "dict"),
        (Named(), "given"),
        (NumberName(), "number-name"),
        (Hostile, "hostile"),  # made in the test: pytest itself looks names up
        (Unprintable(), "func"),
        (3, "3"),
    ],
)
def test_funcname(obj, expected):
    if obj is Hostile:
        obj = Hostile()
    assert velmor.funcname(obj) == expected
    assert velmor.funcname(func=obj) == expected


DOCS = {
    "get_metrics": ("()", "Get all metrics as a dictionary."),
    "reset_metrics": ("()", "Reset all metrics to zero."),
    "enable_tracing": ("(capacity=1000000)", "Enable span collection with given capacity"),
    "disable_tracing": ("()", "Disable span collection"),
    "get_spans": ("()", "Get collected spans as list of dicts"),
    "get_trace_report": ("()", "Get trace report as formatted string"),
    "record_span": (
        "(name, start_ns, end_ns, trace_id=0, parent_span_id=0, count=None, keys=None)",
        "Record a span measured in Python.",
    ),
    "now_ns": ("()", "Get current timestamp in nanoseconds (for manual span recording)"),
    "new_trace_id": ("()", "Allocate a fresh trace id (Python-facing)."),
    "new_span_id": ("()", "Allocate a fresh span id."),
    "enable_validation": ("(enabled)", "Enable or disable scheduler state validation."),
    "generate_tls_material": ("(subject_alt_names)", "Generate a self-signed certificate and its private key."),
    "funcname": ("(func)", "Get the name of a Python function (similar to dask.utils.funcname)"),
}


@pytest.mark.parametrize("name", sorted(DOCS))
def test_text_signatures_and_docstrings(name):
    fn = getattr(velmor, name)
    signature, first_line = DOCS[name]
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__.splitlines()[0] == first_line


def test_docstring_details():
    assert velmor.enable_validation.__doc__ == (
        "Enable or disable scheduler state validation.\n\n"
        "When enabled, invariants are checked after every transition batch."
    )
    assert "parent span id" in velmor.new_span_id.__doc__
    doc = " ".join(velmor.record_span.__doc__.split())
    assert "trace_id links related client spans" in doc and "per-task story queries" in doc
    doc = " ".join(velmor.generate_tls_material.__doc__.split())
    assert "(cert_pem, key_pem)" in doc and "tls_ca_file" in doc
