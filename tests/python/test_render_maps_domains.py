"""render_maps_json over boxes of every shape on a real GFS 2.5-degree analysis (served by the loopback
server under the NOMADS URL of its run): narrow and wide longitude spans across latitude bands, each
drawn for a fill product and for a product with height contours and wind barbs. Every map shows the
field's colours where its frame shows data, keeps the canvas tone around the map, and draws nothing
outside its map area. Two of the maps are compared with reviewed reference images.
"""

import io
import json
import shutil
from pathlib import Path
from urllib.parse import urlsplit

import pytest

import corvane
from loopback_server import serving

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")

REPO = Path(__file__).resolve().parents[2]
GFS = REPO / "demo" / "data" / "gfs.t00z.pgrb2.2p50.f000"
HRRR = REPO / "demo" / "data" / "hrrr.t11z.wrfsfcf12.refc-retop-vil.grib2"
REFERENCE = REPO / "tests" / "data" / "render_maps_domains"
FILL, CONTOURED = "2m_temperature_10m_winds", "500mb_height_winds"
WIDTH, HEIGHT = 400, 300

SPANS = [60, 180, 299, 300, 340, 360]
BANDS = [(10, 30), (20, 60), (-10, 60), (45, 90), (-90, 90)]
BOXES = [(-span / 2, span / 2, south, north) for span in SPANS for south, north in BANDS]
# Awkward but accepted bounds: across the date line, west east of east (a 340-degree span), wider
# than the globe.
BOXES += [(170, -170, 20, 60), (30, 10, -10, 60), (-200, 200, 20, 60)]
# The reviewed pictures: the temperature fill over a band around the hemisphere (the storm-track
# map) and the 500 hPa heights and winds over a polar cap 300 degrees wide.
REFERENCES = {(-180.0, 180.0, 20, 60): ("band_360_20_60", FILL),
              (-150.0, 150.0, 45, 90): ("band_300_45_90", CONTOURED)}


GFS_REQUEST = {"model": "gfs", "date": "20170322", "cycle": 0, "forecast_hour": 0, "source": "nomads",
               "products": [FILL, CONTOURED], "width": WIDTH, "height": HEIGHT}


def serve(root, model, date, cycle, hour, product, path):
    """The file at the NOMADS URL of its run under `root`."""
    url = next(u["grib_url"] for u in json.loads(corvane.resolve_urls_json(model, date, cycle, hour, product))
               if u["source"] == "Nomads")
    target = root / urlsplit(url).netloc / urlsplit(url).path.lstrip("/")
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(path, target)


@pytest.fixture(scope="module")
def module_env():
    with pytest.MonkeyPatch.context() as mp:
        yield mp


@pytest.fixture(scope="module")
def served(tmp_path_factory, module_env):
    """The GFS analysis and the HRRR forecast served under their NOMADS URLs."""
    tmp = tmp_path_factory.mktemp("served")
    serve(tmp / "www", "gfs", "20170322", 0, 0, "pgrb2.0p25", GFS)
    serve(tmp / "www", "hrrr", "20230914", 11, 12, "sfc", HRRR)
    with serving(tmp / "www") as base:
        module_env.setenv("CORVANE_URL_REWRITE", f"https://={base}/,http://={base}/")
        module_env.setenv("CORVANE_NOMADS_RATE_STATE", str(tmp / "nomads.state"))
        module_env.setenv("CORVANE_NOMADS_MIN_INTERVAL_MS", "1")
        yield tmp


@pytest.fixture(scope="module")
def maps(served):
    """Every box drawn once, in this process: {box: {recipe: (png bytes, image timing)}}."""
    drawn = {}
    for index, box in enumerate(BOXES):
        doc = dict(GFS_REQUEST, bounds=list(box), domain="box", out=str(served / f"maps{index}"),
                   cache_dir=str(served / "cache"))
        (domain,) = json.loads(corvane.render_maps_json(json.dumps(doc)))["domains"]
        drawn[box] = {r["recipe_slug"]: (Path(r["output_path"]).read_bytes(), r["timing"]["image_timing"])
                      for r in domain["direct"]["recipes"]}
    return drawn


