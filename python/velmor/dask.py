"""Dask collections on a velmor cluster.

Dask releases without ``dask._task_spec`` describe work as classic graphs: a dict from key to
task tuple ``(func, *args)``, key reference, list or literal. Each graph entry becomes one task
record for ``Client.submit_tasks``: the record runs :func:`_run` on the entry, whose key
references are ``TaskRef`` objects that graph lowering turns into placeholders; the worker puts
the dependencies' values in their place and ``_run`` evaluates the nested task tuples.

Calls that block until the values are there (``get``, ``compute(sync=True)``) work as Dask's
threaded scheduler does when every worker runs in the calling process: the tasks run on the
graph's own objects and the caller gets the tasks' own result objects, with nothing pickled
(a lock, a generator or a vectorized ufunc in the graph is fine; side effects on the caller's
objects are seen). Calls that return before the work is done (``compute``, ``persist``) pickle
the arguments at the call, on every cluster, so what a task sees is what they held then.

A ``get`` called from inside a task (a task that computes a collection itself) runs its graph in
the calling thread, with Dask's synchronous scheduler: the task already holds one of the
cluster's threads, and if it waited for others, tasks that each wait for more tasks would hold
every thread of every worker while their inner tasks wait for a free one. Running the inner
graph where its caller already holds a thread completes whatever the number of threads, costs
no thread, and the inner graph's objects are the task's own. The inner tasks do not appear on
the cluster (the outer task's time includes theirs).
"""

import types

# Through the package, whose Future class the conversion recognises.
from . import _classic_convert, _classic_records

try:  # Dask releases that have it
    from dask._task_spec import TaskRef  # type: ignore
except ImportError:  # the classic-graph releases
    from velmor._task_spec import TaskRef

_TASK = "__velmor_task__"
_VALUE = "__velmor_value__"


def _run(expr):
    """Evaluates a converted graph entry on the worker."""
    if type(expr) is tuple and expr:
        if expr[0] == _TASK:
            func, args = expr[1], expr[2]
            return func(*[_run(a) for a in args])
        if expr[0] == _VALUE:
            return expr[1]
    if type(expr) is list:
        return [_run(x) for x in expr]
    return expr


def _parts(expr):
    """Computed parts in the structure Dask's ``get`` gives: lists of keys become tuples."""
    if type(expr) is list:
        return tuple(_parts(x) for x in expr)
    return _run(expr)


def _finalize(func, extra_args, parts):
    """Applies a collection's post-compute function to its computed parts, shaped as Dask's own
    schedulers hand them over (tuples), so results match theirs (a bag of counts is a tuple)."""
    return func(_parts(parts), *extra_args)


def _kept(func, put, key, *args):
    """Runs ``func(*args)`` and also hands the result object to ``put(key, value)``: the blocking
    calls take the result from there instead of the pickle the worker would send."""
    value = func(*args)
    put(key, value)
    return value


def _keeping(records, box, wanted):
    """The records with those of the keys in `wanted` (graph keys as the scheduler names them)
    leaving their results in the dict `box`. Its bound ``__setitem__`` travels, not the dict, so
    that no task walks the growing dict looking for dependencies."""
    put = box.__setitem__
    return [(r[0], _kept, (r[1], put, r[0], *r[2]), None, r[4]) if r[0] in wanted else r for r in records]


def _vkey(key):
    return key if isinstance(key, str) else str(key)


def _is_future(obj):
    import velmor

    return isinstance(obj, velmor.Future)


def _held(future):
    """A persisted part, wherever its collection is computed: another scheduler (the threaded
    one by default) fetches the value from the cluster; on the cluster the graph reads the data
    where it is held, without this call."""
    return future.result()


def _held_future(expr):
    """The future of a persisted part's graph entry ``(_held, future)``, or of a bare future."""
    if _is_future(expr):
        return expr
    if type(expr) is tuple and len(expr) == 2 and expr[0] is _held and _is_future(expr[1]):
        return expr[1]
    return None


