def pytest_report_header(config):
    # Which build of the module the run exercises (installed copy or a PYTHONPATH build tree).
    try:
        import corvane
    except ImportError as error:
        return f"corvane module: not importable ({error})"
    return f"corvane module: {corvane.__file__}"


import atexit
import faulthandler
import hashlib
import os
import shutil
import tempfile
from pathlib import Path

import pytest

# No test may reach a public host: every download URL goes to a closed loopback port unless a test
# points CORVANE_URL_REWRITE at its own server.
os.environ["CORVANE_URL_REWRITE"] = "https://=http://127.0.0.1:9/,http://=http://127.0.0.1:9/"
# NOMADS pacing state stays in a private folder, with the shortest interval (0 would mean the
# default). Every test process (each xdist worker too) makes its own folder and removes it when it
# ends, so a run leaves nothing behind in the temp folder.
_pacing_dir = tempfile.mkdtemp(prefix="corvane-test-pacing-")
atexit.register(shutil.rmtree, _pacing_dir, ignore_errors=True)
os.environ["CORVANE_NOMADS_RATE_STATE"] = os.path.join(_pacing_dir, "nomads.state")
os.environ.setdefault("CORVANE_NOMADS_MIN_INTERVAL_MS", "1")


# Every test has a time limit (pytest-timeout; `timeout` in pyproject.toml, a longer one marked on a
# test that needs it), so that a hang fails its own test by name within minutes. At the limit
# pytest-timeout raises in the test, which ends a test waiting in Python, and a corvane call in a
# waiting step (a transfer, a pause), as Ctrl-C would. A call that never comes back to the
# interpreter (a native deadlock) cannot be ended from inside: a while after the limit faulthandler
# prints the stack of every thread to the run's stderr and ends the process. Under pytest-xdist the
# worker is then replaced and its test reported as crashed; xdist gives the rest of that test file to
# the new worker, the hung test included, so each test leaves a mark in the run's temporary folder
# while it runs, and a test that finds its mark already there fails at once instead of hanging again.
HARD_STOP_AFTER_LIMIT = 60
_hard_stop = {}
_ended_a_worker = pytest.StashKey[bool]()


def pytest_configure(config):
    # The stderr the run started with: during a test it is captured, and a dump there dies with the
    # process.
    _hard_stop["stderr"] = os.dup(2)
    basetemp = getattr(config.option, "basetemp", None)
    if hasattr(config, "workerinput") and basetemp:
        # A worker's basetemp is a folder of the run's own.
        marks = Path(basetemp).parent / "running-tests"
        marks.mkdir(parents=True, exist_ok=True)
        _hard_stop["marks"] = marks


def _running_mark(item):
    marks = _hard_stop.get("marks")
    return marks / hashlib.sha1(item.nodeid.encode()).hexdigest() if marks else None


@pytest.hookimpl(optionalhook=True)
def pytest_timeout_set_timer(item, settings):
    mark = _running_mark(item)
    if mark is not None:
        item.stash[_ended_a_worker] = mark.exists()
        mark.touch()
    faulthandler.dump_traceback_later(settings.timeout + HARD_STOP_AFTER_LIMIT, exit=True,
                                      file=_hard_stop["stderr"])
    # None: pytest-timeout's own timer is set as well.


@pytest.hookimpl(optionalhook=True)
def pytest_timeout_cancel_timer(item):
    faulthandler.cancel_dump_traceback_later()
    mark = _running_mark(item)
    if mark is not None:
        mark.unlink(missing_ok=True)


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    if item.stash.get(_ended_a_worker, False):
        pytest.fail(f"{item.nodeid} ended the worker that ran it before: it went on past its time limit "
                    "without coming back to the interpreter (its threads' stacks are printed above), or "
                    "the process crashed", pytrace=False)
