"""Waits on others, as a user meets them: a real NAM surface cut served by the loopback server under
the NOMADS URL of its run's `awip12` file (no `awip3d` file: the server answers 404). Another host's
process holding the file's fetch cache lock, or a NOMADS cooldown another process started, makes a
render wait; the wait says once what it waits for, and Ctrl-C ends it at once, in Python and on the
command line, leaving the other process's lock and the pacing state as they were. A lock left behind
that cannot be removed costs its file's maps one error naming it, not a wait; the other maps are drawn.
"""

import json
import os
import shutil
import signal
import sys
import time
from datetime import datetime, timezone
from pathlib import Path

import pytest

import corvane
from loopback_server import publish_at_nomads_url, serving, use_loopback
from special_files import CTRL_C_AS_AT_A_TERMINAL, interrupt_once_said

REPO = Path(__file__).resolve().parents[2]
NAM = REPO / "tests" / "data" / "io" / "nam_awp211_f012_sfc.grib2"
DATE, CYCLE, FH = "20070124", 0, 12
DIRECT, DERIVED = "2m_temperature_10m_winds", ["mlcape", "srh_0_1km"]
# The fetch cache entries of the run's two files (model, date, cycle, hour, product, source, patterns).
SURFACE_ENTRY = Path("nam", DATE, "00z", "f012", "awip12", "nomads", "full")
LEVELS_ENTRY = Path("nam", DATE, "00z", "f012", "awip3d", "nomads", "full")
# The GFS 2.5-degree analysis, served as the run's 0.25-degree file, and that file's entry.
GFS = REPO / "demo" / "data" / "gfs.t00z.pgrb2.2p50.f000"
GFS_ENTRY = Path("gfs", "20170322", "00z", "f000", "pgrb2_0p25", "nomads", "full")
FOREIGN_HOLDER = f"pid=1 model=nam date={DATE} cycle=00 forecast_hour={FH} host=elsewhere pidns=1:2"


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    root = tmp_path_factory.mktemp("www")
    publish_at_nomads_url(root, "nam", DATE, CYCLE, FH, "awip12", NAM.read_bytes())
    with serving(root) as base:
        yield base


@pytest.fixture(scope="module")
def served_gfs(tmp_path_factory):
    root = tmp_path_factory.mktemp("www_gfs")
    publish_at_nomads_url(root, "gfs", "20170322", 0, 0, "pgrb2.0p25", GFS.read_bytes())
    with serving(root) as base:
        yield base


@pytest.fixture
def env(served, tmp_path, monkeypatch):
    use_loopback(monkeypatch, served, tmp_path)
    return tmp_path


def request(tmp_path, products, domains=("southern_plains",)):
    return json.dumps({"model": "nam", "date": DATE, "cycle": CYCLE, "forecast_hour": FH, "source": "nomads",
                       "domains": list(domains), "products": products, "width": 600, "height": 450,
                       "out": str(tmp_path / "maps"), "cache_dir": str(tmp_path / "cache")})


# A child that renders the request of its first argument and prints "KeyboardInterrupt" once Ctrl-C
# ends the call.
RENDER_UNTIL_INTERRUPTED = (f"{CTRL_C_AS_AT_A_TERMINAL}\n"
                            "import corvane, sys\n"
                            "try:\n"
                            "    corvane.render_maps_json(sys.argv[1])\n"
                            "except KeyboardInterrupt:\n"
                            "    print('KeyboardInterrupt', flush=True)\n")


