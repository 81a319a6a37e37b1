"""Ctrl-C during the drawing of a render_maps_json call (direct, derived and heavy maps of the real GFS
2.5-degree analysis, served by the loopback server under the NOMADS URL of its run): once the first
map is on disk the process gets SIGINT; the call ends with KeyboardInterrupt before drawing every map,
the maps it wrote are whole and the records of the domains begun list exactly those as complete, no
temporary is left in the output or cache folders, and the same call run again draws maps
byte-identical to an uninterrupted run's. The limit on the interrupted process only
keeps a regression from hanging the run; nothing here is timed.
"""

import hashlib
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import corvane
from loopback_server import publish_at_nomads_url, serving
from special_files import CTRL_C_AS_AT_A_TERMINAL

REPO = Path(__file__).resolve().parents[2]
GFS = REPO / "demo" / "data" / "gfs.t00z.pgrb2.2p50.f000"
DOMAINS = ["conus", "southern_plains", "northeast", "global"]
PRODUCTS = ["500mb_height_winds", "mslp_10m_winds", "sbcape", "mlcape", "mucin", "srh_0_1km", "stp_fixed",
            "lapse_rate_700_500", "sbecape"]

Image = pytest.importorskip("PIL.Image")


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    root = tmp_path_factory.mktemp("www")
    publish_at_nomads_url(root, "gfs", "20170322", 0, 0, "pgrb2.0p25", GFS.read_bytes())
    with serving(root) as base:
        yield base


def request(folder):
    return json.dumps({"model": "gfs", "date": "20170322", "cycle": 0, "forecast_hour": 0, "source": "nomads",
                       "domains": DOMAINS, "products": PRODUCTS, "width": 1200, "height": 900,
                       "out": str(folder / "maps"), "cache_dir": str(folder / "cache")})


def maps_in(folder):
    return {p.relative_to(folder): p.read_bytes() for p in sorted((folder / "maps").rglob("*.png"))}


def hidden_files(folder):
    return [p for p in folder.rglob(".*") if p.is_file()]


def records_tell_which_maps_are_whole(folder):
    """Each domain's record and its attempt's, read as a script would, to trust them instead of opening
    every map: a map called complete is the file there with that length and SHA-256, every map of the
    record found in the folder is called complete, and in a stopped run's record every other one failed
    with the stop. Returns the number of domain folders read."""
    folders = 0
    for record in sorted((folder / "maps").glob("*/*_run_manifest.json")):
        folders += 1
        attempts = sorted(record.parent.glob(record.name.replace(".json", ".*.json")))
        assert len(attempts) == 1, attempts  # a fresh folder: one attempt
        for path in (record, attempts[0]):
            listed = json.loads(path.read_text())
            stopped = listed["detail"] == "interrupted by the user"  # else finished before the stop
            for a in listed["artifacts"]:
                file = record.parent / a["relative_path"]
                if a["state"] == "complete":
                    data = file.read_bytes()
                    assert a["content_identity"] == {"bytes_len": len(data),
                                                     "sha256": hashlib.sha256(data).hexdigest()}, (path, a)
                else:
                    assert not file.exists(), (path, a)
                    assert not stopped or (a["state"], a["detail"]) == ("failed", "interrupted by the user"), (path, a)
    return folders


def serve_to_this_process_and_children(served, tmp_path, monkeypatch):
    """The loopback server for this process's calls and a child's, with a pacing state of the test's own."""
    env = dict(os.environ, CORVANE_URL_REWRITE=f"https://={served}/,http://={served}/",
               CORVANE_NOMADS_RATE_STATE=str(tmp_path / "nomads.state"), CORVANE_NOMADS_MIN_INTERVAL_MS="1")
    for key in ("CORVANE_URL_REWRITE", "CORVANE_NOMADS_RATE_STATE", "CORVANE_NOMADS_MIN_INTERVAL_MS"):
        monkeypatch.setenv(key, env[key])
    return env


