"""Derived maps from render_maps_json on a real GFS 2.5-degree analysis served by the loopback server
under the NOMADS URL of its run: native routes, canonical recipes and the heavy batch side by side,
the report's routes, fetch identities and content identities, a second run served from the caches,
and a run whose newest available cycle is of the day before the date asked for.
"""

import hashlib
import io
import json
import shutil
from pathlib import Path
from urllib.parse import urlsplit

import pytest

import corvane
from loopback_server import serving

REPO = Path(__file__).resolve().parents[2]
GFS = REPO / "demo" / "data" / "gfs.t00z.pgrb2.2p50.f000"
LIGHT = ["sbcape", "lifted_index", "mlcape", "srh_0_1km", "stp_fixed", "vpd_2m", "temperature_advection_700mb"]
HEAVY = ["sbecape"]
DOMAINS = ["conus", "southern_plains"]

Image = pytest.importorskip("PIL.Image")


def nomads_url(date, cycle):
    return next(u["grib_url"] for u in json.loads(corvane.resolve_urls_json("gfs", date, cycle, 0, "pgrb2.0p25"))
                if u["source"] == "Nomads")


def publish(root, url):
    target = root / urlsplit(url).netloc / urlsplit(url).path.lstrip("/")
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(GFS, target)


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """The GFS file as the 2017-03-22 00Z run."""
    root = tmp_path_factory.mktemp("www")
    publish(root, nomads_url("20170322", 0))
    with serving(root) as base:
        yield base


@pytest.fixture
def env(served, tmp_path, monkeypatch):
    monkeypatch.setenv("CORVANE_URL_REWRITE", f"https://={served}/,http://={served}/")
    monkeypatch.setenv("CORVANE_NOMADS_RATE_STATE", str(tmp_path / "nomads.state"))
    monkeypatch.setenv("CORVANE_NOMADS_MIN_INTERVAL_MS", "1")
    monkeypatch.chdir(tmp_path)
    return tmp_path


def request(tmp_path, **extra):
    doc = {"model": "gfs", "date": "20170322", "cycle": 0, "forecast_hour": 0, "source": "nomads",
           "domains": DOMAINS, "products": LIGHT + HEAVY, "width": 900, "height": 700,
           "out": str(tmp_path / "maps"), "cache_dir": str(tmp_path / "cache")}
    doc.update(extra)
    return json.dumps(doc)


def derived_reports(report):
    """The light lane report and the heavy batch report of each domain, by domain slug."""
    out = {}
    for domain in report["domains"]:
        out[domain["domain"]["slug"]] = domain["derived"]
    return out


def check_png(path, sha256, size):
    data = Path(path).read_bytes()
    assert hashlib.sha256(data).hexdigest() == sha256
    with Image.open(io.BytesIO(data)) as image:
        assert image.size == size


def test_native_canonical_and_heavy_maps(env, monkeypatch):
    report = json.loads(corvane.render_maps_json(request(env)))
    file_sha = hashlib.sha256(GFS.read_bytes()).hexdigest()
    text = json.dumps(report)
    assert "not available" not in text
    heavy = {h["domain"]["slug"]: h for h in report["heavy_derived"]["domains"]}
    assert sorted(heavy) == sorted(DOMAINS)
    for slug, derived in derived_reports(report).items():
        assert derived is not None, slug
        routes = {r["recipe_slug"]: r["source_route"] for r in derived["recipes"]}
        assert routes["sbcape"] == routes["lifted_index"] == "native_exact"
        for name in ("mlcape", "srh_0_1km", "stp_fixed", "vpd_2m", "temperature_advection_700mb"):
            assert routes[name] == "canonical_derived", name
        artifacts = {a["recipe_slug"]: a for a in derived["native_thermo_artifacts"]}
        assert artifacts["sbcape"]["native_label"] == "surface CAPE"
        assert artifacts["sbcape"]["native_detail"] == "GFS surface CAPE candidate; compare before promotion"
        assert artifacts["lifted_index"]["native_label"] == "surface lifted index"
        # One file serves the surface, pressure and native bundles.
        assert len(derived["input_fetches"]) == 1
        fetch = derived["input_fetches"][0]
        assert fetch["bytes_sha256"] == file_sha
        assert derived["shared_timing"]["native_compare_ms"] == 0
        for recipe in derived["recipes"]:
            assert Path(recipe["output_path"]).name == \
                f"corvane_gfs_20170322_0z_f000_{slug}_{recipe['recipe_slug']}.png"
            assert recipe["input_fetch_keys"] == [fetch["fetch_key"]]
            identity = recipe["content_identity"]
            check_png(recipe["output_path"], identity["sha256"], (900, 700))
    # The heavy recipe goes through the heavy batch: one map per domain, named by the same rule.
    for slug, batch in heavy.items():
        assert [r["recipe_slug"] for r in batch["recipes"]] == HEAVY
        recipe = batch["recipes"][0]
        assert Path(recipe["output_path"]).name == f"corvane_gfs_20170322_0z_f000_{slug}_sbecape.png"
        check_png(recipe["output_path"], recipe["content_identity"]["sha256"], (900, 700))
        assert [f["bytes_sha256"] for f in batch["input_fetches"]] == [file_sha]
        assert batch["shared_timing"]["heavy_timing"]["crop_kind"] == "crop"

    # Again with nowhere to fetch from: the caches answer everything.
    monkeypatch.setenv("CORVANE_URL_REWRITE", "https://=http://127.0.0.1:9/,http://=http://127.0.0.1:9/")
    again = json.loads(corvane.render_maps_json(request(env, products=LIGHT)))
    for slug, derived in derived_reports(again).items():
        fetch_decode = derived["shared_timing"]["fetch_decode"]
        assert fetch_decode["fetch_surface_cache_hit"] and fetch_decode["fetch_pressure_cache_hit"], slug
        assert fetch_decode["decode_surface_cache_hit"] and fetch_decode["decode_pressure_cache_hit"], slug


