import array
import threading

import numpy as np
import pytest

import velmor


def encode(graph, external=()):
    """graph: dict key -> list of dependency keys (tasks or external keys)."""
    keys = list(graph)
    ids = {k: i for i, k in enumerate(keys)}
    ids.update({k: len(keys) + j for j, k in enumerate(external)})
    ends, targets = array.array("I"), array.array("I")
    for k in keys:
        targets.extend(ids[d] for d in graph[k])
        ends.append(len(targets))
    return keys, ends, targets


def order(graph, external=(), is_task=None):
    keys, ends, targets = encode(graph, external)
    flags = [True] * len(keys) if is_task is None else is_task
    return dict(zip(keys, velmor.dask_order(keys, ends, targets, flags, list(external))))


def test_worked_examples():
    assert order({"a": [], "b": ["a"], "c": ["a"], "d": ["b", "c"]}) == {"a": 0, "c": 1, "b": 2, "d": 3}
    assert order({"x": ["ext"]}, external=["ext"]) == {"x": 0}
    pruned = order(
        {"a": [], "b": [], "c": [], "s1": ["a", "b"], "s2": ["b", "c"]},
        is_task=[True, True, True, False, False],
    )
    assert pruned == {"a": 2, "b": 1, "c": 0, "s1": 4, "s2": 2}


def test_empty_graph_accepts_plain_lists():
    assert velmor.dask_order([], [], [], [], []) == []


def test_cycle_raises_runtime_error_with_the_keys():
    keys, ends, targets = encode({"a": ["b"], "b": ["a"]})
    with pytest.raises(RuntimeError) as info:
        velmor.dask_order(keys, ends, targets, [True, True], [])
    assert str(info.value) == "Cycle detected between the following keys:\n  -> a\n  -> b\n  -> a"


@pytest.mark.parametrize(
    "keys, ends, targets, is_task, text",
    [
        (["a"], [0], [], [True, False], "order(): length mismatch: 1 keys, 1 dep ends, 2 is_task flags"),
        (["a"], [2], [0], [True], "order(): dep_ends end at 2 but there are 1 dep targets"),
        (["a", "b"], [2, 1], [0], [True, True], "order(): dep_ends not monotonic at task 0"),
        (["a", "b"], [0, 1], [2], [True, True], "order(): dep id 2 out of range for 2 nodes"),
    ],
)
def test_input_errors(keys, ends, targets, is_task, text):
    with pytest.raises(RuntimeError) as info:
        velmor.dask_order(keys, array.array("I", ends), array.array("I", targets), is_task, [])
    assert str(info.value) == text


def test_duplicate_external_keys_and_duplicate_task_keys():
    with pytest.raises(RuntimeError, match="^order\\(\\): duplicate external key: e$"):
        velmor.dask_order(["a"], array.array("I", [0]), array.array("I"), [True], ["e", "e"])
    # Equal task keys are distinct nodes.
    assert sorted(velmor.dask_order(["k", "k"], array.array("I", [0, 0]), array.array("I"), [True, True], [])) == [0, 1]


def test_buffer_reader():
    keys = ["a", "b"]
    with pytest.raises(BufferError, match="^buffer contents are not compatible with u32$") as info:
        velmor.dask_order(keys, array.array("B", [0, 1]), array.array("I", [0]), [True, True], [])
    assert "while processing 'dep_ends'" in info.value.__notes__
    with pytest.raises(BufferError, match="not compatible"):
        velmor.dask_order(keys, np.array([0, 1], dtype=">u4"), array.array("I", [0]), [True, True], [])
    raw = bytearray(12)
    misaligned = memoryview(raw)[1:9].cast("I")
    with pytest.raises(BufferError, match="^buffer contents are insufficiently aligned for u32$"):
        velmor.dask_order(keys, misaligned, array.array("I", [0]), [True, True], [])
    with pytest.raises(TypeError) as info:
        velmor.dask_order(keys, 5, array.array("I", [0]), [True, True], [])
    assert "while processing 'dep_ends'" in info.value.__notes__
    # numpy uint32 arrays, including non-contiguous views, are read in row-major order.
    ends = np.array([[0, 9], [1, 9]], dtype=np.uint32)[:, 0]
    assert velmor.dask_order(keys, ends, np.array([0], dtype=np.uint32), np.array([True, True]), []) == [0, 1]