def runs(flags):
    """(start, end) of every run of set flags, end exclusive."""
    out, start = [], None
    for i, flag in enumerate(list(flags) + [False]):
        if flag and start is None:
            start = i
        elif not flag and start is not None:
            out.append((start, i))
            start = None
    return out


def map_block(pixels, canvas):
    """The rows and columns of the map: the widest run of columns holding anything but the canvas tone
    below the title band, then the tallest run of rows holding anything in those columns."""
    ink = np.any(pixels != canvas, axis=2)
    below_title = ink[HEIGHT // 5:]
    x0, x1 = max(runs(below_title.any(axis=0)), key=lambda r: r[1] - r[0])
    y0, y1 = max(runs(ink[:, x0:x1].any(axis=1)), key=lambda r: r[1] - r[0])
    return ink, (x0, x1, y0, y1)


@pytest.mark.parametrize("box", BOXES, ids=lambda b: "{:g}_{:g}_{:g}_{:g}".format(*b))
def test_every_box_is_drawn_with_its_field(maps, box):
    assert sorted(maps[box]) == sorted([FILL, CONTOURED])
    for recipe, (data, timing) in maps[box].items():
        with Image.open(io.BytesIO(data)) as image:
            assert image.size == (WIDTH, HEIGHT)
            pixels = np.asarray(image.convert("RGB")).astype(np.int32)
        border = np.concatenate([pixels[0], pixels[-1], pixels[:, 0], pixels[:, -1]])
        canvas = border[0]
        # The margins keep the canvas tone all round.
        assert (border == canvas).all(), recipe
        ink, (x0, x1, y0, y1) = map_block(pixels, canvas)
        # Nothing (no contour, barb or fill) reaches beyond the map area the renderer laid out.
        assert x1 - x0 <= timing["map_w"] + 2 and y1 - y0 <= timing["map_h"] + 2, (recipe, (x0, x1, y0, y1))
        assert x1 - x0 >= timing["map_w"] // 2 and y1 - y0 >= timing["map_h"] // 2, recipe
        # The map area shows the fill (coloured pixels, where the broken frames left none of the
        # wind-speed fill), and in the field's range of colours: leaving out the dark lines of
        # contours, barbs and coasts, no one colour covers much of it (a fill sampled in the wrong
        # projection painted four fifths of it one dark red).
        area = pixels[y0:y1, x0:x1][ink[y0:y1, x0:x1]]
        coloured = (area.max(axis=1) - area.min(axis=1) > 40).mean()
        assert coloured >= 0.03, (recipe, coloured)
        light = area[area.sum(axis=1) >= 200]
        _, counts = np.unique(light[:, 0] * 65536 + light[:, 1] * 256 + light[:, 2], return_counts=True)
        assert counts.max() < 0.2 * len(light), (recipe, counts.max() / len(light))


@pytest.mark.parametrize("box", list(REFERENCES), ids=[name for name, _ in REFERENCES.values()])
def test_reviewed_reference_maps(maps, box):
    name, recipe = REFERENCES[box]
    with Image.open(io.BytesIO(maps[box][recipe][0])) as image:
        got = np.asarray(image.convert("RGB")).astype(np.int32)
    with Image.open(REFERENCE / f"{name}_{recipe}.png") as image:
        want = np.asarray(image.convert("RGB")).astype(np.int32)
    assert got.shape == want.shape
    # Tolerance for rounding in the fill and anti-aliasing; a frame or projection change moves far more.
    differing = np.any(np.abs(got - want) > 24, axis=2).mean()
    assert differing < 0.01, differing


def test_a_band_of_no_height_keeps_its_error(served):
    doc = dict(GFS_REQUEST, bounds=[-100, -80, 40, 40], out=str(served / "flat"))
    with pytest.raises(ValueError, match=r"^bounds must be finite \[west,east,south,north\] values with "
                                         r"south < north and valid latitudes$"):
        corvane.render_maps_json(json.dumps(doc))


def test_a_domain_off_the_models_grid_gets_no_map(served):
    """HRRR covers CONUS only: Australia's recipes are blocked, and CONUS is drawn as it is alone."""
    def run(domains, out):
        doc = {"model": "hrrr", "date": "20230914", "cycle": 11, "forecast_hour": 12, "source": "nomads",
               "domains": domains, "direct_recipes": ["composite_reflectivity"], "width": WIDTH, "height": HEIGHT,
               "out": str(served / out), "cache_dir": str(served / "cache")}
        return {d["domain"]["slug"]: d for d in json.loads(corvane.render_maps_json(json.dumps(doc)))["domains"]}

    alone = run(["conus"], "hrrr_alone")["conus"]
    both = run(["conus", "aus"], "hrrr_both")
    (conus_map,) = both["conus"]["summary"]["output_paths"]
    assert Path(conus_map).read_bytes() == Path(alone["summary"]["output_paths"][0]).read_bytes()
    aus = both["aus"]
    reason = "requested geographic bounds crop does not intersect the model grid (domain aus, model hrrr)"
    assert aus["direct"]["blockers"] == [{"reason": reason, "recipe_slug": "composite_reflectivity"}]
    assert aus["direct"]["recipes"] == []
    assert aus["summary"]["output_count"] == 0 and aus["summary"]["output_paths"] == []
    assert not list((served / "hrrr_both" / "aus").glob("*.png"))
    manifest = json.loads(Path(aus["publication_manifest_path"]).read_text())
    assert [(a["artifact_key"], a["state"]) for a in manifest["artifacts"]] == [
        ("direct:composite_reflectivity", "blocked")]


ATLANTA = (-84.39, 33.75)


@pytest.mark.parametrize("model, box", [
    ("hrrr", (-84.6, -84.2, 33.6, 33.9)), ("hrrr", (-84.5, -84.3, 33.675, 33.825)),
    ("hrrr", (-84.44, -84.34, 33.7, 33.8)), ("gfs", (-85.6, -84.6, 34.5, 35.5))],
    ids=["hrrr_0.4", "hrrr_0.2", "hrrr_0.1", "gfs_1"])
def test_a_metro_box_shows_where_it_is(served, model, box):
    """A box a few kilometres across has no coast or state line to place it: its county lines and the
    places inside it do (before, a box round Atlanta was a white frame with one echo in it)."""
    run = {"hrrr": {"date": "20230914", "cycle": 11, "forecast_hour": 12, "products": ["composite_reflectivity"]},
           "gfs": {"date": "20170322", "cycle": 0, "forecast_hour": 0, "products": [FILL]}}[model]
    doc = dict(run, model=model, source="nomads", bounds=list(box), domain="metro", width=700, height=550,
               out=str(served / f"metro_{model}_{box[1] - box[0]:.2f}"), cache_dir=str(served / "cache"))
    (domain,) = json.loads(corvane.render_maps_json(json.dumps(doc)))["domains"]
    (recipe,) = domain["direct"]["recipes"]
    with Image.open(recipe["output_path"]) as image:
        pixels = np.asarray(image.convert("RGB")).astype(np.int32)
    _, (x0, x1, y0, y1) = map_block(pixels, pixels[0, 0])
    inner = pixels[y0 + 8:y1 - 8, x0 + 8:x1 - 8]
    # Grey and black linework (the field's colours are not grey), well inside the frame's border.
    grey = (inner.max(axis=2) - inner.min(axis=2) < 12) & (inner.mean(axis=2) < 200)
    assert grey.sum() >= 150, grey.sum()
    if box[0] < ATLANTA[0] < box[1]:
        # The box is centred on Atlanta: its marker and name lie near the middle of the map.
        h, w = grey.shape
        assert grey[h // 2 - 50:h // 2 + 50, w // 2 - 70:w // 2 + 70].sum() >= 40
