"""velmor: run task graphs across a cluster of processes."""
from . import velmor as _ext

# Re-export everything the compiled module defines, private helpers included.
for _name in dir(_ext):
    if not (_name.startswith("__") and _name.endswith("__")):
        globals()[_name] = getattr(_ext, _name)
del _name


def _apply_kwargs(func, kwargs, *args):
    """Run ``func(*args, **kwargs)``: how a task submitted with keyword arguments is called.

    The client binds ``func`` with ``functools.partial`` and passes the keyword dict (its futures
    already replaced by their values on the worker) as the first positional argument.
    """
    return func(*args, **kwargs)


def _args_left_in_caller():
    """What a worker of another process finds in place of the arguments of a task that a blocking
    ``get`` submitted while every worker ran in its own process: the task's objects stayed there."""
    raise RuntimeError(
        "the task's arguments stayed as objects in the process that called get (every worker was in that "
        "process when it was called); a worker of another process cannot run it"
    )


class as_completed:
    """Iterate over futures in the order they complete.

    ``with_results=True`` yields ``(future, result)`` pairs; the values are fetched in bulk.
    ``timeout`` bounds the whole iteration (TimeoutError when it runs out); futures may be
    added while iterating with :meth:`add`.
    """

    def __init__(self, futures=(), with_results=False, timeout=None):
        import time

        self._futures = list(futures)
        self._with_results = bool(with_results)
        self._deadline = None if timeout is None else time.monotonic() + float(timeout)
        self._timeout = timeout
        self._pending = list(range(len(self._futures)))
        self._ready = []
        self._cursor = None
        self._started = False

    def add(self, future):
        self._futures.append(future)
        self._pending.append(len(self._futures) - 1)
        if self._started:
            self._start([future])
            # It may have completed before it was added: look at every pending future once.
            self._cursor = None

    def count(self):
        return len(self._pending) + len(self._ready)

    def _start(self, futures):
        if not futures:
            return
        _enable_completion_log(futures)  # noqa: F821 (re-exported above)
        if self._with_results:
            _request_results(futures)  # noqa: F821

    def __iter__(self):
        return self

    def __next__(self):
        import time

        if not self._started:
            self._started = True
            self._start(self._futures)
        while not self._ready:
            if not self._pending:
                raise StopIteration
            remaining = None
            if self._deadline is not None:
                remaining = max(0.0, self._deadline - time.monotonic())
            pending = [self._futures[i] for i in self._pending]
            try:
                positions, self._cursor = _as_completed_ready(  # noqa: F821
                    pending, self._cursor, remaining, self._with_results
                )
            except TimeoutError as e:
                # The whole iteration's timeout, with the reason the native wait found (if any).
                why = str(e).partition("\n")[2]
                raise TimeoutError(f"as_completed() timed out after {self._timeout}s" + ("\n" + why if why else "")) from None
            if not positions:
                if remaining == 0.0:
                    raise TimeoutError(f"as_completed() timed out after {self._timeout}s")
                continue
            done = sorted(set(positions))
            chosen = [self._pending[p] for p in done]
            keep = set(done)
            self._pending = [idx for p, idx in enumerate(self._pending) if p not in keep]
            self._ready.extend(chosen)
        idx = self._ready.pop(0)
        future = self._futures[idx]
        if self._with_results:
            return future, future.wait_for_result()
        return future