def _convert(expr, dsk, deps):
    """The entry with key references made TaskRefs and tasks marked, collecting the references.

    A persisted part ``(_held, future)`` becomes (_VALUE, TaskRef(future's key)); tasks (tuples
    whose first item is callable) become (_TASK, func, converted args); lists are converted item
    by item; futures and graph keys are listed in `deps` and become (_VALUE, future) and
    (_VALUE, TaskRef(key)) (the future's key for a key whose entry is a future or a persisted
    part); anything else (_VALUE, expr).
    """
    return _classic_convert(expr, dsk, deps, TaskRef, _held)


def _records(dsk):
    """Task records for every entry that is not a future already on the cluster (bare or
    persisted): (key, _run, (converted entry,), None, sorted dependencies)."""
    return _classic_records(dsk, _run, TaskRef, _held)


def _flatten(keys):
    if isinstance(keys, list):
        for k in keys:
            yield from _flatten(k)
    else:
        yield keys


def _repack(keys, values):
    """Values in the structure of `keys`, as Dask's ``get`` returns them: a list of keys gives a
    tuple (nested likewise); anything else, tuple keys included, is one key."""
    if isinstance(keys, list):
        return tuple(_repack(k, values) for k in keys)
    return values[keys]


def _graph_dict(dsk):
    if hasattr(dsk, "to_dict"):
        return dict(dsk.to_dict())
    return dict(dsk)


def _submit(client, dsk, wanted, extra_records=(), box=None):
    """Futures for the dask keys `wanted`, submitting what the cluster does not hold yet.

    With `box` (a dict), the tasks take the graph's own objects while every worker runs in this
    process, and those of `wanted` leave their result objects in `box`."""
    records = _records(dsk) + list(extra_records)
    out_keys = []
    held = {}
    for k in wanted:
        entry = _held_future(dsk.get(k)) if not isinstance(k, list) else None
        if entry is not None:
            held[k] = entry
        else:
            out_keys.append(k)
    vkeys = [_vkey(k) for k in out_keys]
    if box is not None and records:
        records = _keeping(records, box, set(vkeys))
    submit = client.submit_tasks if box is None else client._submit_tasks_by_reference
    futures = submit(records, vkeys) if records or out_keys else []
    result = dict(held)
    result.update(zip(out_keys, futures))
    return result


def _values(client, futures, box):
    """The values of `futures` (a dict from dask key to future) once all are done: the result
    objects the tasks left in `box`, and gathered values for the others (held futures, tasks
    that failed or ran elsewhere)."""
    import velmor

    velmor.wait(list(futures.values()))
    values = {}
    missing = []
    for k, f in futures.items():
        vk = _vkey(k)
        if vk in box and f.key == vk:
            values[k] = box[vk]
        else:
            missing.append(k)
    if missing:
        values.update(zip(missing, client.gather([futures[k] for k in missing])))
    return values


def _let_go(futures):
    """Drops the call's futures, then waits until the workers of this process let go of what the
    graph produced on the way and drops those values here, before the call returns, as Dask's
    own schedulers do: a value's finalizer (a temporary on-disk store removing its directory)
    runs in the caller's thread, not later on another thread, possibly while the interpreter
    exits."""
    import velmor

    futures.clear()
    velmor._let_go_of_released()


def _gathered(client, futures):
    """The values of `futures` once every one is done: an error is raised only when nothing is
    still on its way for any of them, so no late answer meets a graph that reuses the names."""
    import velmor

    velmor.wait(futures)
    return client.gather(futures)


def _in_thread(graph, keys):
    """Runs the graph in the calling thread (a task's), a persisted part by its future."""
    from dask.local import get_sync

    for k, v in graph.items():
        if _is_future(v):
            graph[k] = (_held, v)
    return get_sync(graph, keys)


class _InThread:
    """Dask's scheduler interface over `get` for a blocking compute called from a task."""

    def __init__(self, client):
        self.client = client

    def get(self, dsk, keys, **kwargs):
        return get(self.client, dsk, keys)


