"""The classic Dask graph conversion behind velmor.dask: records equal to those of the reference walk
(the conversion as the package's Python side wrote it), over a table of graph shapes."""
import operator

import pytest

import velmor
import velmor.dask as vd
from classic_graph_reference import ref_convert, ref_records
from velmor.dask import TaskRef


def comparable(obj):
    """The structure with TaskRefs as ("TaskRef", key) and everything else by type and value
    (functions and futures by identity), so that two conversions compare exactly."""
    if isinstance(obj, TaskRef):
        return ("TaskRef", obj.key)
    if isinstance(obj, (tuple, list)):
        return (type(obj).__name__, [comparable(x) for x in obj])
    if isinstance(obj, dict):
        return ("dict", [(k, comparable(v)) for k, v in obj.items()])
    if callable(obj) or isinstance(obj, velmor.Future):
        return ("id", id(obj))
    return (type(obj).__name__, obj)


class Point(tuple):
    """A tuple subclass: never a task, never walked."""


def graphs(future):
    inc = operator.add
    return {
        "task of literals": {"a": (inc, 1, 2)},
        "key reference": {"a": 1, "b": (inc, "a", 10)},
        "tuple keys": {("x", 0): 1, ("x", 1): (inc, ("x", 0), 1), "s": (sum, [("x", 0), ("x", 1)])},
        "nested tasks": {"a": 1, "b": (inc, (inc, "a", 1), (operator.neg, "a"))},
        "lists and nested lists": {"a": 1, "b": [["a", 2], [(inc, "a", 3)], []]},
        "dict literal is not walked": {"a": 1, "b": (dict, {"k": "a"}), "c": {"a": 1}},
        "alias": {"a": 1, "b": "a", "c": ("b",)},
        "tuple literal (not a task) is kept": {"a": 1, "b": ("a", 2), "c": (1, "a"), "d": ()},
        "tuple subclass is a literal": {"a": 1, "b": (inc, Point(("a", 1)), 0)},
        "unhashable and odd literals": {"a": (inc, [1, {2}], None), "b": ({1}, b"x", 1.5, None)},
        "non-string keys": {1: 2, 2.5: (inc, 1, 1), ("t", "u"): (inc, 2.5, 0)},
        "repeated references are listed once, sorted": {"z": 1, "y": 2, "b": (inc, "z", (inc, "y", "z"))},
        "futures": {"f": future, "a": (inc, "f", future), "b": ["f", future]},
        "persisted parts": {"p": (vd._held, future), "a": (inc, "p", 1), "b": [(vd._held, future), "p"]},
        "near misses of a persisted part are tasks": {"a": (vd._held, 5), "b": (vd._held, future, 1)},
        "empty": {},
    }


@pytest.fixture(scope="module")
def client():
    with velmor.Scheduler() as s, velmor.Worker(s, nthreads=2), velmor.Client(s) as c:
        yield c


def test_records_equal_the_python_walk_on_every_shape(client):
    future = client.scatter(5)
    for name, dsk in graphs(future).items():
        got, want = vd._records(dsk), ref_records(dsk)
        assert comparable(got) == comparable(want), name
        for expr in dsk.values():
            d1, d2 = [], []
            assert comparable(vd._convert(expr, dsk, d1)) == comparable(ref_convert(expr, dsk, d2)), name
            assert d1 == d2, name


def test_errors_of_the_walk_propagate():
    class BadHash:
        def __hash__(self):
            raise ValueError("no hash")

    with pytest.raises(ValueError, match="no hash"):
        vd._records({"a": (operator.add, BadHash(), 1)})
    # An unhashable value is a literal, not an error.
    assert comparable(vd._records({"a": (len, [[1]])})) == comparable(ref_records({"a": (len, [[1]])}))


def test_deep_nesting_raises_recursion_error_not_a_crash():
    expr = 1
    for _ in range(100_000):
        expr = (operator.neg, expr)
    with pytest.raises(RecursionError):
        vd._records({"a": expr})


def test_converted_graph_computes(client):
    dsk = {("x", i): i for i in range(4)}
    dsk["total"] = (sum, [(operator.mul, ("x", i), 2) for i in range(4)])
    assert client.get(dsk, "total") == 12


def test_in_process_tasks_take_the_graph_objects_themselves(client):
    # As on Dask's threaded scheduler: a worker of the submitting process calls with the
    # graph's own objects rather than unpickling a copy (where the pickle is not tiny); a
    # dependency's value is still put in place.
    literal = bytearray(1000)
    dsk = {"x": 5, "same": (id, literal), "both": (lambda x, b: (x, id(b)), "x", literal)}
    assert client.get(dsk, ["same", "both"]) == [id(literal), (5, id(literal))]
