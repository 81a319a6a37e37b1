"""A lane's missing input costs that lane's maps only: a real NAM surface cut served by the loopback
server under the NOMADS URL of its run's `awip12` file, and no `awip3d` file (the server answers 404),
for a request of direct and derived products over one and two domains.
"""

import json
from pathlib import Path

import pytest

import corvane
from loopback_server import publish_at_nomads_url, serving, use_loopback

REPO = Path(__file__).resolve().parents[2]
NAM = REPO / "tests" / "data" / "io" / "nam_awp211_f012_sfc.grib2"
DATE, CYCLE, FH = "20070124", 0, 12
DIRECT, DERIVED = "2m_temperature_10m_winds", ["mlcape", "srh_0_1km"]


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    root = tmp_path_factory.mktemp("www")
    publish_at_nomads_url(root, "nam", DATE, CYCLE, FH, "awip12", NAM.read_bytes())
    with serving(root) as base:
        yield base


@pytest.mark.parametrize("domains", [["conus", "southern_plains"], ["southern_plains"]])
def test_a_missing_derived_file_blocks_the_derived_maps_and_keeps_the_direct_ones(
        served, tmp_path, monkeypatch, domains):
    use_loopback(monkeypatch, served, tmp_path)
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
