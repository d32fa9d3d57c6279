"""The classic Dask graph conversion as the package's Python side wrote it, before it moved to C++:
the reference its tests compare with and the baseline its benchmark measures against."""
import velmor.dask as vd
from velmor.dask import TaskRef


def _istask(obj):
    return type(obj) is tuple and bool(obj) and callable(obj[0])


def ref_convert(expr, dsk, deps):
    held = vd._held_future(expr)
    if held is not None and not vd._is_future(expr):
        deps.append(held.key)
        return (vd._VALUE, TaskRef(held.key))
    if _istask(expr):
        return (vd._TASK, expr[0], tuple(ref_convert(a, dsk, deps) for a in expr[1:]))
    if type(expr) is list:
        return [ref_convert(x, dsk, deps) for x in expr]
    if vd._is_future(expr):
        deps.append(expr.key)
        return (vd._VALUE, expr)
    try:
        is_key = expr in dsk
    except TypeError:  # unhashable literal
        is_key = False
    if is_key:
        target = vd._held_future(dsk[expr])
        vk = target.key if target is not None else vd._vkey(expr)
        deps.append(vk)
        return (vd._VALUE, TaskRef(vk))
    return (vd._VALUE, expr)


def ref_records(dsk):
    records = []
    for key, expr in dsk.items():
        if vd._held_future(expr) is not None:
            continue
        deps = []
        converted = ref_convert(expr, dsk, deps)
        records.append((vd._vkey(key), vd._run, (converted,), None, sorted(set(deps))))
    return records
