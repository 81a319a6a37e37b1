"""Derived maps that cannot be drawn are blockers of their own recipes, never a map of another place
nor the loss of the request: a domain off the model's grid (NAM's Lambert grid under `australia`, a
GFS box between grid points) on every derived route, and a native ratio of a file without the native
CAPE it divides by. Real files, served by the loopback server under the NOMADS URLs of their runs: the
GFS 2.5-degree analysis as the 2017-03-22 00Z run, and the NAM 211 surface and isobaric analysis
joined into one file as every NAM file of the 2007-01-24 00Z run at F012.
"""

import json
from pathlib import Path

import pytest

import corvane
from loopback_server import publish_at_nomads_url, serving, use_loopback

REPO = Path(__file__).resolve().parents[2]
GFS = REPO / "demo" / "data" / "gfs.t00z.pgrb2.2p50.f000"
NAM = [REPO / "tests" / "data" / "products" / name for name in ("nam_surface.grib2", "nam_211_isobaric.grib2")]
RUNS = {"gfs": ("20170322", 0, 0), "nam": ("20070124", 0, 12)}


def publish(root, model, product, data):
    publish_at_nomads_url(root, model, *RUNS[model], product, data)


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    root = tmp_path_factory.mktemp("www")
    publish(root, "gfs", "pgrb2.0p25", GFS.read_bytes())
    joined = b"".join(path.read_bytes() for path in NAM)
    for product in ("awip12", "awip3d"):  # the direct lane's file and the derived pair's
        publish(root, "nam", product, joined)
    with serving(root) as base:
        yield base


@pytest.fixture
def env(served, tmp_path, monkeypatch):
    use_loopback(monkeypatch, served, tmp_path)
    return tmp_path


def render(tmp_path, model, products, **where):
    date, cycle, hour = RUNS[model]
    doc = {"model": model, "date": date, "cycle": cycle, "forecast_hour": hour, "source": "nomads",
           "products": products, "width": 600, "height": 450, "out": str(tmp_path / "maps"),
           "cache_dir": str(tmp_path / "cache"), **where}
    return json.loads(corvane.render_maps_json(json.dumps(doc)))


def outcomes(report, slug):
    """{recipe: [reasons]} of the domain's derived maps as its entry lists them, the light lane's and
    the heavy batch's (a blocker listed twice gives two reasons), and the maps drawn. With heavy maps
    alone both keys hold the one batch, read once."""
    (entry,) = [d for d in report["domains"] if d["domain"]["slug"] == slug]
    lanes = [entry["derived"], entry.get("heavy_derived")]
    if report.get("run_kind") == "render_maps_heavy_derived":
        assert entry["derived"] == entry["heavy_derived"], slug
        lanes = [entry["derived"]]
    blocked, drawn = {}, []
    for lane in lanes:
        if not lane:
            continue
        for blocker in lane.get("blockers", []):
            blocked.setdefault(blocker["recipe_slug"], []).append(blocker["reason"])
        drawn += [r["recipe_slug"] for r in lane["recipes"]]
    return blocked, drawn


# Each derived route, and a light recipe asked beside a direct product (the hour's shared load).
ROUTES = {"computed": ["mlcape", "lapse_rate_700_500"], "two-metre": ["vpd_2m"], "native": ["sbcape"],
          "heavy": ["mlecape"], "beside a direct product": ["mlcape", "2m_temperature"]}
# A projected grid beside a domain on it; a latitude/longitude grid. (NAM has no native route.)
OFF_GRID = {"nam": ("aus", {"domains": ["southeast", "australia"]}),
            "gfs": ("gap", {"domain": "gap", "bounds": [1.0, 2.0, 1.0, 2.0]})}
CASES = [(model, route) for model in OFF_GRID for route in ROUTES if (model, route) != ("nam", "native")]