def render_in_a_child_stopped_once(request_json, env, ready):
    """Runs the request in a child process and sends it Ctrl-C once `ready()` holds; what the child said."""
    script = "\n".join([CTRL_C_AS_AT_A_TERMINAL, "import corvane, sys", "try:",
                        "    corvane.render_maps_json(sys.argv[1])", "    print('finished')",
                        "except KeyboardInterrupt:", "    print('KeyboardInterrupt')"])
    child = subprocess.Popen([sys.executable, "-c", script, request_json], stdout=subprocess.PIPE, text=True, env=env)
    try:
        give_up = time.monotonic() + 300
        while not ready() and child.poll() is None and time.monotonic() < give_up:
            time.sleep(0.005)
        child.send_signal(signal.SIGINT)
        return child.communicate(timeout=120)[0].strip()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


@pytest.mark.timeout(600)  # three whole runs of 36 maps on a loaded machine
def test_ctrl_c_between_maps_leaves_whole_maps_and_the_run_again_draws_the_same(served, tmp_path, monkeypatch):
    env = serve_to_this_process_and_children(served, tmp_path, monkeypatch)

    whole = tmp_path / "whole"
    report = json.loads(corvane.render_maps_json(request(whole)))
    expected = maps_in(whole)
    assert len(expected) == len(DOMAINS) * len(PRODUCTS), json.dumps(report)[:2000]

    cut = tmp_path / "cut"
    said = render_in_a_child_stopped_once(request(cut), env, lambda: list((cut / "maps").rglob("*.png")))
    assert said == "KeyboardInterrupt"
    written = maps_in(cut)
    assert 0 < len(written) < len(expected)
    for name, data in written.items():
        assert data == expected[name], name  # whole, and as the uninterrupted run drew it
    assert hidden_files(cut) == []
    assert records_tell_which_maps_are_whole(cut) > 0

    corvane.render_maps_json(request(cut))
    assert maps_in(cut) == expected
    assert hidden_files(cut) == []


@pytest.mark.timeout(600)
def test_a_run_stopped_over_one_of_another_size_vouches_only_for_its_own_maps(served, tmp_path, monkeypatch):
    """The same hour drawn whole at one size, then again at another and stopped once its first map is
    on disk: every map a rewritten record calls complete is a map of the second request (its size, its
    digest), the first run's maps still in the folder are not, and the records of the domains the stop
    kept from beginning are the first run's, untouched."""
    env = serve_to_this_process_and_children(served, tmp_path, monkeypatch)

    def sized(width, height):
        return json.dumps({"model": "gfs", "date": "20170322", "cycle": 0, "forecast_hour": 0, "source": "nomads",
                           "domains": DOMAINS, "products": PRODUCTS[:-1], "width": width, "height": height,
                           "out": str(tmp_path / "maps"), "cache_dir": str(tmp_path / "cache")})

    def width_of(path):
        with Image.open(path) as image:
            return image.size[0]

    corvane.render_maps_json(sized(480, 360))
    records = {p: p.read_bytes() for p in (tmp_path / "maps").glob("*/*_run_manifest.json")}
    assert len(records) == len(DOMAINS)

    said = render_in_a_child_stopped_once(
        sized(640, 480), env, lambda: any(width_of(p) == 640 for p in (tmp_path / "maps").rglob("*.png")))
    assert said == "KeyboardInterrupt"

    older_maps_not_vouched = 0
    for path, before in records.items():
        after = path.read_bytes()
        if after == before:
            continue  # a domain the stop kept from beginning
        record = json.loads(after)
        for a in record["artifacts"]:
            file = path.parent / a["relative_path"]
            if a["state"] == "complete":
                data = file.read_bytes()
                assert a["content_identity"] == {"bytes_len": len(data),
                                                 "sha256": hashlib.sha256(data).hexdigest()}, (path, a)
                assert width_of(file) == 640, (path, a)
            else:
                assert (a["state"], a["detail"]) == ("failed", "interrupted by the user"), (path, a)
                older_maps_not_vouched += file.exists() and width_of(file) == 480
    assert older_maps_not_vouched > 0
