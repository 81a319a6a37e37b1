"""Projected map renders from caller arrays: the PNG and its render document, the four render
functions against each other, spec and array misfits, the road every one of the twelve array
functions takes, bad canvases and grids, the overlay on the base frame, the real WRF maps against
reviewed references, and wrfmap against render_wrf_map."""

import json
import math
import os
import signal
import socket
import stat
import struct
import subprocess
import sys
import time
from pathlib import Path

import netCDF4
import numpy as np
import pytest
from PIL import Image

import corvane
from special_files import (CTRL_C_AS_AT_A_TERMINAL, fifo_reader, interrupt_a_stalled_write, links_to_a_user_file,
                           write_under_a_size_limit)

ROOT = Path(__file__).resolve().parents[2]
DATA = ROOT / "tests" / "data" / "wrf_render"
REFERENCES = DATA / "reference_maps"
WRFMAP = ROOT / "build" / "release" / "tools" / "wrfmap" / "wrfmap"

LAMBERT = {"map_proj": 1, "truelat1": 30, "truelat2": 60, "stand_lon": -98, "cen_lat": 39}
SCALE = {"kind": "palette", "palette": "temperature", "levels": list(range(250, 311, 5))}
CONTOUR = {"levels": [270, 280, 290]}
BARBS = {"stride_x": 8, "stride_y": 8, "color": {"r": 0, "g": 0, "b": 0, "a": 255}, "width": 1, "length_px": 20}


def grid(ny=50, nx=60):
    lat, lon = np.meshgrid(np.linspace(30, 45, ny), np.linspace(-110, -90, nx), indexing="ij")
    field = 250.0 + 60.0 * (lat - 30) / 15 + 5 * np.sin(np.radians(lon) * 8)
    return lat, lon, field


def spec(path="m.png", **members):
    return {"output_path": str(path), "product_key": "T2", "field_units": "K", "scale": SCALE,
            "projection": LAMBERT, **members}


def chunks(path):
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    found, at = [], 8
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        found.append((data[at + 4:at + 8].decode(), data[at + 8:at + 8 + length]))
        at += 12 + length
    return found


def pixels(path):
    with Image.open(path) as image:
        return np.asarray(image.convert("RGBA"))


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


# --- The PNG and the render document ------------------------------------------------------------

RENDER_KEYS = ["kind", "schema_version", "output_path", "grid_shape", "pixel_bounds", "data_extent",
               "valid_data_extent", "projection_info", "projection", "extents", "layout", "projected_corners",
               "layers"]


def test_png_and_document(in_tmp):
    lat, lon, field = grid()
    doc = corvane.render_projected_map(spec("o/a.png"), lat, lon, field)
    assert (in_tmp / "o").is_dir()
    found = chunks(in_tmp / "o" / "a.png")
    names = [name for name, _ in found]
    assert names[0] == "IHDR" and names[-1] == "IEND" and set(names[1:-1]) == {"IDAT"}
    assert found[0][1][:10] == struct.pack(">IIBB", 1100, 850, 8, 6)
    assert list(doc) == RENDER_KEYS
    assert doc["kind"] == "projected_map_render" and doc["output_path"] == "o/a.png"
    assert doc["grid_shape"] == {"ny": 50, "nx": 60}
    assert doc["layers"] == {"basemap_style": "none", "contours": False, "overlay_fill": False, "wind_barbs": False}
    assert [c["grid_corner"] for c in doc["projected_corners"]] == ["top_left", "bottom_right", "bottom_left",
                                                                   "top_right"]
    # The renderer's frame: under its field-name title, beside its colour bar.
    assert doc["pixel_bounds"] == {"x_start": 20, "y_start": 64, "x_end": 1002, "y_end": 842}

    big = corvane.render_wrf_map(spec("big.png", width=2400, height=1800, title="T"), lat, lon, field)
    assert chunks(in_tmp / "big.png")[0][1][:8] == struct.pack(">II", 2400, 1800)
    assert big["pixel_bounds"] == {"x_start": 40, "y_start": 104, "x_end": 2204, "y_end": 1784}
    assert big["layout"]["has_title"] is True and big["layout"]["pixel_bounds"] == big["pixel_bounds"]


def test_layers_report_what_was_drawn():
    lat, lon, field = grid()
    overlay = {"scale": {"kind": "palette", "palette": "shaded_overlay", "levels": [280, 320]}}
    doc = corvane.render_projected_map(spec(contour=CONTOUR, overlay=overlay, basemap_style="white"), lat, lon,
                                       field, contour_field=field, overlay_field=field, wind_u=field, wind_v=field)
    assert doc["layers"] == {"basemap_style": "white", "contours": True, "overlay_fill": True, "wind_barbs": True}
    # A contour spec without its array draws nothing and reports no contours.
    doc = corvane.render_projected_map(spec(contour=CONTOUR), lat, lon, field)
    assert doc["layers"]["contours"] is False