def get(client, dsk, keys, sync=True):
    """The dask scheduler interface: computes `keys` (possibly nested lists) of graph `dsk`."""
    import velmor

    graph = _graph_dict(dsk)
    if sync and velmor._in_task():
        return _in_thread(graph, keys)
    flat = list(dict.fromkeys(_flatten(keys)))
    for k in flat:  # before anything is sent: a key the graph lacks would never be computed
        if k not in graph:
            raise KeyError(k)
    box = {} if sync and client._workers_local() else None
    futures = _submit(client, graph, flat, box=box)
    if not sync:
        return _repack(keys, futures)
    if box is not None:
        values = _values(client, futures, box)
    else:
        values = dict(zip(flat, _gathered(client, [futures[k] for k in flat])))
    values.update((k, graph[k]) for k in flat if _plain(graph[k], graph))
    _let_go(futures)
    return _repack(keys, values)


def _plain(entry, graph):
    """Whether a graph entry is a value as it stands: no task, key or future in it. Dask's
    schedulers hand such an entry back itself, and so does `get`, rather than the copy a worker
    process sends back."""
    if type(entry) is tuple and entry and callable(entry[0]):
        return False
    if type(entry) is list:
        return all(_plain(x, graph) for x in entry)
    if _is_future(entry):
        return False
    try:
        return entry not in graph
    except Exception:  # unhashable (or a hash that fails): never a key
        return True


def _collections_graph(collections, optimize_graph):
    from dask.base import collections_to_dsk

    return _graph_dict(collections_to_dsk(collections, optimize_graph))


def client_compute(client, collections, sync=False, optimize_graph=True, **kwargs):
    """One future per collection (or the values, with `sync`), each running the collection's
    finalization over its computed parts."""
    from dask.base import is_dask_collection, tokenize

    import velmor

    single = not isinstance(collections, (list, tuple))
    colls = [collections] if single else list(collections)
    if sync and velmor._in_task():
        # Inside a task, as `get` does: the graph runs in the task's own thread.
        import dask

        values = dask.compute(*colls, scheduler=_InThread(client).get, optimize_graph=optimize_graph)
        return values[0] if single else list(values)
    dask_colls = [c for c in colls if is_dask_collection(c)]
    graph = _collections_graph(dask_colls, optimize_graph) if dask_colls else {}
    finals = []
    extra_records = {}
    for c in colls:
        if not is_dask_collection(c):
            finals.append(None)
            continue
        func, extra = c.__dask_postcompute__()
        fkey = "finalize-" + tokenize(c, func, extra)
        finals.append(fkey)
        if fkey in extra_records:  # the same collection again: one task, its future twice
            continue
        deps = []
        parts = _convert(c.__dask_keys__(), graph, deps)
        extra_records[fkey] = (fkey, _finalize, (func, tuple(extra), parts), None, sorted(set(deps)))
    wanted = list(extra_records)
    # Blocking, like get: the graph's own objects while every worker runs in this process.
    box = {} if sync and wanted and client._workers_local() else None
    futures = _submit(client, graph, wanted, extra_records.values(), box=box) if wanted else {}
    if box is not None:
        values = _values(client, futures, box)
        out = [values[k] if k is not None else c for k, c in zip(finals, colls)]
        _let_go(futures)
        return out[0] if single else out
    out = [futures[k] if k is not None else c for k, c in zip(finals, colls)]
    if sync:
        gathered = iter(_gathered(client, [f for f, k in zip(out, finals) if k is not None]))
        out = [next(gathered) if k is not None else c for c, k in zip(out, finals)]
        _let_go(futures)
    return out[0] if single else out


def persist(client, collections, optimize_graph=True, **kwargs):
    """New collections of the same kind whose graphs hold their parts' futures. Each part is
    the task ``(_held, future)``: computed on this client it stands for the data on the
    cluster; computed elsewhere, with no client named, it fetches the value."""
    from dask.base import is_dask_collection

    single = not isinstance(collections, (list, tuple))
    colls = [collections] if single else list(collections)
    dask_colls = [c for c in colls if is_dask_collection(c)]
    graph = _collections_graph(dask_colls, optimize_graph) if dask_colls else {}
    out = []
    for c in colls:
        if not is_dask_collection(c):
            out.append(c)
            continue
        keys = list(_flatten(c.__dask_keys__()))
        futures = _submit(client, graph, keys)
        rebuild, args = c.__dask_postpersist__()
        out.append(rebuild({k: (_held, futures[k]) for k in keys}, *args))
    return out[0] if single else out


__all__ = ["client_compute", "persist", "get", "TaskRef", "types"]