def test_argument_conversion():
    ends, targets = array.array("I", [0]), array.array("I")
    with pytest.raises(TypeError, match="a text cannot be taken as a sequence") as info:
        velmor.dask_order("a", ends, targets, [True], [])
    assert info.value.__notes__ == ["while processing 'keys'"]
    with pytest.raises(TypeError) as info:
        velmor.dask_order(["a"], ends, targets, [1], [])
    assert info.value.__notes__ == ["while processing 'is_task'"]
    with pytest.raises(TypeError):
        velmor.dask_order(["a"], ends, targets, [True])
    # keys, is_task and external_keys are converted before the arrays.
    with pytest.raises(TypeError) as info:
        velmor.dask_order(["a"], "bad", targets, [True], [3])
    assert info.value.__notes__ == ["while processing 'external_keys'"]


def structured(n_cols, x_size):
    """Two-step pipelines x_i -> y_i over n_cols columns, coordinates on one axis."""
    keys = [f"x-{i}" for i in range(n_cols)] + [f"y-{i}" for i in range(n_cols)]
    ends = [0] * n_cols + [i + 1 for i in range(n_cols)]
    targets = list(range(n_cols))
    layers = [0] * n_cols + [1] * n_cols
    coord_offs = list(range(2 * n_cols + 1))
    coord_vals = list(range(n_cols)) * 2
    nbytes = [x_size] * n_cols + [1] * n_cols
    return keys, ends, targets, [], layers, coord_offs, coord_vals, nbytes