def test_four_render_functions_write_the_same_map(in_tmp):
    lat, lon, field = grid(20, 24)
    s = spec(contour=CONTOUR, title="T2")
    arrays = (lat, lon, field, field)
    docs = [corvane.render_wrf_map(s | {"output_path": "a.png"}, *arrays),
            corvane.render_projected_map(s | {"output_path": "b.png"}, *arrays),
            json.loads(corvane.render_wrf_map_json(json.dumps(s | {"output_path": "c.png"}), *arrays)),
            json.loads(corvane.render_projected_map_json(json.dumps(s | {"output_path": "d.png"}), *arrays)),
            corvane.render_wrf_map(s | {"output_path": "e.png"}, *arrays)]
    for doc, name in zip(docs, "abcde"):
        assert doc == docs[0] | {"output_path": f"{name}.png"}
    first = (in_tmp / "a.png").read_bytes()
    assert all((in_tmp / f"{n}.png").read_bytes() == first for n in "bcde")


# --- Misfits between spec and arrays -------------------------------------------------------------

SMALL = np.linspace(0, 1, 16).reshape(4, 4) + 35.0
SMALL_LON = SMALL.T - 135.0


@pytest.mark.parametrize(
    "members, arrays, message",
    [
        ({}, {"overlay_field": SMALL}, "Overlay field provided without overlay spec"),
        ({}, {"wind_u": SMALL}, "wind_u and wind_v must both be provided or both be omitted"),
        ({}, {"wind_v": SMALL}, "wind_u and wind_v must both be provided or both be omitted"),
        ({}, {"contour_field": SMALL}, "Contour field provided without contour spec"),
        ({"overlay": {"scale": SCALE}}, {"contour_field": SMALL, "overlay_field": SMALL},
         "Contour field provided without contour spec"),
        ({"overlay": {"scale": SCALE}}, {}, "Overlay spec provided without overlay field array"),
        ({}, {"contour_field": np.zeros((5, 5))}, "contour_field shape mismatch: expected (4, 4), got (5, 5)"),
        ({"overlay": {"scale": SCALE}}, {"overlay_field": np.zeros((4, 5))},
         "overlay_field shape mismatch: expected (4, 4), got (4, 5)"),
        ({}, {"wind_u": SMALL, "wind_v": np.zeros((3, 4))}, "wind_v shape mismatch: expected (4, 4), got (3, 4)"),
        ({}, {"wind_u": SMALL, "wind_v": np.zeros((3, 0))}, "wind_v must be a non-empty 2-D array"),
    ],
)
def test_misfits_are_value_errors_and_write_nothing(in_tmp, members, arrays, message):
    with pytest.raises(ValueError) as raised:
        corvane.render_projected_map(spec("o/m.png", **members), SMALL, SMALL_LON, SMALL, **arrays)
    assert str(raised.value) == message
    assert list(in_tmp.iterdir()) == []


def render_bytes(members, **arrays):
    lat, lon, field = grid(20, 24)
    corvane.render_projected_map(spec("x.png", width=320, height=240, **members), lat, lon, field, **arrays)
    return Path("x.png").read_bytes()


def test_defaults_and_ignored_styles_give_the_same_bytes():
    _, _, field = grid(20, 24)
    winds = {"wind_u": field - 260, "wind_v": 290 - field}
    assert render_bytes({}, **winds) == render_bytes({"wind_barbs": BARBS}, **winds)
    assert render_bytes({}, **winds) != render_bytes({"wind_barbs": BARBS | {"stride_x": 2}}, **winds)
    assert render_bytes({"wind_barbs": BARBS | {"stride_x": 2}}) == render_bytes({})
    assert render_bytes({"contour": CONTOUR}) == render_bytes({})
    assert render_bytes({"domain_frame": True}) == render_bytes({})
    assert render_bytes({"domain_frame": False}) != render_bytes({})


# --- The road of the twelve functions -------------------------------------------------------------