def test_heavy_batch_names_everything_by_the_run_it_found(tmp_path, monkeypatch):
    """Without a cycle the newest run available may be the day before the date asked for."""
    root = tmp_path / "www"
    publish(root, nomads_url("20170321", 18))
    with serving(root) as base:
        monkeypatch.setenv("CORVANE_URL_REWRITE", f"https://={base}/,http://={base}/")
        monkeypatch.setenv("CORVANE_NOMADS_RATE_STATE", str(tmp_path / "nomads.state"))
        monkeypatch.setenv("CORVANE_NOMADS_MIN_INTERVAL_MS", "1")
        doc = json.loads(request(tmp_path, products=HEAVY, domains=["southern_plains"]))
        del doc["cycle"]
        report = json.loads(corvane.render_maps_json(json.dumps(doc)))
    (batch,) = report["heavy_derived"]["domains"]
    assert (batch["date_yyyymmdd"], batch["cycle_utc"]) == ("20170321", 18)
    assert batch["recipes"][0]["title"] == "SBECAPE"
    assert batch["input_fetches"][0]["request"]["cycle"] == {"date_yyyymmdd": "20170321", "hour_utc": 18}
    pngs = sorted(p.name for p in (tmp_path / "maps").rglob("*.png"))
    assert pngs == ["corvane_gfs_20170321_18z_f000_southern_plains_sbecape.png"]


def test_one_domain_computes_on_its_own_crop(env):
    """With one domain nothing is prepared for the hour: the runner crops the pair and computes."""
    report = json.loads(corvane.render_maps_json(request(env, domains=["southern_plains"],
                                                         products=["mlcape", "vpd_2m"])))
    (domain,) = report["domains"]
    derived = domain["derived"]
    assert [r["recipe_slug"] for r in derived["recipes"]] == ["mlcape", "vpd_2m"]
    assert "native_thermo_artifacts" not in derived and "blockers" not in derived
    for recipe in derived["recipes"]:
        check_png(recipe["output_path"], recipe["content_identity"]["sha256"], (900, 700))


REFERENCES = REPO / "tests" / "data" / "products" / "beside_direct"


def matches_reference(path, name, tolerance=3.0):
    """The map scaled down to its reviewed reference (300 x 225) differs from it by at most
    `tolerance` per channel on average (0..255); CORVANE_UPDATE_LANE_REFERENCES=1 rewrites it."""
    import os
    import numpy as np
    with Image.open(path) as image:
        small = image.convert("RGB").resize((300, 225), Image.BILINEAR)
    if os.environ.get("CORVANE_UPDATE_LANE_REFERENCES") == "1":
        small.save(REFERENCES / name, optimize=True)
    with Image.open(REFERENCES / name) as image:
        want = np.asarray(image.convert("RGB"), dtype=np.float64)
    return float(np.abs(np.asarray(small, dtype=np.float64) - want).mean()) <= tolerance


