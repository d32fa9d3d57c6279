"""How a value leaves its process: pickle protocol 5, its large buffers out of band.

numpy pickles datetime64 and timedelta64 arrays inside the pickle's own bytes, whatever the
protocol (a date index of a pandas object among them): those travel here as a view of their
8-byte integers, which goes out of band like any other array, and are viewed back on arrival.
"""
import copyreg
import io
import pickle
import sys

_table = None


def _as_dtype(a, dtype):
    return a.view(dtype)


def _reduce_ndarray(a):
    if a.dtype.kind in "mM" and a.dtype.itemsize == 8:
        return _as_dtype, (a.view("i8"), a.dtype)
    return a.__reduce_ex__(5)


def _dispatch_table():
    global _table
    if _table is not None:
        return _table
    numpy = sys.modules.get("numpy")
    if numpy is None:
        # A process without numpy has no array to treat apart (yet): nothing is cached.
        return copyreg.dispatch_table
    table = copyreg.dispatch_table.copy()
    table[numpy.ndarray] = _reduce_ndarray
    _table = table
    return table


def dumps(value, protocol=5, buffer_callback=None):
    f = io.BytesIO()
    p = pickle.Pickler(f, protocol=protocol, buffer_callback=buffer_callback)
    p.dispatch_table = _dispatch_table()
    p.dump(value)
    return f.getvalue()