LAT, LON, FIELD = grid(6, 8)
CROSS = {"path": {"start": {"lat": 40, "lon": -100}, "end": {"lat": 35, "lon": -90}}, "field": {"product_key": "T"}}
# name, a valid spec, the arrays it takes, its keyword-only flag (or None)
FUNCTIONS = [
    ("render_wrf_map", spec("r.png", width=200, height=150), (LAT, LON, FIELD), None),
    ("render_projected_map", spec("r.png", width=200, height=150), (LAT, LON, FIELD), None),
    ("describe_projected_geometry", {"projection": LAMBERT}, (LAT, LON), "include_projected_domain"),
    ("describe_projected_projection", LAMBERT, (), None),
    ("normalize_cross_section_request", CROSS, (), None),
    ("build_projected_basemap_overlays", {"projection": LAMBERT}, (LAT, LON), "include_geometry"),
]
NAMES = [f[0] for f in FUNCTIONS]


@pytest.mark.parametrize("name, valid, arrays, flag", FUNCTIONS, ids=NAMES)
def test_the_road_of_every_function(name, valid, arrays, flag, monkeypatch):
    obj, text = getattr(corvane, name), getattr(corvane, name + "_json")
    expected = json.loads(text(json.dumps(valid), *arrays))
    assert obj(valid, *arrays) == expected
    assert obj(json.dumps(valid), *arrays) == expected  # a str spec is the JSON text itself

    calls = {"dumps": 0, "loads": 0}
    real_dumps, real_loads = json.dumps, json.loads

    def dumps(value, *a, **k):
        calls["dumps"] += 1
        return real_dumps(value, *a, **k)

    def loads(value, *a, **k):
        calls["loads"] += 1
        return real_loads(value, *a, **k)

    monkeypatch.setattr(json, "dumps", dumps)
    monkeypatch.setattr(json, "loads", loads)
    obj(valid, *arrays)
    obj(valid, *arrays)
    assert calls == {"dumps": 2, "loads": 2}  # looked up anew at each call
    text(real_dumps(valid), *arrays)
    assert calls == {"dumps": 2, "loads": 2}
    monkeypatch.undo()

    with pytest.raises(ValueError, match="^Invalid .*: expected value"):
        obj(valid | {"unused": math.nan}, *arrays)
    with pytest.raises(ValueError, match="^Invalid "):
        obj(None, *arrays)
    with pytest.raises(TypeError, match="spec_json"):
        text(None, *arrays)
    if arrays:
        with pytest.raises(TypeError, match="lat"):
            obj({"invalid": True}, arrays[0].astype(np.float32), *arrays[1:])
        empty = [np.zeros((0, 3))] * len(arrays)
        with pytest.raises(ValueError, match="^Invalid "):
            obj({"invalid": True}, *empty)
    if flag:
        for wrong in (None, 1):
            with pytest.raises(TypeError, match=flag):
                obj(valid, *arrays, **{flag: wrong})
        assert obj(valid, *arrays, **{flag: np.True_}) == obj(valid, *arrays, **{flag: True})


def test_the_geometry_flag_is_keyword_only():
    with pytest.raises(TypeError):
        corvane.describe_projected_geometry({"projection": LAMBERT}, LAT, LON, True)


# --- Bad canvases, grids and paths ----------------------------------------------------------------

def test_odd_steps_and_strides_still_give_a_map(in_tmp):
    _, _, field = grid(20, 24)
    for members in ({"tick_step": 0}, {"tick_step": -5}, {"wind_barbs": BARBS | {"stride_x": 0, "stride_y": 0}}):
        render_bytes(members, wind_u=field - 260, wind_v=field - 280)


def test_canvas_limits(in_tmp):
    lat, lon, field = grid(6, 8)
    # Refused before projecting: an unusable projection is not even looked at.
    for members, message in (
            ({"width": 0}, "width must be between 1 and 16384 pixels, got 0"),
            ({"height": 0, "projection": {"map_proj": 4}}, "height must be between 1 and 16384 pixels, got 0"),
            ({"width": 4294967295, "height": 4294967295},
             "width must be between 1 and 16384 pixels, got 4294967295"),
            ({"width": 16384, "height": 16385, "projection": {"map_proj": 4}},
             "height must be between 1 and 16384 pixels, got 16385")):
        for render in (corvane.render_projected_map, corvane.render_wrf_map):
            with pytest.raises(ValueError, match=f"^{message}$"):
                render(spec("o/w.png", **members), lat, lon, field)
    assert not (in_tmp / "o").exists()


def test_canvas_limit_of_a_supersampling_style(in_tmp):
    code = ("import corvane, numpy as np, sys, json\n"
            "lat, lon = np.meshgrid(np.linspace(30, 45, 6), np.linspace(-110, -90, 8), indexing='ij')\n"
            "try:\n"
            "    corvane.render_projected_map(json.loads(sys.argv[1]), lat, lon, lat)\n"
            "except ValueError as e:\n"
            "    print(e)\n")
    run = subprocess.run([sys.executable, "-c", code, json.dumps(spec("w.png", width=8193, height=8192))],
                         env=os.environ | {"CORVANE_PLOT_STYLE": "operational_quality"}, capture_output=True,
                         text=True, check=True)
    assert run.stdout.strip() == "canvas 8193x8192 exceeds the limit of 67108864 pixels for a projected map"


