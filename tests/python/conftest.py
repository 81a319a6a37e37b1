def pytest_report_header(config):
    # Which build of the module the run exercises (installed copy or a PYTHONPATH build tree).
    try:
        import corvane
    except ImportError as error:
        return f"corvane module: not importable ({error})"
    return f"corvane module: {corvane.__file__}"


import os
import tempfile

# No test may reach a public host: every download URL goes to a closed loopback port unless a test
# points CORVANE_URL_REWRITE at its own server. NOMADS pacing state stays in a private folder, with
# the shortest interval (0 would mean the default).
os.environ["CORVANE_URL_REWRITE"] = "https://=http://127.0.0.1:9/,http://=http://127.0.0.1:9/"
os.environ["CORVANE_NOMADS_RATE_STATE"] = os.path.join(
    tempfile.mkdtemp(prefix="corvane-test-pacing-"), "nomads.state")
os.environ.setdefault("CORVANE_NOMADS_MIN_INTERVAL_MS", "1")