def test_order_structured_modes():
    args = structured(4, 100)
    keys, ends, targets = args[0], args[1], args[2]
    classic = velmor.dask_order(keys, array.array("I", ends), array.array("I", targets), [True] * len(keys), [])

    prio, info = velmor.order_structured(*args, mode="off")
    assert prio == classic
    assert info == {"algorithm": "dask_order", "attempted": False, "base_peak": 0, "stream_peak": 0}
    assert list(info) == ["algorithm", "attempted", "base_peak", "stream_peak"]

    prio, info = velmor.order_structured(*args)
    assert info["attempted"] is True
    assert (info["algorithm"] == "streaming") == (info["stream_peak"] < info["base_peak"] - info["base_peak"] // 5)
    if info["algorithm"] == "dask_order":
        assert prio == classic

    prio, info = velmor.order_structured(*args, mode="force")
    assert info["algorithm"] == "streaming"
    # Column by column: x-i right before y-i.
    assert sorted(range(8), key=prio.__getitem__) == [0, 4, 1, 5, 2, 6, 3, 7]

    zero = list(args)
    zero[7] = [0] * 8
    assert velmor.order_structured(*zero)[1]["attempted"] is False


def test_order_structured_auto_takes_a_lower_peak():
    # x_i (layer 0, position i, 100 bytes) feed y_i = f(x_i, x_{i+2 mod 4}) (layer 1); a
    # final total reads every y. The streaming order runs by step (x_i at i, y_i at the
    # later of its inputs, the classic order within a step) and never holds more than
    # three inputs and one result; the classic order holds all four inputs.
    n = 4
    keys = [f"x-{i}" for i in range(n)] + [f"y-{i}" for i in range(n)] + ["total"]
    ends, targets = [0] * n, []
    for i in range(n):
        targets += sorted({i, (i + 2) % n})
        ends.append(len(targets))
    targets += [n + i for i in range(n)]
    ends.append(len(targets))
    layers = [0] * n + [1] * n + [4294967295]
    coord_offs = list(range(2 * n + 1)) + [2 * n]
    coord_vals = list(range(n)) * 2
    nbytes = [100] * n + [1] * (n + 1)
    args = (keys, ends, targets, [], layers, coord_offs, coord_vals, nbytes)
    prio, info = velmor.order_structured(*args)
    assert info == {"algorithm": "streaming", "attempted": True, "base_peak": 402, "stream_peak": 301}
    order = [keys[i] for i in sorted(range(len(keys)), key=prio.__getitem__)]
    assert order == ["x-0", "x-1", "x-2", "y-2", "y-0", "x-3", "y-3", "y-1", "total"]
    classic, off = velmor.order_structured(*args, mode="off")
    assert off["algorithm"] == "dask_order"
    assert classic == velmor.dask_order(keys, array.array("I", ends), array.array("I", targets), [True] * 9, [])


def test_order_structured_arguments():
    args = list(structured(2, 10))
    with pytest.raises(ValueError) as info:
        velmor.order_structured(*args, mode="Auto")
    assert str(info.value) == "mode must be 'off', 'auto' or 'force', got \"Auto\""
    bad = list(args)
    bad[4] = [0, -1, 0, 0]
    with pytest.raises(OverflowError) as info:
        velmor.order_structured(*bad)
    assert info.value.__notes__ == ["while processing 'layers'"]
    bad[4] = np.array([0, -1, 0, 0], dtype=np.int64)
    with pytest.raises(OverflowError):
        velmor.order_structured(*bad)
    bad[4] = [0, 1 << 32, 0, 0]
    with pytest.raises(OverflowError):
        velmor.order_structured(*bad)
    # numpy arrays of any unsigned width are read in bulk with the same result.
    fast = list(args)
    for i in (1, 2, 4, 5, 6):
        fast[i] = np.array(args[i], dtype=np.uint32)
    fast[7] = np.array(args[7], dtype=np.uint64)
    assert velmor.order_structured(*fast) == velmor.order_structured(*args)
    with pytest.raises(RuntimeError, match="^Cycle detected"):
        velmor.order_structured(["a", "b"], [1, 2], [1, 0], [], [0, 0], [], [], [1, 1])


def test_integer_items_through_the_index_protocol():
    # numpy integer scalars in plain lists, and the items of a big-endian array, count as
    # integers in every integer argument; floats do not.
    args = list(structured(2, 10))
    expected = velmor.order_structured(*args)
    scalars = list(args)
    for i in (1, 2, 4, 5, 6, 7):
        scalars[i] = list(np.array(args[i], dtype=np.int64))
    assert velmor.order_structured(*scalars) == expected
    big_endian = list(args)
    for i in (1, 2, 4, 5, 6, 7):
        big_endian[i] = np.array(args[i], dtype=">u8")
    assert velmor.order_structured(*big_endian) == expected
    bad = list(args)
    bad[6] = [0.0, 1, 0, 1]
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer") as info:
        velmor.order_structured(*bad)
    assert info.value.__notes__ == ["while processing 'coord_vals'"]
    bad[6] = [np.uint64(1 << 32), 1, 0, 1]
    with pytest.raises(OverflowError) as info:
        velmor.order_structured(*bad)
    assert info.value.__notes__ == ["while processing 'coord_vals'"]


def test_dask_order_takes_integer_sequences_for_the_dependency_arrays():
    graph = {"a": [], "b": ["a"], "c": ["a"], "d": ["b", "c"]}
    keys, ends, targets = encode(graph)
    expected = velmor.dask_order(keys, ends, targets, [True] * 4, [])
    for convert in (list, tuple, lambda xs: list(np.array(xs, dtype=np.int64))):
        assert velmor.dask_order(keys, convert(ends), convert(targets), [True] * 4, []) == expected
    with pytest.raises(OverflowError) as info:
        velmor.dask_order(keys, [0, 1, 2, -1], targets, [True] * 4, [])
    assert info.value.__notes__ == ["while processing 'dep_ends'"]
    with pytest.raises(TypeError) as info:
        velmor.dask_order(keys, ends, ["0", "0", "1", "2"], [True] * 4, [])
    assert info.value.__notes__ == ["while processing 'dep_targets'"]


def test_reported_length_is_not_trusted():
    class Liar:
        def __len__(self):
            return 1 << 60

        def __getitem__(self, i):
            raise IndexError(i)

    with pytest.raises(IndexError) as info:
        velmor.dask_order(Liar(), array.array("I"), array.array("I"), [], [])
    assert info.value.__notes__ == ["while processing 'keys'"]


def test_runs_without_holding_the_interpreter_lock():
    # A long chain orders on several threads at once and every result is the same.
    n = 200_000
    keys = [f"t-{i}" for i in range(n)]
    ends = array.array("I", range(n))
    targets = array.array("I", range(n - 1))
    results = []

    def work():
        results.append(velmor.dask_order(keys, ends, targets, [True] * n, []))

    threads = [threading.Thread(target=work) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 3
    assert results[0] == list(range(n))
    assert results[0] == results[1] == results[2]