def test_a_grid_with_no_finite_point_is_refused(in_tmp):
    lat, lon, field = grid(6, 8)
    with pytest.raises(ValueError, match="^no grid point projects to finite coordinates$"):
        corvane.render_projected_map(spec("n.png"), np.full_like(lat, np.nan), lon, field)
    assert not (in_tmp / "n.png").exists()


def test_nan_coordinates_are_holes_for_every_layer(in_tmp):
    lat, lon, field = grid(30, 36)
    lat[10:15, 10:15] = np.nan
    lon[12:18, 20:25] = np.nan
    doc = corvane.render_projected_map(spec("h.png", contour=CONTOUR, width=400, height=300), lat, lon, field,
                                       contour_field=field, wind_u=field - 260, wind_v=field - 280)
    assert doc["layers"]["contours"] and doc["layers"]["wind_barbs"]


def test_output_under_a_plain_file_fails_and_leaves_nothing(in_tmp):
    lat, lon, field = grid(6, 8)
    (in_tmp / "plain").write_bytes(b"x")
    with pytest.raises(RuntimeError, match="Not a directory"):
        corvane.render_projected_map(spec("plain/sub/m.png"), lat, lon, field)
    assert sorted(p.name for p in in_tmp.iterdir()) == ["plain"]
    assert (in_tmp / "plain").read_bytes() == b"x"


def test_a_rerender_replaces_the_file_whole(in_tmp):
    lat, lon, field = grid(6, 8)
    target = in_tmp / "m.png"
    target.write_bytes(b"old")
    other_name = in_tmp / "old-link"
    os.link(target, other_name)
    corvane.render_projected_map(spec("m.png"), lat, lon, field)
    # A new file takes the name: no temporary is left, and the old file's other name keeps the old bytes.
    assert target.read_bytes()[:4] == b"\x89PNG"
    assert other_name.read_bytes() == b"old"
    assert sorted(p.name for p in in_tmp.iterdir()) == ["m.png", "old-link"]


def test_a_link_at_the_output_path_is_replaced_not_followed(in_tmp):
    lat, lon, field = grid(6, 8)
    paths, untouched = links_to_a_user_file(in_tmp)
    for path in paths:
        corvane.render_projected_map(spec(path), lat, lon, field)
        assert not path.is_symlink() and path.read_bytes()[:4] == b"\x89PNG", path
    untouched()


def test_special_files_at_the_output_path(in_tmp):
    lat, lon, field = grid(6, 8)
    corvane.render_projected_map(spec("m.png"), lat, lon, field)
    # The null device takes the map and stays a device; a FIFO that is read receives the whole map.
    corvane.render_projected_map(spec(os.devnull), lat, lon, field)
    assert stat.S_ISCHR(os.stat(os.devnull).st_mode)
    fifo = in_tmp / "pipe"
    os.mkfifo(fifo)
    with fifo_reader(fifo) as received:
        corvane.render_projected_map(spec(fifo), lat, lon, field)
        assert received() == Path("m.png").read_bytes()
    # Refused at once, naming the path, and left as they were: a FIFO nobody reads and a socket
    # (ValueError); a folder is the operating system's refusal (RuntimeError).
    (in_tmp / "folder").mkdir()
    with socket.socket(socket.AF_UNIX) as bound:
        bound.bind(str(in_tmp / "sock"))
        for name, error, what in [("pipe", ValueError, "a FIFO with no reader"), ("sock", ValueError, "a socket"),
                                  ("folder", RuntimeError, r"a folder: Is a directory \(os error 21\)")]:
            with pytest.raises(error, match=f"^output path {name} is {what}$"):
                corvane.render_projected_map(spec(name), lat, lon, field)
    assert stat.S_ISFIFO(os.stat(fifo).st_mode) and (in_tmp / "folder").is_dir()
    assert stat.S_ISSOCK(os.stat(in_tmp / "sock").st_mode)


def map_prelude(path, field="250.0 + 60.0 * (lat - 30) / 15", **members):
    """Code that sets up `spec`, `lat`, `lon` and `field` for a map at `path` in another process."""
    return "\n".join([
        "import json, numpy as np, corvane",
        "lat, lon = np.meshgrid(np.linspace(30, 45, 50), np.linspace(-110, -90, 60), indexing='ij')",
        f"field = {field}",
        f"spec = json.loads({json.dumps(spec(path, **members))!r})",
    ])


