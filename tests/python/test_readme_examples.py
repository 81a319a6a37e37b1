"""Runs every example of README.md, offline, so the README cannot drift from the code.

A fenced block tagged `sh` runs in bash, one tagged `python` in this interpreter; untagged blocks
(the set-up commands and the CI measurement) are not run. Each runs in a scratch folder that holds
links to the repository's tests/ and .venv/, with every download sent to the loopback server, which
serves the real GFS analysis of demo/data under each of its run's URLs, the windowed test's hourly
HRRR files on a real grid, and the real GOES band-1 scan as the newest scan of every hour.
"""

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path
from urllib.parse import urlsplit

import pytest

import corvane
from loopback_server import SERVER

REPO = Path(__file__).resolve().parents[2]
README = REPO / "README.md"
GFS = REPO / "demo" / "data" / "gfs.t00z.pgrb2.2p50.f000"
C01 = REPO / "tests" / "data" / "satellite" / "abi" / \
    "OR_ABI-L2-CMIPM1-M3C01_G16_s20171931811268_e20171931811326_c20171931811382.nc"
VENV = Path(sys.executable).parent.parent


def examples():
    text = README.read_text(encoding="utf-8")
    found = [(m.group(1), m.group(2)) for m in re.finditer(r"^```(sh|python)\n(.*?)^```", text, re.M | re.S)]
    return found


def publish(root, urls, data):
    for url in urls:
        target = root / urlsplit(url).netloc / urlsplit(url).path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    from test_windowed_offline import hour_file  # the windowed test's hourly files on a real grid

    root = tmp_path_factory.mktemp("www")
    publish(root, [u["grib_url"] for u in json.loads(corvane.resolve_urls_json("gfs", "20170322", 0, 0, "pgrb2.0p25"))],
            GFS.read_bytes())
    for hour in range(1, 25):
        publish(root, [u["grib_url"] for u in json.loads(corvane.resolve_urls_json("hrrr", "20240501", 6, hour, "sfc"))
                       if u["source"] in ("Nomads", "Aws")], hour_file(hour))
    scan = tmp_path_factory.mktemp("scan")
    shutil.copyfile(C01, scan / C01.name)
    proc = subprocess.Popen([sys.executable, "-u", str(SERVER), "--root", str(root), "--lifetime", "600",
                             "--watch-stdin", "--recent", f"ABI-L2-CMIPM={scan}"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        yield f"http://127.0.0.1:{int(proc.stdout.readline())}"
    finally:
        proc.stdin.close()
        proc.wait(timeout=10)
        proc.stdout.close()


def test_the_readme_has_an_example_per_family():
    joined = "\n".join(code for _, code in examples())
    for needle in ("render-maps", "srh_0_3km", "windowed_products", "render-lightning", "render-satellite",
                   "sample-point-timeseries", "render_sounding_column", "render_wrf_map", "list-domains"):
        assert needle in joined, needle


@pytest.mark.parametrize("kind, code", examples(), ids=lambda v: v.splitlines()[0][:48] if "\n" in v else v)
def test_example_runs_offline(served, tmp_path, kind, code):
    (tmp_path / "tests").symlink_to(REPO / "tests")
    if kind == "sh":
        if not (VENV / "bin" / "corvane").exists():
            pytest.skip("the console command is not installed beside this interpreter")
        (tmp_path / ".venv").symlink_to(VENV)
        command = ["bash", "-euo", "pipefail", "-c", code]
    else:
        command = [sys.executable, "-c", code]
    env = dict(os.environ,
               CORVANE_URL_REWRITE=f"https://={served}/,http://={served}/",
               CORVANE_CACHE_DIR=str(tmp_path / "cache"),
               CORVANE_NOMADS_RATE_STATE=str(tmp_path / "nomads.state"),
               CORVANE_NOMADS_MIN_INTERVAL_MS="1")
    done = subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip()
    if kind == "sh" and done.stdout.startswith("{"):
        answer = json.loads(done.stdout)
        # A map request must make maps, not only blockers.
        for domain in answer.get("domains", []):
            if "summary" in domain:
                assert domain["summary"]["output_count"] > 0, domain
        assert answer.get("ok", True) is True
    pictures = list((tmp_path / "corvane_outputs").rglob("*.png"))
    if "render" in code:
        assert pictures
