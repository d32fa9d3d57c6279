import _thread
import re
import signal
import time

import pytest

# The reasons of a skip for something scripts/install-deps.sh installs: pytest.importorskip's, and
# the browser test's.
MISSING = re.compile(r"^(Skipped: )?(could not import |.* is not installed)")


def pytest_addoption(parser):
    parser.addoption("--require-installed", action="store_true",
                     help="fail, rather than skip, a test whose package scripts/install-deps.sh installs is missing")


def _missing_reason(config, report):
    if not (report.skipped and config.getoption("--require-installed")):
        return None
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    return reason if MISSING.search(reason) else None


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    reason = _missing_reason(item.config, report)
    if reason:
        report.outcome = "failed"
        report.longrepr = "missing on this machine, although scripts/install-deps.sh installs it: " + reason


# A whole file skipped for a missing package: a failed collection would stop the run, so it stays a
# skip, is listed at the end and fails the run.
_missing_files = []


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    report = outcome.get_result()
    reason = _missing_reason(collector.config, report)
    if reason:
        _missing_files.append("%s: %s" % (report.nodeid, reason))


def pytest_terminal_summary(terminalreporter):
    for line in _missing_files:
        terminalreporter.write_line(
            "FAILED %s (missing on this machine, although scripts/install-deps.sh installs it)" % line, red=True)


def pytest_sessionfinish(session, exitstatus):
    if _missing_files and exitstatus == 0:
        session.exitstatus = 1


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