# The limit cuts the map's write short; a kept handler makes it an error, the default one ends the
# process there, as a kill mid-write does.
@pytest.mark.parametrize("killed", [False, True])
def test_a_map_cut_short_leaves_the_previous_map(in_tmp, killed):
    lat, lon, field = grid()
    corvane.render_projected_map(spec("m.png", title="previous"), lat, lon, field)
    previous = (in_tmp / "m.png").read_bytes()
    done = write_under_a_size_limit(map_prelude("m.png"), "corvane.render_projected_map(spec, lat, lon, field)",
                                    limit=4096, killed=killed, cwd=in_tmp)
    assert (in_tmp / "m.png").read_bytes() == previous
    others = [p.name for p in in_tmp.iterdir() if p.name != "m.png"]
    if killed:
        assert done.returncode == -signal.SIGXFSZ
        assert all(name.startswith(".m.png.tmp-") for name in others)
    else:
        assert (done.returncode, done.stdout.strip()) == (0, "failed to write rendered PNG to m.png: File too large (os error 27)")
        assert others == []


def test_ctrl_c_ends_a_map_stalled_on_a_pipe(in_tmp):
    # Noise, so that the PNG is more than a pipe holds.
    noise = "np.random.default_rng(0).uniform(250, 310, lat.shape)"
    call = "corvane.render_projected_map(spec, lat, lon, field)"
    assert interrupt_a_stalled_write(in_tmp / "pipe", map_prelude("pipe", field=noise), call,
                                     cwd=in_tmp) == "KeyboardInterrupt"


def test_ctrl_c_ends_a_large_map_while_it_draws(in_tmp):
    # A 1500 x 1500 grid drawn twice the size of a 3000 x 2200 canvas takes seconds; SIGINT comes while
    # the grid is projected and drawn, which ask for it as they go: the call ends with KeyboardInterrupt
    # well before the map would be done, and writes nothing. (Without the asks, the end came 1.4 to
    # 1.9 s after the signal; the limit leaves room for a loaded machine.)
    script = "\n".join([
        CTRL_C_AS_AT_A_TERMINAL, "import sys, time, numpy as np, corvane",
        "lat, lon = np.meshgrid(np.linspace(20, 55, 1500), np.linspace(-130, -60, 1500), indexing='ij')",
        "field = 250.0 + 60.0 * (lat - 20) / 35 + 5 * np.sin(np.radians(lon) * 8)",
        f"spec = {spec('m.png', width=3000, height=2200, basemap_style='filled', contour={'levels': [270, 290]})!r}",
        "print('go', flush=True)", "try:", "    corvane.render_wrf_map(spec, lat, lon, field, contour_field=field)",
        "    print('finished')", "except KeyboardInterrupt:", "    print('KeyboardInterrupt', time.monotonic())"])
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True, cwd=in_tmp,
                             env=dict(os.environ, CORVANE_PLOT_STYLE="operational_quality"))
    try:
        assert child.stdout.readline() == "go\n"
        time.sleep(0.1)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        said, at = child.communicate(timeout=60)[0].split()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert said == "KeyboardInterrupt"
    assert float(at) - sent < 1.0
    assert list(in_tmp.iterdir()) == []


def test_a_wind_beyond_any_on_earth_draws_a_bounded_barb(in_tmp):
    # A barb carries at most forty elements: 2000 draws the longest one, and a speed whose loops would
    # never end (speed - 50 == speed from about 6e17) draws exactly that one, at once.
    lat, lon, field = grid(20, 24)
    maps = []
    for speed in (2000.0, 1e9, 1e30):
        name = f"w{len(maps)}.png"
        corvane.render_projected_map(spec(name, wind_barbs=BARBS), lat, lon, field,
                                     wind_u=np.full_like(field, speed), wind_v=np.zeros_like(field))
        maps.append(Path(name).read_bytes())
    assert maps[0] == maps[1] == maps[2]


def test_the_widest_barb_a_spec_takes_still_draws_on_a_small_map(in_tmp):
    # A barb keeps four widths and its length from the frame's edges: at the widest line a spec may
    # ask for, a 600x450 map still has stations to draw at; a wider line is refused, not left undrawn.
    lat, lon, field = grid()
    wind = {"wind_u": np.full_like(field, 30.0), "wind_v": np.zeros_like(field)}
    corvane.render_projected_map(spec("plain.png", width=600, height=450), lat, lon, field)
    corvane.render_projected_map(spec("barbs.png", width=600, height=450, wind_barbs={**BARBS, "width": 16}),
                                 lat, lon, field, **wind)
    assert (pixels("plain.png") != pixels("barbs.png")).any()
    with pytest.raises(ValueError, match="integer `100`, expected a barb line width of at most 16 pixels"):
        corvane.render_projected_map(spec("wide.png", width=600, height=450, wind_barbs={**BARBS, "width": 100}),
                                     lat, lon, field, **wind)
    assert not Path("wide.png").exists()


