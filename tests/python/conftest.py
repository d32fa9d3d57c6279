import _thread
import signal
import time

import pytest


@pytest.fixture
def sigint_raises():
    """Python's own SIGINT handler for the test's length.

    A process started in the background by a non-interactive shell inherits SIGINT ignored, and
    then the interpreter installs no handler: `_thread.interrupt_main` does nothing and a test
    that waits for the KeyboardInterrupt waits forever.
    """
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.fixture
def interrupt_main_after(sigint_raises):
    """Starts a thread that interrupts the main thread after `delay` seconds.

    A raw thread, because `threading.Thread.start` waits until the new thread runs: on busy cores
    the interrupt could land inside that wait, before the call under test has begun. Call it
    inside the `pytest.raises` block, so an early interrupt still lands there.
    """

    def start(delay):
        _thread.start_new_thread(lambda: (time.sleep(delay), _thread.interrupt_main()), ())

    return start
