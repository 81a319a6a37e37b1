"""render_maps_json end to end on a real GFS 2.5-degree analysis served by the loopback server under
the NOMADS URL of its run: maps, manifests and the report agree, the command line prints the same
document, and a run killed midway leaves only whole files behind.
"""

import hashlib
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path
from urllib.parse import urlsplit

import pytest

import corvane
from loopback_server import publish_at_nomads_url, serving, use_loopback

REPO = Path(__file__).resolve().parents[2]
GFS = REPO / "demo" / "data" / "gfs.t00z.pgrb2.2p50.f000"
PRODUCTS = ["2m_temperature_10m_winds", "mslp_10m_winds", "500mb_height_winds", "total_qpf"]
DOMAINS = ["conus", "southern_plains", "aus"]

Image = pytest.importorskip("PIL.Image")


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """The GFS file at the NOMADS URL of the 2017-03-22 00Z 0.25-degree product."""
    root = tmp_path_factory.mktemp("www")
    publish_at_nomads_url(root, "gfs", "20170322", 0, 0, "pgrb2.0p25", GFS.read_bytes())
    with serving(root) as base:
        yield base


@pytest.fixture
def env(served, tmp_path, monkeypatch):
    use_loopback(monkeypatch, served, tmp_path)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def request(tmp_path, **extra):
    doc = {"model": "gfs", "date": "20170322", "cycle": 0, "forecast_hour": 0, "source": "nomads",
           "domains": DOMAINS, "products": PRODUCTS, "width": 900, "height": 700,
           "out": str(tmp_path / "maps"), "cache_dir": str(tmp_path / "cache")}
    doc.update(extra)
    return json.dumps(doc)


def test_maps_manifests_and_report_agree(env):
    text = corvane.render_maps_json(request(env))
    assert not text.endswith("\n")
    report = json.loads(text)
    assert list(report) == sorted(report)
    assert "agent_api" not in report and "run_kind" not in report
    assert [d["domain"]["slug"] for d in report["domains"]] == DOMAINS
    assert report["requested"]["direct_recipe_slugs"] == PRODUCTS
    for domain in report["domains"]:
        assert domain["derived"] is None and domain["windowed"] is None
        direct = domain["direct"]
        assert [b["recipe_slug"] for b in direct["blockers"]] == ["total_qpf"]
        rendered = {r["recipe_slug"]: r for r in direct["recipes"]}
        assert sorted(rendered) == sorted(PRODUCTS[:3])
        assert domain["summary"]["output_count"] == 3 == len(domain["summary"]["output_paths"])
        for path in domain["summary"]["output_paths"]:
            data = Path(path).read_bytes()
            with Image.open(io.BytesIO(data)) as image:
                assert image.size == (900, 700)
            recipe = next(r for r in direct["recipes"] if r["output_path"] == path)
            assert recipe["content_identity"]["sha256"] == hashlib.sha256(data).hexdigest()
        manifest = json.loads(Path(domain["publication_manifest_path"]).read_text())
        assert manifest["state"] == "partial"
        states = {a["artifact_key"]: a["state"] for a in manifest["artifacts"]}
        assert sorted(states.values()) == ["blocked", "complete", "complete", "complete"]


def test_command_line_prints_the_same_document(env, monkeypatch, capfd):
    first = json.loads(corvane.render_maps_json(request(env)))
    path = env / "request.json"
    path.write_text(request(env))
    monkeypatch.setattr(sys, "argv", ["corvane", "render-maps", "--request", str(path)])
    assert corvane.cli_main() == 0
    out, err = capfd.readouterr()
    again = json.loads(out)
    # Timings and attempt identities differ between runs; what was made and where does not.
    for report in (first, again):
        for key in ("total_ms", "shared_timing", "fanout_timing"):
            report.pop(key)
        for domain in report["domains"]:
            for key in ("total_ms", "attempt_manifest_path", "direct"):
                domain.pop(key, None)
    assert first == again

    monkeypatch.setattr(sys, "argv", ["corvane", "render-maps", "--request-json",
                                      request(env, date="2017-03-22")])
    assert corvane.cli_main() == 2
    out, err = capfd.readouterr()
    assert (out, err) == ("", "corvane: ValueError: invalid cycle date '2017-03-22', expected YYYYMMDD\n")


KILLED = textwrap.dedent("""
    import corvane, sys
    corvane.render_maps_json(sys.argv[1])
""")