# --- The document places the map where it was drawn ---------------------------------------------------

def tip_lattice():
    with netCDF4.Dataset(DATA / "wrf_tip_d1_t2.nc") as d:
        lat, lon = (np.asarray(d[name][:], dtype=np.float64) for name in ("XLAT", "XLONG"))
        projection = {"map_proj": int(d.MAP_PROJ)}
        for attr in ("TRUELAT1", "TRUELAT2", "STAND_LON", "CEN_LAT", "CEN_LON"):
            projection[attr.lower()] = float(d.getncattr(attr))
    return lat, lon, projection


@pytest.mark.parametrize("style", [None, "best"])
@pytest.mark.parametrize("members", [{"title": "T"}, {"colorbar": False}, {"width": 700, "height": 700},
                                     {"projection": {"map_proj": 3, "truelat1": 30, "cen_lon": -87}},
                                     {"visual_mode": "panel_member", "subtitle_left": "l"}])
def test_pixel_bounds_place_a_grid_point_where_the_map_drew_it(members, style, monkeypatch):
    lat, lon, projection = tip_lattice()
    if style:
        monkeypatch.setenv("CORVANE_PLOT_STYLE", style)
    else:
        monkeypatch.delenv("CORVANE_PLOT_STYLE", raising=False)
    s = spec("p.png", projection=projection, scale=solid(255, 0, 255)) | members
    domain = corvane.describe_projected_geometry(s, lat, lon, include_projected_domain=True)["projected_domain"]
    for row, col in ((100, 100), (40, 150), (170, 12)):
        # The 3 x 3 cells round the point are the map's only colour: their middle is the point.
        field = np.full(lat.shape, -1.0)
        field[row - 1:row + 2, col - 1:col + 2] = 1.0
        doc = corvane.render_projected_map(s, lat, lon, field)
        b, (x0, x1, y0, y1) = doc["pixel_bounds"], doc["data_extent"]
        x, y = domain["x"][row * lat.shape[1] + col], domain["y"][row * lat.shape[1] + col]
        want_x = b["x_start"] + (x - x0) / (x1 - x0) * (b["x_end"] - b["x_start"] - 1)
        want_y = b["y_start"] + (y1 - y) / (y1 - y0) * (b["y_end"] - b["y_start"] - 1)
        drawn = magenta(pixels("p.png"))
        drawn[:, b["x_end"]:] = False  # the colour bar shows the colour too
        drawn[b["y_end"]:] = False
        rows, cols = np.nonzero(drawn)
        assert abs(cols.mean() - want_x) <= 2 and abs(rows.mean() - want_y) <= 2, (b, row, col)


@pytest.mark.parametrize("style", ["baseline", "clean_atlas_fast", "clean_atlas_quality", "best", "operational",
                                   "operational_fast", "operational_quality"])
def test_every_plot_style_draws_an_opaque_map(style, monkeypatch):
    # The frame's outline in some styles is a translucent colour: it is laid over the map, and a
    # supersampled canvas scaled down keeps the whole picture opaque.
    monkeypatch.setenv("CORVANE_PLOT_STYLE", style)
    lat, lon, field = grid(30, 36)
    corvane.render_projected_map(spec("o.png", width=700, height=550, title="T"), lat, lon, field)
    alpha = pixels("o.png")[..., 3]
    assert (alpha < 255).sum() == 0, (style, int(alpha.min()))


# --- The overlay on the base frame -----------------------------------------------------------------

def solid(r, g, b):
    return {"kind": "discrete", "levels": [0, 1000], "colors": [{"r": r, "g": g, "b": b, "a": 255}],
            "extend": "Neither"}


def magenta(img):
    return (img[..., 0] > 200) & (img[..., 1] < 60) & (img[..., 2] > 200)


def cyan(img):
    return (img[..., 0] < 60) & (img[..., 1] > 200) & (img[..., 2] > 200)


@pytest.mark.parametrize("members, overlay_mode", [({}, None), ({"title": "T2", "subtitle_left": "left"}, None),
                                                  ({"colorbar": False}, None), ({"domain_frame": False}, None),
                                                  ({}, "panel_member"), ({"visual_mode": "panel_member"}, None)])
