"""Pressure-level maps take no colour from below the ground. Two copies of the real GFS 2.5-degree
analysis differ only in temperatures where the 850, 700 or 500 hPa level lies below the ground (the
surface pressure under the level); the temperatures of both are the same 32-bit IEEE-packed messages
(tests/data/products/below_ground), so every value above the ground is bit for bit the same. The
direct temperature maps of the two copies then differ nowhere outside the ground's tan.
"""

import io
import json
import shutil
import struct
from pathlib import Path
from urllib.parse import urlsplit

import pytest

import corvane
from grib_bytes import messages
from loopback_server import serving

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")

REPO = Path(__file__).resolve().parents[2]
GFS = REPO / "demo" / "data" / "gfs.t00z.pgrb2.2p50.f000"
IEEE = REPO / "tests" / "data" / "products" / "below_ground" / "gfs_2p50_t_sp_ieee.grib2"
NX, NY = 144, 73  # 0 to 357.5 E, 90 N to 90 S
LEVELS = (850, 700, 500)
PRODUCTS = [f"{level}mb_temperature_height_winds" for level in LEVELS]
TAN = (210, 200, 181)


def sections(message):
    """{section number: (offset in the message, bytes)}."""
    out, at = {}, 16
    while message[at:at + 4] != b"7777":
        length = struct.unpack(">I", message[at:at + 4])[0]
        out[message[at + 4]] = (at, message[at:at + length])
        at += length
    return out


def identity(message):
    """(discipline, category, number, first surface type, its scaled value) of a template 4.0 message."""
    sec4 = sections(message)[4][1]
    return message[6], sec4[9], sec4[10], sec4[22], struct.unpack(">I", sec4[24:28])[0]


def ieee_values(message):
    offset, sec7 = sections(message)[7]
    return offset + 5, np.frombuffer(sec7[5:], dtype=">f4").copy()


def with_values(message, values):
    offset, _ = ieee_values(message)
    raw = values.astype(">f4").tobytes()
    return message[:offset] + raw + message[offset + len(raw):]


@pytest.fixture(scope="module")
def fields():
    """The IEEE temperature messages by level and the surface pressure (Pa)."""
    temperature, surface = {}, None
    for message in messages(IEEE.read_bytes()):
        discipline, category, number, surface_type, value = identity(message)
        if (category, number, surface_type) == (0, 0, 100):
            temperature[value // 100] = message
        elif (category, number, surface_type) == (3, 0, 1):
            surface = ieee_values(message)[1]
    assert sorted(temperature) == sorted(LEVELS) and surface is not None
    return temperature, surface


def analysis(temperature):
    """The GFS file with its temperatures at the three levels replaced by `temperature`'s messages."""
    kept = [m for m in messages(GFS.read_bytes())
            if not (identity(m)[:4] == (0, 0, 0, 100) and identity(m)[4] in {100 * l for l in LEVELS})]
    return b"".join(kept + [temperature[level] for level in LEVELS])


def raise_below_ground(fields, points=None):
    """The temperature messages with the values below ground raised to the level's warmest value (all
    of them, or those of `points` below the ground only, each (latitude, longitude east))."""
    temperature, surface = fields
    out = {}
    for level, message in temperature.items():
        values = ieee_values(message)[1]
        below = surface < level * 100.0
        if points is not None:
            chosen = np.zeros_like(below)
            for lat, lon in points:
                chosen[int(round((90.0 - lat) / 2.5)) * NX + int(round(lon / 2.5))] = True
            below = below & chosen
        changed = values.copy()
        changed[below] = values.max()
        out[level] = with_values(message, changed)
    return out


def render(root, name, data):
    """The three maps of southern_plains drawn from `data` served as the GFS analysis."""
    url = next(u["grib_url"] for u in json.loads(corvane.resolve_urls_json("gfs", "20170322", 0, 0, "pgrb2.0p25"))
               if u["source"] == "Nomads")
    www = root / name / "www"
    target = www / urlsplit(url).netloc / urlsplit(url).path.lstrip("/")
    target.parent.mkdir(parents=True)
    target.write_bytes(data)
    doc = {"model": "gfs", "date": "20170322", "cycle": 0, "forecast_hour": 0, "source": "nomads",
           "domains": ["southern_plains"], "products": PRODUCTS, "width": 800, "height": 600,
           "out": str(root / name / "maps"), "cache_dir": str(root / name / "cache")}
    with serving(www) as base, pytest.MonkeyPatch.context() as mp:
        mp.setenv("CORVANE_URL_REWRITE", f"https://={base}/,http://={base}/")
        (domain,) = json.loads(corvane.render_maps_json(json.dumps(doc)))["domains"]
    drawn = {r["recipe_slug"]: Path(r["output_path"]).read_bytes() for r in domain["direct"]["recipes"]}
    assert sorted(drawn) == sorted(PRODUCTS), domain["direct"]["blockers"]
    return drawn


def pixels(png):
    with Image.open(io.BytesIO(png)) as image:
        return np.asarray(image.convert("RGB")).astype(np.int32)


@pytest.fixture(scope="module")
def base_maps(tmp_path_factory, fields):
    root = tmp_path_factory.mktemp("below_ground")
    return root, render(root, "base", analysis(fields[0]))


# Every value below the ground raised to the level's warmest, and the one point under the San Juan
# Mountains (37.5 N, 107.5 W) that drew a warm blob over southern Colorado at 700 hPa.
@pytest.mark.parametrize("points", [None, [(37.5, 252.5)]], ids=["all_below_ground", "one_point_37.5N_107.5W"])
def test_values_below_the_ground_colour_nothing_outside_it(fields, base_maps, points):
    root, base = base_maps
    if points is not None:  # the point lies under the 700 hPa level
        assert all(fields[1][int(round((90.0 - lat) / 2.5)) * NX + int(round(lon / 2.5))] < 70000.0
                   for lat, lon in points)
    changed = render(root, "all" if points is None else "one", analysis(raise_below_ground(fields, points)))
    for product in PRODUCTS:
        a, b = pixels(base[product]), pixels(changed[product])
        tan = np.all(a == TAN, axis=2)
        if not product.startswith("500"):  # the Rockies reach above 850 and 700 hPa, not 500
            assert tan.sum() > 100, product
        assert np.array_equal(tan, np.all(b == TAN, axis=2)), product
        differs = np.any(a != b, axis=2)
        assert not np.any(differs & ~tan), (product, int((differs & ~tan).sum()))
