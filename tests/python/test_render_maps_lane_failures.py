"""A lane's missing input costs that lane's maps only: a real NAM surface cut served by the loopback
server under the NOMADS URL of its run's `awip12` file, and no `awip3d` file (the server answers 404),
for a request of direct and derived products over one and two domains.
"""

import json
import shutil
from pathlib import Path
from urllib.parse import urlsplit

import pytest

import corvane
from loopback_server import serving

REPO = Path(__file__).resolve().parents[2]
NAM = REPO / "tests" / "data" / "io" / "nam_awp211_f012_sfc.grib2"
DATE, CYCLE, FH = "20070124", 0, 12
DIRECT, DERIVED = "2m_temperature_10m_winds", ["mlcape", "srh_0_1km"]


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    root = tmp_path_factory.mktemp("www")
    url = next(u["grib_url"] for u in json.loads(corvane.resolve_urls_json("nam", DATE, CYCLE, FH, "awip12"))
               if u["source"] == "Nomads")
    target = root / urlsplit(url).netloc / urlsplit(url).path.lstrip("/")
    target.parent.mkdir(parents=True)
    shutil.copyfile(NAM, target)
    with serving(root) as base:
        yield base


@pytest.mark.parametrize("domains", [["conus", "southern_plains"], ["southern_plains"]])
def test_a_missing_derived_file_blocks_the_derived_maps_and_keeps_the_direct_ones(
        served, tmp_path, monkeypatch, domains):
    monkeypatch.setenv("CORVANE_URL_REWRITE", f"https://={served}/,http://={served}/")
    monkeypatch.setenv("CORVANE_NOMADS_RATE_STATE", str(tmp_path / "nomads.state"))
    monkeypatch.setenv("CORVANE_NOMADS_MIN_INTERVAL_MS", "1")
    doc = {"model": "nam", "date": DATE, "cycle": CYCLE, "forecast_hour": FH, "source": "nomads",
           "domains": domains, "products": [DIRECT] + DERIVED, "width": 600, "height": 450,
           "out": str(tmp_path / "maps"), "cache_dir": str(tmp_path / "cache")}
    report = json.loads(corvane.render_maps_json(json.dumps(doc)))
    assert [d["domain"]["slug"] for d in report["domains"]] == domains
    for domain in report["domains"]:
        slug = domain["domain"]["slug"]
        (recipe,) = domain["direct"]["recipes"]
        assert recipe["recipe_slug"] == DIRECT
        assert Path(recipe["output_path"]).is_file()
        derived = domain["derived"]
        assert derived["recipes"] == []
        blockers = {b["recipe_slug"]: b["reason"] for b in derived["blockers"]}
        assert sorted(blockers) == sorted(DERIVED), slug
        for reason in blockers.values():
            assert "awip3d12" in reason and "404" in reason, reason
        assert domain["summary"]["output_paths"] == [recipe["output_path"]]