def test_overlay_lands_on_the_base_frame(members, overlay_mode):
    lat, lon, field = grid(30, 36)
    s = spec("base.png", width=500, height=400, scale=solid(255, 0, 255), **members)
    corvane.render_projected_map(s, lat, lon, field)
    base = pixels("base.png")
    overlay = {"scale": solid(0, 255, 255), **({"visual_mode": overlay_mode} if overlay_mode else {})}
    corvane.render_projected_map(s | {"output_path": "both.png", "overlay": overlay}, lat, lon, field,
                                 overlay_field=field)
    both = pixels("both.png")
    laid, drawn = cyan(both), magenta(base)
    assert laid.sum() > 10000
    # The overlay covers the base field's pixels and no others (edge pixels blend), and it leaves
    # everything round the map as the base drew it (titles, colour bar, frame).
    assert (laid & ~drawn).sum() <= 0.005 * laid.sum()
    rows, cols = np.nonzero(laid)
    top, bottom, left, right = rows.min(), rows.max(), cols.min(), cols.max()
    assert magenta(both)[top:bottom + 1, left:right + 1].sum() <= 0.005 * laid.sum()
    outside = np.ones(laid.shape, dtype=bool)
    outside[top - 3:bottom + 4, left - 3:right + 4] = False
    assert (drawn & outside).sum() == (magenta(both) & outside).sum()  # the colour bar, untouched
    changed_rows, changed_cols = np.nonzero((both != base).any(axis=-1))
    assert changed_rows.min() >= top - 40 and changed_rows.max() <= bottom + 40  # the frame's lines are redrawn
    assert changed_cols.min() >= left - 40 and changed_cols.max() <= right + 40


# --- Real WRF maps ----------------------------------------------------------------------------------

def fixed_basemap_env(tmp_path):
    """The shipped 1:110m layers under both scale names, no counties, map-changing settings cleared."""
    folder = tmp_path / "basemap"
    source = ROOT / "assets" / "basemap" / "natural_earth_110m"
    for scale in ("10m", "110m"):
        target = folder / f"natural_earth_{scale}"
        target.mkdir(parents=True)
        for path in source.iterdir():
            (target / path.name.replace("ne_110m_", f"ne_{scale}_")).symlink_to(path)
    (folder / "us_counties_5m").mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_") and not k.startswith("WRF_RENDER")}
    env.update(CORVANE_BASEMAP_DIR=str(folder), CORVANE_PLOT_STYLE="operational_fast")
    for key in ("CORVANE_URL_REWRITE", "CORVANE_NOMADS_RATE_STATE", "CORVANE_NOMADS_MIN_INTERVAL_MS"):
        if key in os.environ:
            env[key] = os.environ[key]
    return env


def close_to_reference(path, name):
    """The mean difference per channel (0..255) between the map scaled down to its reviewed
    reference's size and the reference."""
    with Image.open(REFERENCES / name) as image:
        want = np.asarray(image.convert("RGB"), dtype=np.float64)
    with Image.open(path) as image:
        got = np.asarray(image.convert("RGB").resize((want.shape[1], want.shape[0]), Image.BILINEAR), np.float64)
    return float(np.abs(got - want).mean())


REAL_MAPS = ["tip_t2_filled.png", "cropped_t2_contours_white.png", "d01_t2_barbs.png", "tip_t2_change_overlay.png"]