def label_pixels(labelled, bare):
    """The pixels the place labels changed, columns counted from the map frame's left edge (the
    colour bar's tick texts move the whole frame sideways from one map to another)."""
    import numpy as np
    a = np.asarray(Image.open(labelled).convert("RGB"), dtype=int)
    b = np.asarray(Image.open(bare).convert("RGB"), dtype=int)
    dark = b.sum(axis=2) < 200
    h = b.shape[0]
    left = int(np.argmax(dark[h // 3: 2 * h // 3].mean(axis=0) > 0.95))
    return np.roll(np.abs(a - b).sum(axis=2) > 0, -left, axis=1)


def near(a, b, reach=2):
    """The share of a's pixels with a pixel of b within `reach` pixels."""
    import numpy as np
    grown = b.copy()
    for dy in range(-reach, reach + 1):
        for dx in range(-reach, reach + 1):
            grown |= np.roll(np.roll(b, dy, 0), dx, 1)
    return (a & grown).sum() / max(a.sum(), 1)


def labels_agree(out, domains, products):
    """Each derived map (products[1:]) labels the pixels the direct map (products[0]) labels."""
    maps = {}
    for slug in domains:
        for product in products:
            (labelled,) = (out / "dense").rglob(f"*_{slug}_{product}.png")
            (bare,) = (out / "none").rglob(f"*_{slug}_{product}.png")
            maps[slug, product] = label_pixels(labelled, bare)
        direct = maps[slug, "2m_temperature"]
        assert direct.sum() > 2000, slug
        for product in products[1:]:
            derived = maps[slug, product]
            assert near(derived, direct) > 0.95 and near(direct, derived) > 0.95, (slug, product)


def test_place_labels_sit_where_the_direct_map_puts_them(env):
    """Native-route, computed and heavy derived maps of a GFS domain label the cities on the pixels
    of the direct map of the same domain and canvas: same frame, same places, dense labels included."""
    products = ["2m_temperature", "sbcape", "mlcape", "sbecape"]
    for density in ("none", "dense"):
        corvane.render_maps_json(request(env, products=products, width=1200, height=900,
                                         place_label_density=density, out=str(env / density)))
    labels_agree(env, DOMAINS, products)
    (mlcape,) = (env / "dense").rglob("*_southern_plains_mlcape.png")
    assert matches_reference(mlcape, "gfs_southern_plains_mlcape_dense.png")


def test_derived_maps_of_a_projected_grid_show_the_domain(tmp_path, monkeypatch):
    """On NAM's own Lambert frame a derived map of the Southeast shows the Southeast, as the direct
    map does, not the whole grid: the labels of both land on the same pixels."""
    nam = REPO / "tests" / "data" / "products" / "nam_surface.grib2"
    root = tmp_path / "www"
    url = next(u["grib_url"] for u in json.loads(corvane.resolve_urls_json("nam", "20041208", 12, 12, "awip12"))
               if "nomads" in u["grib_url"])
    target = root / urlsplit(url).netloc / urlsplit(url).path.lstrip("/")
    target.parent.mkdir(parents=True)
    shutil.copyfile(nam, target)
    products = ["2m_temperature", "vpd_2m", "theta_e_2m_10m_winds"]
    with serving(root) as base:
        monkeypatch.setenv("CORVANE_URL_REWRITE", f"https://={base}/,http://={base}/")
        monkeypatch.setenv("CORVANE_NOMADS_RATE_STATE", str(tmp_path / "nomads.state"))
        monkeypatch.setenv("CORVANE_NOMADS_MIN_INTERVAL_MS", "1")
        for density in ("none", "dense"):
            doc = {"model": "nam", "date": "20041208", "cycle": 12, "forecast_hour": 12, "source": "nomads",
                   "domains": ["southeast"], "products": products, "width": 1200, "height": 900,
                   "place_label_density": density, "out": str(tmp_path / density),
                   "cache_dir": str(tmp_path / "cache")}
            corvane.render_maps_json(json.dumps(doc))
    labels_agree(tmp_path, ["southeast"], products)
    (theta_e,) = (tmp_path / "dense").rglob("*_southeast_theta_e_2m_10m_winds.png")
    assert matches_reference(theta_e, "nam_southeast_theta_e_2m_10m_winds_dense.png")


NO_DATA = ((252, 116, 252), (44, 0, 60))  # the no-data hatch: its ground and its lines
BELOW_GROUND = ((210, 200, 181),)  # the tone of ground below a pressure level


def share_in(path, colours, inner_only=True):
    """The share of the map's inner pixels (the canvas less its title band, margins and colour bar)
    drawn exactly in one of `colours`; or of `path`'s pixels, an array, when not `inner_only`."""
    import numpy as np
    if inner_only:
        with Image.open(path) as image:
            a = np.asarray(image.convert("RGB"), dtype=int)
        h, w = a.shape[:2]
        a = a[h // 10: 95 * h // 100, w // 20: 88 * w // 100]
    else:
        a = path
    return float(np.any([(a == np.array(c)).all(axis=2) for c in colours], axis=0).mean())


def test_missing_values_are_drawn_as_no_data(env):
    """Cells without a value are drawn in the no-data hatch, never blank: the 700-500 hPa lapse rate
    over the high ground of the West. The ground below 850 hPa keeps its own tone on the 850 hPa map
    at 2.5 degrees, whose field meets it where the surface pressure reaches 850 hPa, with no blank
    band between them."""
    products = ["lapse_rate_700_500", "850mb_temperature_height_winds"]
    corvane.render_maps_json(request(env, products=products, width=1200, height=900, place_label_density="none"))
    (lapse,) = env.rglob("*_conus_lapse_rate_700_500.png")
    assert share_in(lapse, NO_DATA) > 0.004
    assert matches_reference(lapse, "gfs_conus_lapse_rate_700_500.png")
    (t850,) = env.rglob("*_southern_plains_850mb_temperature_height_winds.png")
    # The ground follows the terrain inside the cells: the Rockies and the Mexican plateau, not the
    # half of the map out to San Antonio and Abilene that whole cells round every point below ground
    # covered (51%).
    assert 0.1 < share_in(t850, BELOW_GROUND) < 0.3
    assert share_in(t850, NO_DATA) == 0.0
    assert share_in(t850, [(255, 255, 255)]) < 0.001
    assert matches_reference(t850, "gfs_southern_plains_850mb.png")


def hrrr_mex_map(tmp_path, monkeypatch, grib, date, cycle, forecast_hour, product, domain="mex"):
    """One HRRR map of Mexico (or `domain`) from `grib` served as the given run's surface file."""
    root = tmp_path / "www"
    url = next(u["grib_url"] for u in json.loads(corvane.resolve_urls_json("hrrr", date, cycle, forecast_hour, "sfc"))
               if "nomads" in u["grib_url"])
    target = root / urlsplit(url).netloc / urlsplit(url).path.lstrip("/")
    target.parent.mkdir(parents=True)
    shutil.copyfile(grib, target)
    with serving(root) as base:
        monkeypatch.setenv("CORVANE_URL_REWRITE", f"https://={base}/,http://={base}/")
        monkeypatch.setenv("CORVANE_NOMADS_RATE_STATE", str(tmp_path / "nomads.state"))
        monkeypatch.setenv("CORVANE_NOMADS_MIN_INTERVAL_MS", "1")
        doc = {"model": "hrrr", "date": date, "cycle": cycle, "forecast_hour": forecast_hour, "source": "nomads",
               "domains": [domain], "products": [product], "width": 1200, "height": 900,
               "place_label_density": "none", "out": str(tmp_path / "maps"), "cache_dir": str(tmp_path / "cache")}
        corvane.render_maps_json(json.dumps(doc))
    (drawn,) = (tmp_path / "maps").rglob(f"*_{domain}_{product}.png")
    return drawn


def test_a_domain_past_a_regional_grid(tmp_path, monkeypatch):
    """Mexico on HRRR's grid (constant fields, a 10 m/s southerly): the part of the frame beyond the
    grid's edge is drawn in the no-data hatch."""
    hrrr = REPO / "tests" / "data" / "products" / "beside_direct" / "hrrr_constant_southerly.grib2"
    theta_e = hrrr_mex_map(tmp_path, monkeypatch, hrrr, "20260703", 0, 28, "theta_e_2m_10m_winds")
    assert share_in(theta_e, NO_DATA) > 0.2
    assert share_in(theta_e, BELOW_GROUND) == 0.0
    assert share_in(theta_e, [(255, 255, 255)]) < 0.001
    assert matches_reference(theta_e, "hrrr_mex_theta_e_2m_10m_winds.png")


@pytest.mark.parametrize("domain, beyond", [("conus", 0.15), ("mex", 0.2)])
def test_a_real_dewpoint_map_past_a_regional_grid(tmp_path, monkeypatch, domain, beyond):
    """The real HRRR 2 m dewpoint (F028): Canada, the Gulf and Mexico beyond the grid are hatched as no
    data, where their tan read as 28 F dewpoints beside the real dry air of the West."""
    hrrr = REPO / "tests" / "data" / "products" / "windowed" / "hrrr_dpt2m.grib2"
    dewpoint = hrrr_mex_map(tmp_path, monkeypatch, hrrr, "20260703", 0, 28, "2m_dewpoint", domain)
    assert share_in(dewpoint, NO_DATA) > beyond
    assert share_in(dewpoint, BELOW_GROUND) == 0.0
    assert matches_reference(dewpoint, f"hrrr_{domain}_2m_dewpoint.png")


def test_a_direct_map_past_a_regional_grid(tmp_path, monkeypatch):
    """The direct reflectivity of a real HRRR hour over Mexico: the frame beyond the grid's southern
    edge is in the no-data hatch, not the white of the scale's lowest class."""
    hrrr = REPO / "demo" / "data" / "hrrr.t11z.wrfsfcf12.refc-retop-vil.grib2"
    reflectivity = hrrr_mex_map(tmp_path, monkeypatch, hrrr, "20230914", 11, 12, "composite_reflectivity")
    assert share_in(reflectivity, NO_DATA) > 0.2
    import numpy as np
    with Image.open(reflectivity) as image:
        a = np.asarray(image.convert("RGB"), dtype=int)
    # The frame's southern strip (Mexico south of about 24 N) lies wholly past the grid.
    h, w = a.shape[:2]
    strip = a[85 * h // 100: 95 * h // 100, w // 20: 88 * w // 100]
    assert share_in(strip, NO_DATA, inner_only=False) > 0.8
    assert matches_reference(reflectivity, "hrrr_mex_composite_reflectivity.png")



# Boxes whose contour fills meet the meridian opposite the map's centre on the global grid: countries
# and boxes given in 0-360 longitudes or across the date line.
ROUND_THE_GLOBE = {"bra": {"domains": ["bra"]}, "idn": {"domains": ["idn"]},
                   "box_200_300": {"bounds": [200, 300, 10, 60], "domain": "box_200_300"},
                   "date_line": {"bounds": [150, -150, -40, 40], "domain": "date_line"}}


def blank_seam_rows(path):
    """On the date-line box (plate carree about 180 E, the frame's centre): the rows left white all
    across the cell 177.5-180 E while painted on both sides of it (a seam cell left out)."""
    import numpy as np
    a = np.asarray(Image.open(path).convert("RGB"), dtype=int)
    h, w = a.shape[:2]
    dark = np.where((a[h // 3: 2 * h // 3].sum(axis=2) < 200).mean(axis=0) > 0.95)[0]
    mid = (dark[dark < w // 2].max() + dark[dark > w // 2].min()) // 2
    white = a.sum(axis=2) == 765
    return int((white[:, mid + 2: mid + 20].all(axis=1) & ~white[:, mid - 10] & ~white[:, mid + 40]).sum())


def test_contour_fills_round_the_globe(env):
    """The native (sbcape) and computed (mlcape, srh_0_3km) contour fills of boxes round the globe:
    no band or stripe from a cell across the projection's cut (Brazil's surface CAPE is 0-100 south
    of 27 S), and on the date-line box no blank column at 180 E."""
    products = ["sbcape", "mlcape", "srh_0_3km"]
    for slug, box in ROUND_THE_GLOBE.items():
        doc = json.loads(request(env, products=products, width=1200, height=900))
        del doc["domains"]
        doc.update(box)
        (domain,) = json.loads(corvane.render_maps_json(json.dumps(doc)))["domains"]
        paths = {r["recipe_slug"]: r["output_path"] for r in domain["derived"]["recipes"]}
        assert sorted(paths) == sorted(products), slug
        assert matches_reference(paths["sbcape"], f"gfs_{slug}_sbcape.png"), slug
        if slug == "date_line":
            # 70 to 231 such rows before the seam cell was drawn; a few where a contour meets the cell.
            for product in products:
                assert blank_seam_rows(paths[product]) < 15, product
            for product in products[1:]:
                assert matches_reference(paths[product], f"gfs_{slug}_{product}.png"), product


def map_frame(path, whole=False):
    """The pixels inside the map frame's double border (RGB): the dark lines across nine tenths of the
    canvas (a panel's edge or the colour bar's outline is shorter). With `whole`, the canvas too."""
    import numpy as np
    a = np.asarray(Image.open(path).convert("RGB"), dtype=int)
    h, w = a.shape[:2]
    dark = a.sum(axis=2) < 200
    cols = np.where(dark.mean(axis=0) > 0.9)[0]
    rows = np.where(dark.mean(axis=1) > 0.9)[0]
    left, right = cols[cols < w // 2].max() + 2, cols[cols > w // 2].min() - 2
    top, bottom = rows[rows < h // 2].max() + 2, rows[rows > h // 2].min() - 2
    frame = a[top:bottom, left:right]
    if not whole:
        return frame
    outside = a.copy()
    outside[top - 4:bottom + 4, left - 4:right + 4] = 255
    return frame, outside


def painted(frame):
    """Pixels drawn in a colour: neither the map's white nor the grey of its coast and border lines."""
    spread = frame.max(axis=2) - frame.min(axis=2)
    return (frame.sum(axis=2) < 720) & ((spread > 12) | (frame.sum(axis=2) > 300))


# Plate carree boxes whose frames reach past the box, where the tropical CAPE goes on: the strip of
# the frame west of 150 E (the frame runs from about 127 E) and the one south of 10 N (from about 2 S).
BEYOND_THE_BOX = {"dl": ([150, -150, -40, 40], lambda f: f[f.shape[0] // 4: 3 * f.shape[0] // 4, : f.shape[1] // 6]),
                  "b200": ([200, 300, 10, 60], lambda f: f[-f.shape[0] // 8:, f.shape[1] // 4: 3 * f.shape[1] // 4])}


@pytest.mark.parametrize("slug", BEYOND_THE_BOX)
def test_most_unstable_cape_is_drawn_past_the_box_as_mixed_layer_cape(env, slug):
    """MUCAPE fills a latitude/longitude frame as MLCAPE and SBCAPE do, past the box's edges: drawn as
    a raster cut to the box, the tropical band stopped in straight edges at 150 E and 150 W, and at
    10 N, the white margins read as no CAPE where the file has 250 J/kg and more (as MetPy finds it
    over half the strip west of 150 E). The reviewed maps were looked at beside MetPy's MUCAPE of the
    same file."""
    bounds, strip = BEYOND_THE_BOX[slug]
    doc = json.loads(request(env, products=["mucape", "mlcape"], width=1200, height=900))
    del doc["domains"]
    doc.update({"bounds": bounds, "domain": slug})
    (domain,) = json.loads(corvane.render_maps_json(json.dumps(doc)))["domains"]
    paths = {r["recipe_slug"]: r["output_path"] for r in domain["derived"]["recipes"]}
    beyond = {name: float(painted(strip(map_frame(path))).mean()) for name, path in paths.items()}
    # The unstable parcel is at least as buoyant as the mixed layer: where MLCAPE is drawn, MUCAPE is.
    assert beyond["mlcape"] > 0.2, beyond
    assert beyond["mucape"] >= 0.9 * beyond["mlcape"], beyond
    assert matches_reference(paths["mucape"], f"gfs_{slug}_mucape.png")


def white_share(frame):
    """The share of pixels in the map's white: on a CIN map the colour of caps beyond -300 J/kg."""
    return float((frame.min(axis=2) >= 250).mean())


@pytest.mark.parametrize("slug", BEYOND_THE_BOX)
def test_cin_maps_fill_the_frame_past_the_box(env, slug):
    """The CIN maps fill a latitude/longitude frame as the CAPE maps do: drawn as a raster cut to the
    box, the computed ML and MU CIN left the frame past it blank, 39-46 % of the frame and all of
    these strips, in the white of caps beyond -300 J/kg, where MetPy's parcels of the same columns
    have none (the caps beyond -300 cover 0.2-2 % of these frames). SB CIN, the file's own message,
    is drawn as the other two."""
    bounds, strip = BEYOND_THE_BOX[slug]
    products = ["sbcin", "mlcin", "mucin"]
    doc = json.loads(request(env, products=products, width=1200, height=900))
    del doc["domains"]
    doc.update({"bounds": bounds, "domain": slug})
    (domain,) = json.loads(corvane.render_maps_json(json.dumps(doc)))["domains"]
    paths = {r["recipe_slug"]: r["output_path"] for r in domain["derived"]["recipes"]}
    assert sorted(paths) == sorted(products)
    for product, path in paths.items():
        frame = map_frame(path)
        assert white_share(strip(frame)) < 0.005, product
        assert white_share(frame) < 0.03, product
    for product in ("mlcin", "mucin"):
        assert matches_reference(paths[product], f"gfs_{slug}_{product}.png"), product


def test_world_contour_fills_reach_the_limb(env):
    """A world map's contour fills reach the globe's outline all round: the grid has no cell across
    the projection's cut at 180 E, and the polygons traced on it stopped a column short of the west
    limb, a white crescent 2.5 degrees wide, on CIN the colour of caps beyond -300 J/kg (DCAPE's
    lowest class is a pale blue)."""
    import numpy as np
    products = ["sbcin", "mlcin", "mucin", "dcape"]
    doc = request(env, products=products, domains=["global"], width=1200, height=900)
    (domain,) = json.loads(corvane.render_maps_json(doc))["domains"]
    for recipe in domain["derived"]["recipes"]:
        a = np.asarray(Image.open(recipe["output_path"]).convert("RGB"), dtype=int)
        # The canvas between the frame's left edge and the colour bar, below the titles: the globe on white.
        white = a[a.shape[0] // 10:, a.shape[1] // 40: 9 * a.shape[1] // 10].min(axis=2) >= 250
        # The rows across the globe's widest part (the frame's foot is a line across it all).
        width = (~white).sum(axis=1)
        rows = (width > width.max() // 2) & (width < white.shape[1] - 40)
        beside_limb = 0
        for row in white[rows]:
            globe = np.where(~row)[0]
            beside_limb += int(row[globe[0] + 1: globe[0] + 13].sum() + row[globe[-1] - 12: globe[-1]].sum())
        # 1,637 such pixels on DCAPE and 1,942 on ML CIN without the strips beside the cut.
        assert beside_limb == 0, recipe["recipe_slug"]


def test_the_no_data_hatch_keeps_to_the_panel_a_map_draws(env):
    """A raster map of a plate carree box is drawn as a panel of the box with blank margins: the cells
    without a value (ground above 850 hPa, the 700-500 hPa layer under the high ground) are hatched
    inside the panel only, not alone on the white margins (the Atlas, Iran, the Highveld)."""
    doc = json.loads(request(env, products=["temperature_advection_850mb", "lapse_rate_700_500"], width=1200,
                             height=900, place_label_density="none"))
    del doc["domains"]
    doc.update({"bounds": [-20, 80, -20, 20], "domain": "wide"})
    (domain,) = json.loads(corvane.render_maps_json(json.dumps(doc)))["domains"]
    import numpy as np

    def hatched(a):
        return np.any([(a == np.array(c)).all(axis=2) for c in NO_DATA], axis=0)

    inside = {}
    for recipe in domain["derived"]["recipes"]:
        frame, outside = map_frame(recipe["output_path"], whole=True)
        hatch = hatched(frame)
        h = frame.shape[0]
        # The frame spans about 37.5 S to 37.5 N; the panel 20 S to 20 N.
        assert hatch[: h // 5].sum() + hatch[-h // 5:].sum() == 0, recipe["recipe_slug"]
        inside[recipe["recipe_slug"]] = int(hatch.sum())
        # The colour bar's swatch names the hatch when the map shows some, and only then.
        assert (hatched(outside).sum() > 0) == (hatch.sum() > 0), recipe["recipe_slug"]
    # Ethiopia's and East Africa's highlands under 850 hPa; the 700-500 hPa layer is above all of them.
    assert inside == {"temperature_advection_850mb": inside["temperature_advection_850mb"], "lapse_rate_700_500": 0}
    assert inside["temperature_advection_850mb"] > 5000
    (advection,) = [r["output_path"] for r in domain["derived"]["recipes"]
                    if r["recipe_slug"] == "temperature_advection_850mb"]
    assert matches_reference(advection, "gfs_wide_temperature_advection_850mb.png")


# The lanes' own settings are read once, by the entry, at each call. A value that does not parse
# (or is 0) counts as unset, as it always has: the maps come out byte for byte as without it.
UNREADABLE = ["abc", "0", "-2", " 3", "3 ", "+", "", "99999999999999999999999"]
LANE_SETTINGS = {"CORVANE_RENDER_THREADS": UNREADABLE, "CORVANE_INVERSE_RASTER_CROP_PAD_CELLS": UNREADABLE,
                 "CORVANE_MAX_HEAVY_CELLS": UNREADABLE,
                 # 0 cells is a pad of its own; degrees count only when finite and positive.
                 "CORVANE_DOMAIN_CROP_PAD_CELLS": ["abc", "-2", " 3", "+", "", "99999999999999999999999"],
                 "CORVANE_GEOGRAPHIC_DOMAIN_CROP_PAD_DEG": ["abc", "0", "-3", "inf", "nan", ""],
                 # Only an off word turns the optional pressure volumes off.
                 "CORVANE_PRESSURE_OPTIONAL_FIELDS": ["abc", "2", "", " yes "],
                 # The wind layers: a density or length must be finite and positive, a width a count
                 # that fits 32 bits; the stream lines switch is an on/off word or "force".
                 "CORVANE_BARB_DENSITY": ["abc", "0", "-2", "nan", "inf", "", "\u00a01\u00a0"],
                 "CORVANE_BARB_LENGTH_PX": ["abc", "0", "-3", "nan", "", " 17 "],
                 "CORVANE_BARB_WIDTH": ["abc", "0", "-1", "+", "", "99999999999", " 1 "],
                 "CORVANE_WIND_STREAMLINES": ["abc", "2", "", " auto "],
                 # The presentation: a chrome scale has nothing around it, a supersampling factor is a
                 # count, sharpening takes an on word, and a blank suffix is none.
                 "CORVANE_CHROME_SCALE": ["abc", "nan", "NaN", "", " 1.2", "0.9"],
                 "CORVANE_SUPERSAMPLE_FACTOR": ["abc", "0", "-1", "", " 2", "+", "4294967296"],
                 "CORVANE_SUPERSAMPLE_SHARPEN": ["abc", "2", "", "y", " off "],
                 "CORVANE_TITLE_SUFFIX": ["", "   "]}


def map_digests(out):
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(Path(out).rglob("*.png"))}


# Renders the same three maps again for each of about sixty unreadable settings: 75 s on a busy 8-core
# machine.
@pytest.mark.timeout(300)
def test_unreadable_lane_settings_change_no_map(env, monkeypatch):
    for name in LANE_SETTINGS:
        monkeypatch.delenv(name, raising=False)
    products = ["500mb_height_winds", "sbcape", "sbecape"]

    def run(out):
        corvane.render_maps_json(request(env, domains=["southern_plains"], products=products, out=str(env / out)))
        return map_digests(env / out)

    want = run("unset")
    assert sorted(want) == [f"corvane_gfs_20170322_0z_f000_southern_plains_{p}.png" for p in sorted(products)]
    for name, unreadable in LANE_SETTINGS.items():
        for i, value in enumerate(unreadable):
            monkeypatch.setenv(name, value)
            assert run(f"{name.lower()}_{i}") == want, (name, value)
        monkeypatch.delenv(name)

    # A readable value is read at the call, not when the module was loaded: wider barbs change the
    # wind map alone, and one cell is too few for the heavy map.
    monkeypatch.setenv("CORVANE_BARB_WIDTH", "3")
    wide = run("barb_width_3")
    monkeypatch.delenv("CORVANE_BARB_WIDTH")
    assert [p for p in want if wide[p] != want[p]] == [
        "corvane_gfs_20170322_0z_f000_southern_plains_500mb_height_winds.png"]

    monkeypatch.setenv("CORVANE_MAX_HEAVY_CELLS", "1")
    with pytest.raises(RuntimeError, match=r"^Refusing heavy ECAPE/severe compute on 165 cells "):
        corvane.render_maps_json(request(env, domains=["southern_plains"], products=products, out=str(env / "one")))


# The capping maps of the analysis, the computed ones reviewed beside MetPy's parcels of the same
# columns and SB CIN (the file's own message) beside its decode: the stratocumulus deck's cap west of
# Namibia and Angola, the Gulf coast and Texas under the elevated mixed layer, and the tropical MUCAPE
# band with nothing over Antarctica (a 1500 J/kg false parcel over 82.5 S once).
CAPPING = {"se_atlantic": ({"bounds": [-5, 15, -32, -15], "domain": "se_atlantic"}, ["sbcin", "mlcin", "mucin"]),
           "conus": ({"domains": ["conus"]}, ["mlcin", "mucape"]),
           "global": ({"domains": ["global"]}, ["mucape"])}


@pytest.mark.parametrize("slug", CAPPING)
def test_capping_and_most_unstable_maps(env, slug):
    box, products = CAPPING[slug]
    doc = json.loads(request(env, products=products, width=1200, height=900))
    del doc["domains"]
    doc.update(box)
    (domain,) = json.loads(corvane.render_maps_json(json.dumps(doc)))["domains"]
    paths = {r["recipe_slug"]: r["output_path"] for r in domain["derived"]["recipes"]}
    assert sorted(paths) == sorted(products)
    if slug == "global":
        # The lowest fifth of the drawn globe (south of about 50 S, Antarctica and the Southern Ocean,
        # at most 300 J/kg there as MetPy finds it) holds no pixel of a colour past the scale's greys
        # (below about 800 J/kg); the coast lines are grey too.
        import numpy as np
        frame = map_frame(paths["mucape"])
        rows = np.where((frame.sum(axis=2) < 720).any(axis=1))[0]
        south = frame[rows.max() - (rows.max() - rows.min()) // 5: rows.max() + 1]
        assert int(((south.max(axis=2) - south.min(axis=2)) > 30).sum()) == 0
    for product, path in paths.items():
        assert matches_reference(path, f"gfs_{slug}_{product}.png"), product
