"""The point series waiting on others, as a user meets it: the GFS 2.5 deg analysis served by the
loopback server at the NOMADS URL of each hour of its run's `pgrb2.0p25` file. Another host's process
holding an hour's fetch cache lock, or a NOMADS cooldown another process started, makes the call wait
(on the threads that fetch the hours, or on the calling thread for a single hour); Ctrl-C ends it at
once, in Python and on the command line, leaving the other process's lock and the pacing state as they
were, and the same call run again answers as one never interrupted.
"""

import json
import os
import shutil
import signal
import sys
import time
from pathlib import Path

import pytest

import corvane
from loopback_server import publish_at_nomads_url, serving, use_loopback
from special_files import CTRL_C_AS_AT_A_TERMINAL, interrupt_once_said

REPO = Path(__file__).resolve().parents[2]
GFS = REPO / "tests" / "data" / "collection" / "grib2-noaa" / "gfs.t00z.pgrb2.2p50.f000"
DATE = "20240305"
HOURS = [0, 1, 2, 3]
VARIABLES = ["t2m", "mslp", "wspd10m"]


def entry(hour):
    """The fetch cache entry of the run's hour (model, date, cycle, hour, product, source, patterns)."""
    return Path("gfs", DATE, "00z", f"f{hour:03}", "pgrb2_0p25", "nomads", "full")


def holder(hour):
    return f"pid=1 model=gfs date={DATE} cycle=00 forecast_hour={hour} host=elsewhere pidns=1:2"


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    root = tmp_path_factory.mktemp("www")
    for hour in HOURS:
        publish_at_nomads_url(root, "gfs", DATE, 0, hour, "pgrb2.0p25", GFS.read_bytes())
    with serving(root) as base:
        yield base


@pytest.fixture
def env(served, tmp_path, monkeypatch):
    use_loopback(monkeypatch, served, tmp_path)
    return tmp_path


def sample_request(cache, hours=HOURS):
    return json.dumps({"model": "gfs", "date": DATE, "cycle_utc": 0, "source": "nomads", "point": [35.0, -97.5],
                       "forecast_hours": hours, "variables": VARIABLES, "cache_dir": str(cache)})


def warm_request(cache, hours):
    return json.dumps({"model": "gfs", "date": DATE, "cycle_utc": 0, "source": "nomads",
                       "bounds": [-100.0, -95.0, 30.0, 40.0], "forecast_hours": hours, "variables": VARIABLES,
                       "cache_dir": str(cache)})


def plant_locks(cache, hours):
    locks = []
    for hour in hours:
        lock = cache / entry(hour) / "fetch.grib2.lock"
        lock.parent.mkdir(parents=True)
        lock.write_text(holder(hour) + "\n")
        locks.append(lock)
    return locks


def plant_cooldown(state_dir):
    """A NOMADS cooldown of fifty minutes another process started; returns the state file's text."""
    text = f"last_request_ms=0\ncooldown_until_ms={int(time.time() * 1000) + 3_000_000}\n"
    (state_dir / "nomads.state").write_text(text)
    return text


def assert_only_whole_entries(cache, locks):
    """Every file the interrupted call left in the cache is another host's lock or a finished file of an
    entry whose record was written (its bytes, its record, its selected fields): no temporary."""
    for path in cache.rglob("*"):
        if path.is_dir() or path in locks:
            continue
        assert path.name in ("fetch.grib2", "fetch_meta.json") or path.suffix == ".bin", path
        assert not path.name.startswith("."), path
        assert any((folder / "fetch_meta.json").is_file() for folder in path.parents if cache in folder.parents), path


def call_in_python(function, request_json):
    code = (f"{CTRL_C_AS_AT_A_TERMINAL}\n"
            "import corvane, sys\n"
            "try:\n"
            f"    corvane.{function}(sys.argv[1])\n"
            "except KeyboardInterrupt:\n"
            "    print('KeyboardInterrupt', flush=True)\n")
    return [sys.executable, "-c", code, request_json]