def test_real_wrf_maps_match_their_reviewed_references(tmp_path):
    out = tmp_path / "maps"
    subprocess.run([sys.executable, str(Path(__file__).with_name("wrf_reference_maps.py")), str(DATA), str(out)],
                   env=fixed_basemap_env(tmp_path), check=True, cwd=tmp_path)
    if os.environ.get("CORVANE_UPDATE_REFERENCES") == "1":
        REFERENCES.mkdir(exist_ok=True)
        for name in REAL_MAPS:
            with Image.open(out / name) as image:
                image.convert("RGB").resize((image.width // 4, image.height // 4), Image.BILINEAR).save(
                    REFERENCES / name, optimize=True)
    # Equal maps give 0; the tip map without its basemap gives about 2, its field three columns
    # off about 13.
    for name in REAL_MAPS:
        assert close_to_reference(out / name, name) <= 1.0, name


# --- wrfmap --------------------------------------------------------------------------------------------

def netcdf4_spec(path, variable, time, out, wind=None):
    """The spec and arrays wrfmap builds, made here from netCDF4's reading of the file."""
    with netCDF4.Dataset(path) as nc:
        var = nc.variables[variable]
        values = np.asarray(var[time] if var.ndim == 3 else var[:], dtype=np.float64)
        arrays = [np.asarray(nc.variables[n][time] if nc.variables[n].ndim == 3 else nc.variables[n][:],
                             dtype=np.float64) for n in ("XLAT", "XLONG")]
        finite = values[np.isfinite(values)]
        lo, hi = float(finite.min()), float(finite.max())
        raw = (hi - lo if hi > lo else 1.0) / 20.0
        magnitude = 10.0 ** math.floor(math.log10(raw))
        step = next((m * magnitude for m in (1.0, 2.0, 2.5, 5.0) if m * magnitude >= raw), 10.0 * magnitude)
        start, end = math.floor(lo / step) * step, math.ceil(hi / step) * step
        levels = [start + float(k) * step for k in range(max(round((end - start) / step), 1) + 1)]
        times = b"".join(nc.variables["Times"][time]).decode()
        projection = {"map_proj": int(nc.MAP_PROJ)}
        for key in ("TRUELAT1", "TRUELAT2", "STAND_LON", "CEN_LAT", "CEN_LON"):
            projection[key.lower()] = float(nc.getncattr(key))
        s = {"output_path": str(out), "product_key": variable, "field_units": var.units,
             "scale": {"kind": "palette", "palette": "temperature", "levels": levels, "extend": "Both"},
             "projection": projection, "title": var.description, "subtitle_left": times,
             "subtitle_right": var.units, "basemap_style": "filled"}
        winds = {}
        if wind:
            stride = max(1, (max(values.shape) + 12) // 25)
            s["wind_barbs"] = BARBS | {"stride_x": stride, "stride_y": stride}
            for key, name in zip(("wind_u", "wind_v"), wind):
                assert nc.variables[name].units == "m s-1"
                winds[key] = np.asarray(nc.variables[name][time], dtype=np.float64) * 1.943844
        return s, arrays[0], arrays[1], values, winds


API_RENDER = """
import json, sys
import numpy as np
import corvane
arrays = np.load(sys.argv[2])
winds = {key: arrays[key] for key in ("wind_u", "wind_v") if key in arrays.files}
print(json.dumps(corvane.render_wrf_map(json.loads(sys.argv[1]), arrays["lat"], arrays["lon"], arrays["values"],
                                        **winds)))
"""


@pytest.mark.skipif(not WRFMAP.exists(), reason="missing tool: wrfmap (not built)")
@pytest.mark.parametrize("name, time, wind", [("wrf_tip_d1_t2.nc", 1, None), ("wrf_d01_packed_t2.nc", 2, None),
                                             ("wrf_d01_wind.nc", 3, ("U10", "V10"))])
def test_wrfmap_draws_what_render_wrf_map_draws(in_tmp, name, time, wind):
    run = subprocess.run([str(WRFMAP), str(DATA / name), "T2", "tool/m.png", "--time", str(time),
                          *(["--wind", *wind] if wind else [])], capture_output=True, text=True, check=True)
    doc = json.loads(run.stdout)
    s, lat, lon, values, winds = netcdf4_spec(DATA / name, "T2", time, "api/m.png", wind)
    # Drawn in a fresh process as wrfmap is: the basemap layers load once per process, so an earlier
    # test's basemap folder must not decide this one's linework.
    np.savez(in_tmp / "arrays.npz", lat=lat, lon=lon, values=values, **winds)
    api = subprocess.run([sys.executable, "-c", API_RENDER, json.dumps(s), str(in_tmp / "arrays.npz")],
                         capture_output=True, text=True, check=True)
    expected = json.loads(api.stdout)
    assert expected["layers"]["wind_barbs"] is bool(wind)
    assert doc == expected | {"output_path": "tool/m.png"}
    assert (in_tmp / "tool" / "m.png").read_bytes() == (in_tmp / "api" / "m.png").read_bytes()


@pytest.mark.skipif(not WRFMAP.exists(), reason="missing tool: wrfmap (not built)")
def test_wrfmap_refusals(in_tmp):
    for args, status, text in [([], 2, "usage: wrfmap"),
                               ([str(DATA / "wrf_tip_d1_t2.nc"), "T2", "m.png", "--time", "2"], 1,
                                "wrfmap: time 2 is beyond the 2 records of T2"),
                               ([str(DATA / "wrf_tip_d1_t2.nc"), "NOPE", "m.png"], 1, "wrfmap: no variable NOPE"),
                               ([str(DATA / "wrf_tip_d1_t2.nc"), "T2", "m.png", "--basemap", "pink"], 2, "usage")]:
        run = subprocess.run([str(WRFMAP), *args], capture_output=True, text=True)
        assert run.returncode == status and run.stderr.startswith(text), (args, run.stderr)
    assert list(in_tmp.iterdir()) == []
