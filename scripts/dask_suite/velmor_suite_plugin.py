"""pytest plugin for running Dask's own test suites with velmor as Dask's default scheduler.

DASKSUITE_PEER chooses the scheduler every test starts with:
  threads    Dask's threaded scheduler (the run to compare local with)
  processes  Dask's multiprocessing scheduler (the run to compare tcp with)
  local      an in-process velmor cluster: a scheduler, 2 workers of 2 threads, one Client
  tcp        a scheduler listening on loopback, 2 worker processes of 2 threads over TCP, one Client
Tests that name a scheduler themselves (``scheduler="sync"``, as Dask's ``assert_eq`` does) still
get Dask's, unless DASKSUITE_NAMES=1: then every name Dask knows ("sync", "threads",
"processes" and their other spellings) stands for the peer's scheduler too.

DASKSUITE_OUTCOMES names a file that gets one line per test, "<outcome> <nodeid>", written as
each test ends, so a run stopped by its time limit still tells what ran and what did not.
"""
import os
import subprocess
import sys

import dask
import dask.threaded

import pytest

_held = []
_outcomes = []
_used = [False]


def _local_cluster(velmor):
    s = velmor.Scheduler()
    s.__enter__()
    workers = [velmor.Worker(s, nthreads=2) for _ in range(2)]
    for w in workers:
        w.__enter__()
    c = velmor.Client(s)
    c.__enter__()
    _held.append(lambda: (c.__exit__(None, None, None),
                          [w.__exit__(None, None, None) for w in workers],
                          s.__exit__(None, None, None)))
    return c


def _tcp_cluster(velmor):
    s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
    code = "import sys, velmor; velmor.Worker(sys.argv[1], nthreads=2).wait_closed()"
    # One hash seed for every worker, as the README asks: a bag's groupby splits by hash().
    env = dict(os.environ, PYTHONHASHSEED=os.environ.get("PYTHONHASHSEED", "6640"))
    procs = [subprocess.Popen([sys.executable, "-c", code, s.address], env=env) for _ in range(2)]
    s.wait_for_workers(2, timeout=120)
    c = velmor.Client(s.address)

    def close():
        c.close()
        for p in procs:
            p.terminate()
            p.wait()
        s.close()

    _held.append(close)
    return c


def pytest_configure(config):
    peer = os.environ.get("DASKSUITE_PEER", "local")
    path = os.environ.get("DASKSUITE_OUTCOMES")
    if path:
        _outcomes.append(open(path, "w", buffering=1))
    if peer == "threads":
        dask.config.set(scheduler="threads")
        _route_names(dask.threaded.get)
        return
    if peer == "processes":
        from dask import multiprocessing

        dask.config.set(scheduler="processes")
        _route_names(multiprocessing.get)
        return
    import velmor

    if peer == "local":
        client = _local_cluster(velmor)
    elif peer == "tcp":
        client = _tcp_cluster(velmor)
    else:
        raise SystemExit("DASKSUITE_PEER must be threads, processes, local or tcp, not %r" % peer)
    get = _counting(client.get)
    dask.config.set(scheduler=get)
    _route_names(get)


def _counting(get):
    """`get` noting that the running test computed through it."""

    def counted(dsk, keys, **kwargs):
        _used[0] = True
        return get(dsk, keys, **kwargs)

    return counted


def _route_names(get):
    if os.environ.get("DASKSUITE_NAMES") != "1":
        return
    import dask.base

    for name in list(dask.base.named_schedulers):
        dask.base.named_schedulers[name] = get


# Tests that bring pytest itself down when they fail where the work runs in other processes:
# test_memmap closes its memory map before pytest prints the failing array (a crash on Dask's
# multiprocessing scheduler too).
_CRASH_ELSEWHERE = ("test_array_core.py::test_memmap",)


def pytest_collection_modifyitems(config, items):
    if os.environ.get("DASKSUITE_PEER") not in ("processes", "tcp"):
        return
    dropped = [i for i in items if i.nodeid.endswith(_CRASH_ELSEWHERE)]
    if dropped:
        config.hook.pytest_deselected(items=dropped)
        items[:] = [i for i in items if i not in dropped]


@pytest.fixture(params=["disk", "tasks"])
def shuffle_method(request):
    """The fixture of Dask's own conftest.py, which the Debian package leaves out."""
    with dask.config.set(shuffle=request.param):
        yield request.param


def pytest_runtest_logreport(report):
    if not _outcomes:
        return
    if report.when == "call" or report.outcome != "passed":
        outcome = "xfailed" if hasattr(report, "wasxfail") and report.skipped else report.outcome
        if hasattr(report, "wasxfail") and report.passed:
            outcome = "xpassed"
        if report.when != "call" and report.outcome == "failed":
            outcome = "error"
        _outcomes[0].write("%s%s %s\n" % (outcome, "+" if _used[0] else "", report.nodeid))


def pytest_runtest_setup(item):
    _used[0] = False


def pytest_unconfigure(config):
    for close in reversed(_held):
        close()
    for f in _outcomes:
        f.close()
