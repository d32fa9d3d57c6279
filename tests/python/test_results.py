"""What the caller is handed: writable values equal to Dask's own, in-process and from worker
processes over TCP; large values and pandas indexes travel out of band and come back whole."""
import os
import pickle
import subprocess
import sys

import pytest

import velmor

np = pytest.importorskip("numpy")
pd = pytest.importorskip("pandas")
dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
dd = pytest.importorskip("dask.dataframe")

PYTHON = sys.executable
PYTHONPATH = os.path.join(os.path.dirname(__file__), "..", "..", "python")
WORKER = ("import sys, velmor\n"
          "w = velmor.Worker(sys.argv[1], nthreads=2)\n"
          "print(w.address, flush=True)\n"
          "w.wait_closed()\n")


@pytest.fixture(scope="module", params=["inproc", "tcp"])
def layout(request):
    return request.param


@pytest.fixture(scope="module")
def client(layout):
    if layout == "inproc":
        with velmor.Scheduler() as s:
            workers = [velmor.Worker(s, nthreads=2) for _ in range(2)]
            s.wait_for_workers(2, timeout=30)
            with velmor.Client(s) as c:
                yield c
            for w in workers:
                w.close()
        return
    s = velmor.Scheduler("127.0.0.1:0", dashboard=False)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHONPATH, os.path.dirname(__file__)]))
    procs = [subprocess.Popen([PYTHON, "-c", WORKER, s.address], env=env, stdout=subprocess.PIPE, text=True)
             for _ in range(2)]
    try:
        for p in procs:
            p.stdout.readline()
        s.wait_for_workers(2, timeout=60)
        with velmor.Client(s.address) as c:
            yield c
    finally:
        for p in procs:
            p.kill()
            p.wait()
        s.close()


def set_index_sorted(get):
    df = pd.DataFrame({"x": [3.0, 1.0, 2.0, 1.0], "y": [4, 2, 3, 1],
                       "z": pd.array([1.5, None, 0.5, 2.0], dtype="Float64")})
    return dd.from_pandas(df, npartitions=1).set_index("y").compute(scheduler=get).sort_values(["x", "z"])


COMPUTED = [
    ("delayed arange", lambda get: dask.delayed(np.arange)(10).compute(scheduler=get)),
    ("array", lambda get: da.arange(10, chunks=10).compute(scheduler=get)),
    ("array of chunks", lambda get: (da.ones((40, 40), chunks=10) * 2).compute(scheduler=get)),
    ("set_index then sort", set_index_sorted),
]


@pytest.mark.parametrize("name,run", COMPUTED, ids=[c[0] for c in COMPUTED])
def test_computed_results_are_writable_and_equal_daskss(client, name, run):
    ours, theirs = run(client.get), run("threads")
    assert type(ours) is type(theirs)
    if isinstance(ours, np.ndarray):
        np.testing.assert_array_equal(ours, theirs)
        assert ours.flags.writeable
        ours[0] = 7
    else:
        pd.testing.assert_frame_equal(ours, theirs)
        ours.iloc[0, 0] = 7.0


def block(n, seed):
    return np.random.default_rng(seed).random(n)


def test_future_results_are_writable_and_apart_while_both_live(client, layout):
    # 4.8 MB: a value large enough to travel from where its bytes lie.
    f = client.submit(block, 600_000, 1)
    first = f.result()
    assert first.flags.writeable
    if layout == "inproc":
        # The task's own array, as Dask's threaded scheduler hands it over.
        assert f.result() is first
        return
    expected = block(600_000, 1)
    second, third = f.result(), client.gather([f])[0]
    for a in (first, second, third):
        np.testing.assert_array_equal(a, expected)
        assert a.flags.writeable
    second[:] = -1.0
    third[:] = -2.0
    np.testing.assert_array_equal(first, expected)


def frames(n):
    rng = np.random.default_rng(3)
    dates = pd.date_range("2001-01-01", periods=n, freq="s", tz="Europe/Paris", name="when")
    return {
        "random": rng.random(n),
        "smooth": np.sin(np.arange(n) * 0.001) + 280,  # compresses
        "dates": pd.Series(rng.random(n), index=dates, name="v"),
        "naive dates": pd.Series(np.arange(n), index=pd.date_range("2001", periods=n, freq="min")),
        "durations": pd.to_timedelta(np.arange(n), unit="ms").to_numpy(),
        "strided dates": pd.date_range("2001", periods=2 * n, freq="h").to_numpy()[::2],
        "int index": pd.Series(rng.random(n), index=np.arange(n) * 2),
    }


def make_value(name, n):
    return frames(n)[name]


VALUES = ["random", "smooth", "dates", "naive dates", "durations", "strided dates", "int index"]


@pytest.mark.parametrize("name", VALUES)
def test_large_values_come_back_whole(client, name):
    n = 600_000  # 4.8 MB of elements: above the size sent from where it lies
    got = client.submit(make_value, name, n, key=f"value-{name}").result()
    want = make_value(name, n)
    if isinstance(want, pd.Series):
        pd.testing.assert_series_equal(got, want)
        assert getattr(got.index, "freq", None) == getattr(want.index, "freq", None)
        got.iloc[0] = 1  # the caller's own
    else:
        np.testing.assert_array_equal(got, want)
        assert got.dtype == want.dtype
        got[0] = want[1]


def test_date_and_duration_arrays_travel_out_of_band():
    from velmor import _values
    n = 1000
    s = pd.Series(np.arange(n), index=pd.date_range("2001", periods=n, freq="s", tz="UTC"))
    for value in (s, s.index.tz_localize(None).to_numpy(), pd.to_timedelta(np.arange(n), unit="s").to_numpy()):
        buffers = []
        header = _values.dumps(value, protocol=5, buffer_callback=buffers.append)
        assert len(header) < 2000 and buffers  # the 8 kB of dates are not in the pickle's own bytes
        back = pickle.loads(header, buffers=buffers)
        if isinstance(value, pd.Series):
            pd.testing.assert_series_equal(back, value)
        else:
            np.testing.assert_array_equal(back, value)
            assert back.dtype == value.dtype


def series_with_lock():
    import threading
    s = pd.Series(np.arange(5.0), index=pd.date_range("2001", periods=5))
    s.attrs["lock"] = threading.Lock()  # no pickle takes it
    return s


def test_in_process_results_are_the_tasks_own_objects(client, layout):
    f = client.submit(series_with_lock)
    if layout == "tcp":
        with pytest.raises(Exception, match="pickle"):
            f.result()
        return
    got = f.result()
    assert got is f.result() and got is client.gather([f])[0]
    got.iloc[0] = 9.0