@pytest.mark.parametrize("model,route", CASES, ids=[f"{m}-{r}" for m, r in CASES])
def test_a_domain_off_the_grid_gets_one_blocker_per_derived_map(env, model, route):
    slug, where = OFF_GRID[model]
    products = ROUTES[route]
    report = render(env, model, products, **where)
    reason = f"requested geographic bounds crop does not intersect the model grid (domain {slug}, model {model})"
    derived = [p for p in products if p != "2m_temperature"]
    assert outcomes(report, slug) == ({p: [reason] for p in derived}, [])
    if "2m_temperature" in products:
        (domain,) = [d for d in report["domains"] if d["domain"]["slug"] == slug]
        assert [b["reason"] for b in domain["direct"]["blockers"]] == [reason]
    written = sorted(p.name for p in (env / "maps").rglob("*.png"))
    assert not [name for name in written if f"_{slug}_" in name]
    if model == "nam":  # the domain on the grid is drawn, every map of it
        assert outcomes(report, "southeast") == ({}, derived)
        assert written == sorted(f"corvane_nam_20070124_0z_f012_southeast_{p}.png" for p in products)


def test_a_file_without_native_cape_costs_the_native_ratio_alone(env):
    """The NAM file carries no native CAPE: its native ratio is a blocker naming the missing field, and
    the light maps and the other heavy map of the request are drawn."""
    report = render(env, "nam", ["mlcape", "sb_ecape_native_cape_ratio", "sbecape", "vpd_2m"],
                    domains=["southeast"])
    blocked, drawn = outcomes(report, "southeast")
    assert blocked == {"sb_ecape_native_cape_ratio": [
        "recipe 'sb_ecape_native_cape_ratio' needs the model's native surface CAPE (native_sbcape_jkg), "
        "which the nam surface file does not carry"]}
    assert drawn == ["mlcape", "vpd_2m", "sbecape"]
    assert sorted(p.name for p in (env / "maps").rglob("*.png")) == sorted(
        f"corvane_nam_20070124_0z_f012_southeast_{p}.png" for p in drawn)


# Heavy maps asked alone: each domain's entry holds the batch under "derived" and again under
# "heavy_derived", one object, and every count agrees with its lists, each blocker counted once:
# products, domains asked, the blocked recipes by domain slug and the maps drawn.
NATIVE_UNMET = {
    "sb_ecape_native_cape_ratio": "surface CAPE (native_sbcape_jkg)",
    "mu_ecape_native_cape_ratio": "255-0 mb CAPE (native_mucape_jkg)",
}
HEAVY_ALONE = {
    "one native ratio": (["sb_ecape_native_cape_ratio"], ["southeast"],
                         {"southeast": ["sb_ecape_native_cape_ratio"]}, []),
    "two native ratios, a domain off the grid": (
        ["sb_ecape_native_cape_ratio", "mu_ecape_native_cape_ratio"], ["southeast", "australia"],
        {"southeast": ["sb_ecape_native_cape_ratio", "mu_ecape_native_cape_ratio"],
         "aus": ["sb_ecape_native_cape_ratio", "mu_ecape_native_cape_ratio"]}, []),
    "a map beside a native ratio": (["sbecape", "sb_ecape_native_cape_ratio"], ["southeast"],
                                    {"southeast": ["sb_ecape_native_cape_ratio"]}, ["sbecape"]),
}


@pytest.mark.parametrize("case", HEAVY_ALONE)
def test_heavy_maps_alone_count_each_blocker_once(env, case):
    products, domains, expected, drawn_here = HEAVY_ALONE[case]
    report = render(env, "nam", products, domains=domains)
    assert sorted(entry["domain"]["slug"] for entry in report["domains"]) == sorted(expected)
    assert report["run_kind"] == "render_maps_heavy_derived"
    total = 0
    for entry, batch in zip(report["domains"], report["heavy_derived"]["domains"], strict=True):
        slug = entry["domain"]["slug"]
        assert entry["derived"] == entry["heavy_derived"] == batch, slug
        blocked, drawn = outcomes(report, slug)
        assert sorted(blocked) == sorted(expected[slug]), slug
        assert drawn == (drawn_here if slug == "southeast" else []), slug
        assert all(len(reasons) == 1 for reasons in blocked.values()), blocked
        if slug == "southeast":
            assert blocked == {p: [f"recipe '{p}' needs the model's native {NATIVE_UNMET[p]}, which the nam "
                                   "surface file does not carry"] for p in products if p in NATIVE_UNMET}
        assert entry["summary"] == {"blocker_count": len(blocked), "png_count": len(drawn)}
        total += len(blocked)
    assert report["heavy_derived"]["blocker_count"] == total
