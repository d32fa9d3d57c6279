import os
import subprocess
import sys

import pytest

import velmor

PYTHON = sys.executable  # children run on the interpreter the tests run on
PYTHONPATH = os.path.join(os.path.dirname(__file__), "..", "..", "python")


def run_python(code, **env_changes):
    env = {
        k: v
        for k, v in os.environ.items()
        if not k.startswith("VELMOR_") and k not in ("NO_COLOR", "MALLOC_TRIM_THRESHOLD_")
    }
    env["PYTHONPATH"] = PYTHONPATH
    for k, v in env_changes.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return subprocess.run([PYTHON, "-c", code], env=env, capture_output=True, text=True, timeout=60)


def test_module_attributes():
    assert velmor.DEBUG_MODE is False
    assert velmor.INNER_MTLS_SNI == "velmor-ws-mtls"
    ext = velmor.velmor
    assert ext.__doc__ == ""


def test_cancelled_error_type():
    err = velmor.CancelledError
    assert issubclass(err, Exception)
    assert err.__doc__ is None
    assert err.__module__ == "velmor"
    assert err.__name__ == "CancelledError"


def test_reimport_keeps_cancelled_error_identity():
    first = velmor.velmor
    saved = {k: v for k, v in sys.modules.items() if k == "velmor" or k.startswith("velmor.")}
    try:
        for k in saved:
            del sys.modules[k]
        import velmor as again

        assert again.velmor is not first
        assert again.CancelledError is first.CancelledError
    finally:
        sys.modules.update(saved)


def test_import_starts_no_thread_and_prints_nothing():
    code = (
        "import os, velmor\n"
        "print(len(os.listdir('/proc/self/task')))\n"
    )
    out = run_python(code, VELMOR_LOG=None)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "1"
    assert out.stderr == ""


def test_shared_object_is_abi3_and_exports_only_the_entry_point():
    so = velmor.velmor.__file__
    assert so.endswith(".abi3.so")
    nm = subprocess.run(["nm", "-D", "--defined-only", so], capture_output=True, text=True, check=True)
    exported = [line.split()[-1] for line in nm.stdout.splitlines() if line.split()[1] in "TDBR"]
    assert exported == ["PyInit_velmor"]


# Attributes of the compiled module in the order its execution step adds them; classes and
# functions of later work join in place.
MODULE_TABLE = [
    "DEBUG_MODE", "INNER_MTLS_SNI", "Scheduler", "Worker", "Client", "Future", "CancelledError",
    "get_metrics", "reset_metrics", "enable_tracing", "disable_tracing", "get_spans",
    "get_trace_report", "record_span", "now_ns", "new_trace_id", "new_span_id", "record_event",
    "enable_validation", "generate_tls_material", "dask_order", "order_structured", "funcname",
    "_gather_futures_scanned", "_wait_futures_scanned", "_as_completed_futures_scanned",
    "_request_results", "_enable_completion_log", "wait", "_as_completed_ready",
    "_classic_records", "_classic_convert", "_in_task", "_let_go_of_released",
]
INTERPRETER_MODULE_ATTRS = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def test_module_attributes_follow_the_table_in_order():
    names = list(vars(velmor.velmor))
    own = [n for n in names if n not in INTERPRETER_MODULE_ATTRS]
    assert set(names) - set(own) == INTERPRETER_MODULE_ATTRS
    assert {"DEBUG_MODE", "INNER_MTLS_SNI", "CancelledError"} <= set(own)
    assert own == [n for n in MODULE_TABLE if n in own], own
    functions = MODULE_TABLE[MODULE_TABLE.index("CancelledError") + 1 :]
    for name in (n for n in own if n in functions):
        fn = getattr(velmor.velmor, name)
        assert fn.__self__ is velmor.velmor, name
        assert fn.__text_signature__.startswith("("), name


def test_import_prints_the_documented_values():
    out = run_python("import velmor; print(velmor.DEBUG_MODE, velmor.INNER_MTLS_SNI, velmor.CancelledError)")
    assert out.returncode == 0, out.stderr
    assert out.stdout == "False velmor-ws-mtls <class 'velmor.CancelledError'>\n"
    assert out.stderr == ""


@pytest.mark.parametrize(
    "env",
    [
        {"VELMOR_LOG": "info", "NO_COLOR": ""},
        {"VELMOR_LOG": "velmor_comm=debug", "NO_COLOR": "1"},
        {"VELMOR_LOG": "nonsense,=,x=y"},
        {"VELMOR_LOG": b"info\xff", "NO_COLOR": b"\xfe"},
        {"VELMOR_MALLOC_TRIM_THRESHOLD_BYTES": "not a number"},
        {"VELMOR_MALLOC_TRIM_THRESHOLD_BYTES": "131072", "MALLOC_TRIM_THRESHOLD_": "-1"},
        {"MALLOC_TRIM_THRESHOLD_": "99999999999999999999"},
        {"PYTHONWARNINGS": "error"},
    ],
)
def test_import_and_reimport_are_quiet_whatever_the_environment(env):
    # The console output, when installed, logs nothing at import; a second import
    # neither installs a second one nor fails, and keeps the exception type.
    code = (
        "import sys, velmor\n"
        "first = velmor.CancelledError\n"
        "for k in [k for k in sys.modules if k == 'velmor' or k.startswith('velmor.')]:\n"
        "    del sys.modules[k]\n"
        "import velmor\n"
        "assert velmor.CancelledError is first\n"
    )
    out = run_python(code, **env)
    assert out.returncode == 0, out.stderr
    assert out.stdout == ""
    assert out.stderr == ""
