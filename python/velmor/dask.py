"""Dask collections on a velmor cluster.

Dask releases without ``dask._task_spec`` describe work as classic graphs: a dict from key to
task tuple ``(func, *args)``, key reference, list or literal. Each graph entry becomes one task
record for ``Client.submit_tasks``: the record runs :func:`_run` on the entry, whose key
references are ``TaskRef`` objects that graph lowering turns into placeholders; the worker puts
the dependencies' values in their place and ``_run`` evaluates the nested task tuples.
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


def _submit(client, dsk, wanted, extra_records=()):
    """Futures for the dask keys `wanted`, submitting what the cluster does not hold yet."""
    records = _records(dsk) + list(extra_records)
    out_keys = []
    held = {}
    for k in wanted:
        entry = _held_future(dsk.get(k)) if not isinstance(k, list) else None
        if entry is not None:
            held[k] = entry
        else:
            out_keys.append(k)
    futures = client.submit_tasks(records, [_vkey(k) for k in out_keys]) if records or out_keys else []
    result = dict(held)
    result.update(zip(out_keys, futures))
    return result


def get(client, dsk, keys, sync=True):
    """The dask scheduler interface: computes `keys` (possibly nested lists) of graph `dsk`."""
    graph = _graph_dict(dsk)
    flat = list(dict.fromkeys(_flatten(keys)))
    for k in flat:  # before anything is sent: a key the graph lacks would never be computed
        if k not in graph:
            raise KeyError(k)
    futures = _submit(client, graph, flat)
    if not sync:
        return _repack(keys, futures)
    ordered = [futures[k] for k in flat]
    values = dict(zip(flat, client.gather(ordered)))
    return _repack(keys, values)


def _collections_graph(collections, optimize_graph):
    from dask.base import collections_to_dsk

    return _graph_dict(collections_to_dsk(collections, optimize_graph))


def client_compute(client, collections, sync=False, optimize_graph=True, **kwargs):
    """One future per collection (or the values, with `sync`), each running the collection's
    finalization over its computed parts."""
    from dask.base import is_dask_collection, tokenize

    single = not isinstance(collections, (list, tuple))
    colls = [collections] if single else list(collections)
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
    futures = _submit(client, graph, wanted, extra_records.values()) if wanted else {}
    out = [futures[k] if k is not None else c for k, c in zip(finals, colls)]
    if sync:
        gathered = iter(client.gather([f for f, k in zip(out, finals) if k is not None]))
        out = [next(gathered) if k is not None else c for c, k in zip(out, finals)]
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