# One file fetched on the calling thread, and two fetched side by side on threads of their own (the
# calling thread asks for Ctrl-C while it waits for them).
@pytest.mark.parametrize("products", [[DIRECT], [DIRECT] + DERIVED])
def test_ctrl_c_ends_the_wait_for_another_hosts_lock(env, products):
    lock = env / "cache" / SURFACE_ENTRY / "fetch.grib2.lock"
    lock.parent.mkdir(parents=True)
    lock.write_text(FOREIGN_HOLDER + "\n")
    proc, line, out, err = interrupt_once_said([sys.executable, "-c", RENDER_UNTIL_INTERRUPTED,
                                                request(env, products)], "Waiting for fetch cache lock")
    assert line == f'  Waiting for fetch cache lock {lock} held by "{FOREIGN_HOLDER}"', err
    assert err.count("Waiting for fetch cache lock") == 1, err
    assert out == "KeyboardInterrupt\n", err
    assert proc.returncode == 0
    assert lock.read_text() == FOREIGN_HOLDER + "\n"


def test_ctrl_c_ends_the_console_commands_wait_for_a_nomads_cooldown(env):
    script = shutil.which("corvane", path=os.path.dirname(sys.executable))
    if script is None:
        pytest.skip("missing system feature: the corvane console script beside the interpreter")
    cooldown_end = int(time.time() * 1000) + 3_000_000
    state = env / "nomads.state"
    state.write_text(f"last_request_ms=0\ncooldown_until_ms={cooldown_end}\n")
    child_env = dict(os.environ, CORVANE_NOMADS_COOLDOWN_MS="3600000")
    # As typed at a terminal: Ctrl-C is the interpreter's KeyboardInterrupt, whatever the test runner
    # does with the signal.
    proc, line, out, err = interrupt_once_said(
        [script, "render-maps", "--request-json", request(env, [DIRECT])], "NOMADS cooldown until", child_env,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    until = datetime.fromtimestamp(cooldown_end // 1000, timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
    assert line is not None and line.startswith(f"  NOMADS cooldown until {until}: waiting to ask "), err
    assert line.endswith("(CORVANE_NOMADS_COOLDOWN_MS sets its length, now 3600000 ms)"), line
    assert err.count("NOMADS cooldown until") == 1, err
    # An interrupted Python program: no answer, the KeyboardInterrupt, and the exit of SIGINT.
    assert out == ""
    assert err.rstrip().endswith("KeyboardInterrupt"), err
    assert proc.returncode == -signal.SIGINT
    assert state.read_text() == f"last_request_ms=0\ncooldown_until_ms={cooldown_end}\n"


def test_an_abandoned_lock_that_cannot_be_removed_blocks_only_its_files_maps(env):
    lock = env / "cache" / LEVELS_ENTRY / "fetch.grib2.lock"
    (lock / "inside").mkdir(parents=True)
    abandoned = time.time() - 1801
    os.utime(lock, (abandoned, abandoned))
    domains = ["conus", "southern_plains"]
    report = json.loads(corvane.render_maps_json(request(env, [DIRECT] + DERIVED, domains)))
    assert [d["domain"]["slug"] for d in report["domains"]] == domains
    for domain in report["domains"]:
        (recipe,) = domain["direct"]["recipes"]
        assert Path(recipe["output_path"]).is_file()
        blockers = {b["recipe_slug"]: b["reason"] for b in domain["derived"]["blockers"]}
        assert sorted(blockers) == sorted(DERIVED)
        for reason in blockers.values():
            assert f"cannot remove the stale fetch cache lock {lock}: Directory not empty" in reason, reason
    assert (lock / "inside").is_dir()


# The GFS analysis behind a lock of the same kind: it is the one file of the run, every map of it is
# blocked, and each map, in its lane's report and in the run record, names the fetch's own error
# once (not a field the failed fetch left missing besides, nor a fetch said to be "missing").
@pytest.mark.parametrize("domains", [["conus"], ["conus", "southern_plains"]])
def test_a_lock_that_cannot_be_removed_is_named_once_by_every_map_of_its_file(served_gfs, tmp_path, monkeypatch,
                                                                             domains):
    use_loopback(monkeypatch, served_gfs, tmp_path)
    lock = tmp_path / "cache" / GFS_ENTRY / "fetch.grib2.lock"
    (lock / "inside").mkdir(parents=True)
    abandoned = time.time() - 31 * 60
    os.utime(lock, (abandoned, abandoned))
    products = {"direct": ["500mb_height_winds"], "derived": ["sbcape", "mlcape"]}
    doc = {"model": "gfs", "date": "20170322", "cycle": 0, "forecast_hour": 0, "source": "nomads",
           "domains": domains, "products": products["direct"] + products["derived"], "width": 400, "height": 300,
           "out": str(tmp_path / "maps"), "cache_dir": str(tmp_path / "cache")}
    report = json.loads(corvane.render_maps_json(json.dumps(doc)))
    said = f"cannot remove the stale fetch cache lock {lock}: Directory not empty"
    for domain in report["domains"]:
        for lane, slugs in products.items():
            blockers = domain[lane]["blockers"]
            assert [b["recipe_slug"] for b in blockers] == slugs, blockers
            for b in blockers:
                assert b["reason"].count(said) == 1, b
        record = json.loads(Path(domain["publication_manifest_path"]).read_text())
        for artifact in record["artifacts"]:
            assert artifact["state"] == "blocked", artifact
            assert artifact["detail"].count(said) == 1, artifact
    assert (lock / "inside").is_dir()


def record_gist(data):
    """What a run record says (its state and each map's), or the first bytes of another file."""
    try:
        record = json.loads(data)
        return record["state"], record["detail"], [(a["artifact_key"], a["state"], a["detail"])
                                                   for a in record["artifacts"]]
    except (ValueError, TypeError, KeyError):
        return data[:200]


def folder_files(folder):
    """Every file under `folder` (hidden ones included) with its bytes, by relative path."""
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


# A complete run, then the same one stopped by Ctrl-C while it waits out a NOMADS cooldown: the folder
# still holds the first run's maps and record, byte for byte (the record is not rewritten to blame
# the data for the stop), nothing half-written is left, and the same call again draws the same maps.
@pytest.mark.parametrize("products", [[DIRECT], [DIRECT, "mlcape", "mucin"]])
def test_ctrl_c_leaves_the_folders_record_true(env, products):
    first = json.loads(corvane.render_maps_json(request(env, products)))
    maps = env / "maps"
    (domain,) = first["domains"]
    record = Path(domain["publication_manifest_path"])
    assert json.loads(record.read_text())["state"] in ("complete", "partial")
    before = folder_files(maps)

    # The same request with a cache of its own, so that it has to download and meets the cooldown.
    again = json.loads(request(env, products))
    again["cache_dir"] = str(env / "cache2")
    state = env / "nomads.state"
    state.write_text(f"last_request_ms=0\ncooldown_until_ms={int(time.time() * 1000) + 3_000_000}\n")
    _, line, out, err = interrupt_once_said([sys.executable, "-c", RENDER_UNTIL_INTERRUPTED, json.dumps(again)],
                                            "NOMADS cooldown until",
                                            dict(os.environ, CORVANE_NOMADS_COOLDOWN_MS="3600000"))
    assert line is not None, err
    assert out == "KeyboardInterrupt\n", err
    after = folder_files(maps)
    changed = sorted(name for name in before.keys() | after.keys() if before.get(name) != after.get(name))
    assert not changed, {name: record_gist(after.get(name, b"null")) for name in changed}
    assert not [p for p in (env / "cache2").rglob(".*tmp*")]

    # Run again with the cooldown over: the maps of the first run, byte for byte.
    state.unlink()
    third = json.loads(corvane.render_maps_json(json.dumps(again)))
    (domain,) = third["domains"]
    drawn = {str(Path(r["output_path"]).relative_to(maps))
             for lane in ("direct", "derived") for r in (domain.get(lane) or {}).get("recipes", [])}
    assert drawn
    after = folder_files(maps)
    assert {name: after[name] for name in drawn} == {name: before[name] for name in drawn}