def test_a_run_killed_after_its_first_map_leaves_whole_files(env):
    text = request(env, products=PRODUCTS[:3])
    proc = subprocess.Popen([sys.executable, "-c", KILLED, text], env=dict(os.environ))
    maps = env / "maps"
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        if any(not p.name.startswith(".") for p in maps.rglob("*.png")):
            proc.send_signal(signal.SIGKILL)
            break
        time.sleep(0.002)
    proc.wait(timeout=60)
    files = [p for p in maps.rglob("*") if p.is_file()]
    assert any(p.suffix == ".png" for p in files)
    for path in files:
        if path.name.startswith("."):
            continue  # a temporary file the killed write left; never under a final name
        if path.suffix == ".png":
            with Image.open(path) as image:
                image.load()
        else:
            assert path.suffix == ".json", path
            json.loads(path.read_text())

    report = json.loads(corvane.render_maps_json(text))
    for domain in report["domains"]:
        assert json.loads(Path(domain["publication_manifest_path"]).read_text())["state"] == "complete"


def test_a_cache_folder_that_is_not_utf8_fails_the_report(env, monkeypatch):
    # Only the environment can carry such a path: request texts are always Unicode.
    os.environb[b"CORVANE_CACHE_DIR"] = bytes(env) + b"/cache\xff"
    try:
        doc = json.loads(request(env))
        del doc["cache_dir"]
        with pytest.raises(RuntimeError) as info:
            corvane.render_maps_json(json.dumps(doc))
        assert str(info.value) == "path contains invalid UTF-8 characters"
    finally:
        del os.environb[b"CORVANE_CACHE_DIR"]


def test_total_qpf_is_the_runs_total_or_says_its_hours(tmp_path, monkeypatch):
    """A file holding the last bucket and the run's total draws the total, the map the total alone
    draws; a file with the bucket alone draws the bucket (under a subtitle naming its hours)."""
    qpf = REPO / "tests" / "data" / "products" / "qpf"
    url = next(u["grib_url"] for u in json.loads(corvane.resolve_urls_json("nam", "20041208", 12, 24, "awip12"))
               if "nomads" in u["grib_url"])
    digests = {}
    for name in ("nam_apcp_12_24_then_0_24", "nam_apcp_0_24", "nam_apcp_12_24"):  # the bucket last
        root = tmp_path / name
        target = root / "www" / urlsplit(url).netloc / urlsplit(url).path.lstrip("/")
        target.parent.mkdir(parents=True)
        shutil.copyfile(qpf / f"{name}.grib2", target)
        with serving(root / "www") as base:
            monkeypatch.setenv("CORVANE_URL_REWRITE", f"https://={base}/,http://={base}/")
            monkeypatch.setenv("CORVANE_NOMADS_RATE_STATE", str(root / "nomads.state"))
            monkeypatch.setenv("CORVANE_NOMADS_MIN_INTERVAL_MS", "1")
            doc = {"model": "nam", "date": "20041208", "cycle": 12, "forecast_hour": 24, "source": "nomads",
                   "domains": ["southeast"], "products": ["total_qpf"], "width": 600, "height": 450,
                   "out": str(root / "maps"), "cache_dir": str(root / "cache")}
            report = json.loads(corvane.render_maps_json(json.dumps(doc)))
        (path,) = report["domains"][0]["summary"]["output_paths"]
        digests[name] = hashlib.sha256(Path(path).read_bytes()).hexdigest()
    assert digests["nam_apcp_12_24_then_0_24"] == digests["nam_apcp_0_24"]
    assert digests["nam_apcp_12_24"] != digests["nam_apcp_0_24"]
    # The reviewed bucket map (its subtitle reads F012-F024), at half size, within 3 of 255 on average.
    import numpy as np
    reference = REPO / "tests" / "data" / "products" / "beside_direct" / "nam_southeast_qpf_bucket_f024.png"
    with Image.open(path) as image:
        small = image.convert("RGB").resize((300, 225), Image.BILINEAR)
    if os.environ.get("CORVANE_UPDATE_LANE_REFERENCES") == "1":
        small.save(reference, optimize=True)
    with Image.open(reference) as image:
        want = np.asarray(image.convert("RGB"), dtype=np.float64)
    assert float(np.abs(np.asarray(small, dtype=np.float64) - want).mean()) <= 3.0
