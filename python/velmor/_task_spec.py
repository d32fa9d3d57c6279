"""Stand-in for ``dask._task_spec`` on Dask releases that predate it.

Those releases carry dependencies in classic tuple-based graphs as key strings, so no
argument is ever an instance of this class; it only lets graph lowering run unchanged.
"""


class TaskRef:
    """A reference to another task's output by key."""

    __slots__ = ("key",)

    def __init__(self, key):
        self.key = key

    def __repr__(self):
        return f"TaskRef({self.key!r})"
