import os
import subprocess
import sys

import velmor

PYTHON = "/usr/bin/python3"
PYTHONPATH = os.path.join(os.path.dirname(__file__), "..", "..", "python")


def run_python(code, **env_changes):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELMOR_") and k != "NO_COLOR"}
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


def test_import_with_log_filter_set():
    # The console output is installed but nothing is logged at import.
    for env in ({"VELMOR_LOG": "info", "NO_COLOR": ""}, {"VELMOR_LOG": "velmor_comm=debug", "NO_COLOR": "1"}):
        out = run_python("import velmor, sys; del sys.modules['velmor']; del sys.modules['velmor.velmor']; import velmor", **env)
        assert out.returncode == 0, out.stderr
        assert out.stderr == ""
