"""velmor: run task graphs across a cluster of processes."""
from . import velmor as _ext

# Re-export everything the compiled module defines, private helpers included.
for _name in dir(_ext):
    if not (_name.startswith("__") and _name.endswith("__")):
        globals()[_name] = getattr(_ext, _name)
del _name
