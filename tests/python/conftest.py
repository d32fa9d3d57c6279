import signal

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
