def pytest_report_header(config):
    # Which build of the module the run exercises (installed copy or a PYTHONPATH build tree).
    try:
        import corvane
    except ImportError as error:
        return f"corvane module: not importable ({error})"
    return f"corvane module: {corvane.__file__}"


import atexit
import os
import shutil
import tempfile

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