def answer(report):
    """What a point report says, without its timings and cache counts."""
    doc = json.loads(report)
    return doc["hours"], doc.get("blockers")


# Hours 2 and 3 wait on threads of their own while hours 0 and 1 are used; a single locked hour waits
# on the calling thread. Run again once the other host is gone, the call answers as on a fresh cache.
@pytest.mark.parametrize("hours,locked", [(HOURS, [2, 3]), ([2], [2])])
def test_ctrl_c_ends_the_sample_waiting_for_another_hosts_lock(env, hours, locked):
    locks = plant_locks(env / "cache", locked)
    proc, line, out, err = interrupt_once_said(call_in_python("sample_point_timeseries_json",
                                                              sample_request(env / "cache", hours)),
                                               "Waiting for fetch cache lock")
    assert line is not None and any(f"Waiting for fetch cache lock {lock} held by" in line for lock in locks), err
    assert out == "KeyboardInterrupt\n", err
    assert proc.returncode == 0
    assert_only_whole_entries(env / "cache", locks)
    for lock, hour in zip(locks, locked):
        assert lock.read_text() == holder(hour) + "\n"
        lock.unlink()
    again = corvane.sample_point_timeseries_json(sample_request(env / "cache", hours))
    fresh = corvane.sample_point_timeseries_json(sample_request(env / "fresh", hours))
    assert answer(again) == answer(fresh)
    assert all(h["values"]["temperature_2m_c"] is not None for h in json.loads(fresh)["hours"]), fresh


def test_ctrl_c_ends_the_sample_waiting_for_a_nomads_cooldown(env):
    state = plant_cooldown(env)
    proc, line, out, err = interrupt_once_said(
        call_in_python("sample_point_timeseries_json", sample_request(env / "cache", [0, 1])),
        "NOMADS cooldown until", env=dict(os.environ, CORVANE_NOMADS_COOLDOWN_MS="3600000"))
    assert line is not None, err
    assert out == "KeyboardInterrupt\n", err
    assert proc.returncode == 0
    assert (env / "nomads.state").read_text() == state
    assert_only_whole_entries(env / "cache", [])


# The warm call gives the interpreter lock up while it builds; its poll takes it back to look.
@pytest.mark.parametrize("hours", [[2, 3], [2]])
def test_ctrl_c_ends_the_store_warm_waiting_for_another_hosts_lock(env, hours):
    locks = plant_locks(env / "cache", hours)
    proc, line, out, err = interrupt_once_said(call_in_python("warm_point_timeseries_store_json",
                                                              warm_request(env / "cache", hours)),
                                               "Waiting for fetch cache lock")
    assert line is not None, err
    assert out == "KeyboardInterrupt\n", err
    assert proc.returncode == 0
    assert_only_whole_entries(env / "cache", locks)
    for lock, hour in zip(locks, hours):
        assert lock.read_text() == holder(hour) + "\n"


def test_ctrl_c_ends_the_console_command(env):
    script = shutil.which("corvane", path=os.path.dirname(sys.executable))
    if script is None:
        pytest.skip("missing system feature: the corvane console script beside the interpreter")
    (lock,) = plant_locks(env / "cache", [3])
    args = [script, "sample-point-timeseries", "--model", "gfs", "--source", "nomads", "--date", DATE,
            "--cycle", "0", "--lat", "35", "--lon", "-97.5", "--forecast-hours", "0,1,2,3",
            "--variable", "t2m", "--cache-dir", str(env / "cache")]
    # As typed at a terminal: Ctrl-C is the interpreter's KeyboardInterrupt, whatever the test runner
    # does with the signal.
    proc, line, out, err = interrupt_once_said(
        args, "Waiting for fetch cache lock", preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    assert line is not None, err
    # An interrupted Python program: no answer, the KeyboardInterrupt, and the exit of SIGINT.
    assert out == ""
    assert err.rstrip().endswith("KeyboardInterrupt"), err
    assert proc.returncode == -signal.SIGINT
    assert lock.read_text() == holder(3) + "\n"
