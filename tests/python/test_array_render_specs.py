"""Spec documents of the array rendering API read through the Python functions, and the
cross-section request normalised end to end (order of its tests, defaults, document, path metrics
against an independent spherical reference and, where an interpreter with pyproj is at hand, pyproj)."""
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import corvane

GRID = np.zeros((2, 3))
PROJECTION = {"map_proj": 1, "truelat1": 30, "truelat2": 60, "stand_lon": -98, "cen_lat": 39}
SCALE = {"kind": "palette", "palette": "temperature", "levels": [250, 260]}
RENDER = {"output_path": "o.png", "product_key": "T2", "field_units": "K", "scale": SCALE, "projection": PROJECTION}


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    # Specs that read are rendered: their maps go to a folder of the test's own.
    monkeypatch.chdir(tmp_path)


def refusal(call):
    """The ValueError's text up to its position; "read" when the spec read (the operation itself
    may still refuse while drawing)."""
    try:
        call()
    except ValueError as error:
        text = str(error)
        return text[: text.rfind(" at line ")] if " at line " in text else text
    except RuntimeError:
        pass  # read, then refused while drawing (a degenerate test grid)
    return "read"


def render_refusal(text):
    return refusal(lambda: corvane.render_projected_map_json(text, GRID, GRID, GRID))


def render_with(**members):
    return json.dumps({**RENDER, **members})


@pytest.mark.parametrize(
    "text, message",
    [
        (json.dumps(RENDER), "read"),
        (render_with(width=1100.0), "invalid type: floating point `1100.0`, expected u32"),
        (render_with(width=-1), "invalid value: integer `-1`, expected u32"),
        (json.dumps({k: v for k, v in RENDER.items() if k not in ("projection", "output_path")}),
         "missing field `output_path`"),
        (json.dumps(RENDER)[:-1] + ', "title": null, "title": "x"}', "duplicate field `title`"),
        (render_with(basemap_style={"white": None}), "read"),
        (render_with(basemap_style=1), "expected value"),
        (render_with(wind_barbs=5), "invalid type: integer `5`, expected struct WindBarbStyle"),
        (json.dumps(["o.png", "T2", "K", SCALE]), "invalid length 4, expected struct RenderSpec with 19 elements"),
        (json.dumps(["o.png", "T2", "K", SCALE, PROJECTION]), "read"),
        ("   ", "EOF while parsing a value"),
        (json.dumps(RENDER) + " x", "trailing characters"),
        (render_with(scale={**SCALE, "kind": "Palette"}), "unknown variant `Palette`, expected `palette` or `discrete`"),
        (render_with(scale={"palette": "cape", "levels": [], "kind": "palette"}), "read"),
        (render_with(scale={"kind": "discrete", "levels": [1], "colors": [[0, 0, 0]]}),
         "invalid length 3, expected struct Color with 4 elements"),
        (render_with(scale={"kind": "discrete", "levels": [1], "colors": [[255.0, 0, 0, 0]]}),
         "invalid type: floating point `255.0`, expected u8"),
        (render_with(scale={**SCALE, "extend": None}), "invalid type: null, expected string or map"),
        (render_with(scale=["palette", "cape", [], "Both", None, 1, 2]),
         "invalid length 6, expected 4 elements in sequence"),
        (render_with(contour={"levels": [1], "style": {"color": [0, 0, 0, 255], "width": 1, "labels": True,
                                                        "show_extrema": False, "pattern": None}}), "expected value"),
        (render_with(contour={"levels": [1], "style": [[0, 0, 0, 255], 1, True, False]}), "read"),
        # A contour line of the canvas's order would take minutes to draw (4294967295: for ever).
        (render_with(contour={"levels": [1], "style": [[0, 0, 0, 255], 16, True, False, "Dashed", 2, 16]}), "read"),
        (render_with(contour={"levels": [1], "style": [[0, 0, 0, 255], 17, True, False]}),
         "invalid value: integer `17`, expected a contour line width of at most 16 pixels"),
        (render_with(contour={"levels": [1], "style": {"color": [0, 0, 0, 255], "width": 1, "labels": True,
                                                        "show_extrema": False, "major_width": 4294967295}}),
         "invalid value: integer `4294967295`, expected a contour line width of at most 16 pixels"),
        # So would a barb line, whose margin of four widths would also leave no station on a small map.
        (render_with(wind_barbs=[5, 5, [0, 0, 0, 255], 16, 20.0]), "read"),
        (render_with(wind_barbs={"stride_x": 5, "stride_y": 5, "color": [0, 0, 0, 255], "width": 500,
                                 "length_px": 20.0}),
         "invalid value: integer `500`, expected a barb line width of at most 16 pixels"),
        (render_with(skipped=json.loads("[" * 127 + "]" * 127)), "read"),
        (json.dumps(RENDER)[:-1] + ', "skipped": ' + "[" * 200 + "]" * 200 + "}", "recursion limit exceeded"),
        (json.dumps(RENDER)[:-1] + ', "skipped": 1e400}', "number out of range"),
    ],
)
def test_render_spec_table(text, message):
    expected = message if message == "read" else "Invalid projected map render spec: " + message
    assert render_refusal(text) == expected


def test_a_string_in_levels_is_reported_after_the_scale():
    scale = '{"levels": [1, "x"], "kind": "palette", "palette": "cape"}'
    text = json.dumps(RENDER).replace(json.dumps(SCALE), scale)
    with pytest.raises(ValueError, match=r'invalid type: string "x", expected f64 at line 1 column (\d+)$') as info:
        corvane.render_projected_map_json(text, GRID, GRID, GRID)
    column = int(str(info.value).rsplit(" ", 1)[1])
    assert column >= text.index(scale) + len(scale)


@pytest.mark.parametrize(
    "spec, message",
    [
        (PROJECTION, "read"),
        (RENDER, "read"),
        ([1, 30], "Invalid projection spec: invalid type: integer `1`, expected struct ProjectionSpec"),
        ({"map_proj": 1.5}, "Invalid projection spec: missing field `projection`"),
        (None, "Invalid projection spec: invalid type: null, expected struct ProjectionSpecHolder"),
    ],
)
def test_projection_documents(spec, message):
    assert refusal(lambda: corvane.describe_projected_projection(spec)) == message
    assert refusal(lambda: corvane.describe_projected_projection_json(json.dumps(spec))) == message


def test_surface_specs_are_read_before_the_arrays():
    empty = np.zeros((0, 3))
    assert refusal(lambda: corvane.describe_projected_geometry({}, empty, empty)) == \
        "Invalid projected surface spec: missing field `projection`"
    assert refusal(lambda: corvane.build_projected_basemap_overlays_json('{"projection": 5}', GRID, GRID)) == \
        "Invalid projected surface spec: invalid type: integer `5`, expected struct ProjectionSpec"


def test_a_nan_in_a_spec_dict_is_refused_not_read_as_null():
    assert refusal(lambda: corvane.render_projected_map({**RENDER, "tick_step": math.nan}, GRID, GRID, GRID)) == \
        "Invalid projected map render spec: expected value"


# ---------------------------------------------------------------------------------------------
# Cross-section requests


def request(**members):
    base = {"path": {"start": {"lat": 10, "lon": 20}, "end": {"lat": 11, "lon": 21}}, "field": {"product_key": "T"}}
    return {**base, **members}


def test_minimal_request_is_completed():
    spec = {"path": {"start": {"lat": 40, "lon": -100}, "end": {"lat": 35, "lon": -90}}, "field": {"product_key": "T"}}
    doc = corvane.normalize_cross_section_request(spec)
    assert list(doc) == ["kind", "schema_version", "status", "request", "path_metrics"]
    assert (doc["kind"], doc["schema_version"], doc["status"]) == ("cross_section_request", 1, "validated_only")
    req = doc["request"]
    assert (req["contours"], req["overlay"], req["wind"]) == ([], None, None)
    assert req["axis"] == {"coordinate": "pressure", "top": 100.0, "bottom": 1000.0, "units": "hPa",
                           "vertical_scale": 1.0}
    assert req["render"] == {"output_path": None, "width": 1400, "height": 900, "title": None, "subtitle_left": None,
                             "subtitle_center": None, "subtitle_right": None}
    assert req["path"]["sample_count"] == doc["path_metrics"]["sample_count"] == 200
    assert round(doc["path_metrics"]["great_circle_km"], 3) == 1041.580
    assert round(doc["path_metrics"]["initial_bearing_deg"], 3) == 119.095
    text = corvane.normalize_cross_section_request_json(json.dumps(spec))
    assert text.endswith("}") and '"top": 100.0' in text
    assert json.loads(text) == doc


def test_request_reader_refusals():
    with pytest.raises(ValueError) as info:
        corvane.normalize_cross_section_request_json("{}")
    assert info.value.args == ("Invalid cross-section request spec: missing field `path` at line 1 column 2",)
    for count in ("200.0", "-1", "2.5"):
        text = json.dumps(request()).replace('"lon": 21}', '"lon": 21}, "sample_count": ' + count)
        with pytest.raises(ValueError, match="^Invalid cross-section request spec: invalid (type|value): .*u64"):
            corvane.normalize_cross_section_request_json(text)
    with pytest.raises(ValueError, match="unknown variant `Pressure`, expected one of `pressure`, `height`, `altitude`"):
        corvane.normalize_cross_section_request(request(axis={"coordinate": "Pressure"}))


def test_numbers_keep_their_positional_form():
    text = corvane.normalize_cross_section_request_json(json.dumps(request(axis={"vertical_scale": 1e15})))
    assert '"vertical_scale": 1000000000000000.0' in text
    text = corvane.normalize_cross_section_request_json(json.dumps(request(axis={"vertical_scale": 0.00001})))
    assert '"vertical_scale": 0.00001' in text


def path(lat1, lon1, lat2, lon2, **extra):
    return {"start": {"lat": lat1, "lon": lon1}, "end": {"lat": lat2, "lon": lon2}, **extra}


@pytest.mark.parametrize(
    "spec, message",
    [
        (request(path=path(91, 0, 0, 181)), "path.start.lat must be between -90 and 90 degrees"),
        (request(path=path(10, 20, 10, 20 + 5e-10)), "path.start and path.end must describe two distinct points"),
        (request(path=path(10, 20, 10, 20 + 2e-9)), None),
        (request(path=path(10, 20, 11, 21, sample_count=1), field={"product_key": "  "}),
         "field.product_key must not be empty"),
        (request(path=path(10, 20, 11, 21, sample_count=1)), "path.sample_count must be at least 2"),
        (request(path=path(10, 20, 11, 21, sample_count=2)), None),
        (request(axis={"vertical_scale": 0, "top": 1000, "bottom": 100}), "axis.vertical_scale must be greater than zero"),
        (request(axis={"top": 1000}), "pressure cross-sections require axis.top < axis.bottom"),
        (request(axis={"coordinate": "height", "bottom": 15000}),
         "height/altitude cross-sections require axis.top > axis.bottom"),
        (request(contours=[{"product_key": "a", "levels": [1]}, {"product_key": "b", "levels": []}]),
         "contours[1].levels must not be empty"),
        (request(wind={"u_product_key": " ", "v_product_key": " "}), "wind.u_product_key must not be empty"),
        (request(overlay=None), None),
    ],
)
def test_tests_run_in_their_fixed_order(spec, message):
    if message is None:
        corvane.normalize_cross_section_request(spec)
        return
    with pytest.raises(ValueError) as info:
        corvane.normalize_cross_section_request(spec)
    assert info.value.args == (message,)


@pytest.mark.parametrize("key, blank", [("\u0085", True), ("\u00a0", True), ("\u3000", True), ("\t\n", True),
                                        ("\u200b", False), (" T2 ", False)])
def test_blank_means_unicode_white_space(key, blank):
    spec = request(field={"product_key": key})
    if blank:
        with pytest.raises(ValueError, match="^field.product_key must not be empty$"):
            corvane.normalize_cross_section_request(spec)
    else:
        assert corvane.normalize_cross_section_request(spec)["request"]["field"]["product_key"] == key


def test_height_axis_defaults_and_pass_through():
    doc = corvane.normalize_cross_section_request(
        request(axis={"coordinate": "altitude"}, render={"width": 0}, extra_key=[1, 2],
                field={"product_key": "T", "scale": {"levels": [1, 2], "kind": "palette", "palette": "rh"}}))
    assert doc["request"]["axis"] == {"coordinate": "altitude", "top": 12000.0, "bottom": 0.0, "units": "m",
                                      "vertical_scale": 1.0}
    assert doc["request"]["render"]["width"] == 0
    assert doc["request"]["field"]["scale"] == {"kind": "palette", "palette": "rh", "levels": [1.0, 2.0],
                                                "extend": "Both", "mask_below": None}
    assert "extra_key" not in doc["request"]


def test_a_bearing_a_hair_west_of_north_is_zero_not_360():
    doc = corvane.normalize_cross_section_request(request(path=path(0, 0, 1, -1e-16)))
    assert doc["path_metrics"]["initial_bearing_deg"] == 0.0


# Independent reference: unit vectors, the angle from the cross and dot products, and the bearing
# from the tangent of the path against the local north and east.
def reference_metrics(lat1, lon1, lat2, lon2):
    p1, l1, p2, l2 = np.radians([lat1, lon1, lat2, lon2])
    a = np.array([np.cos(p1) * np.cos(l1), np.cos(p1) * np.sin(l1), np.sin(p1)])
    b = np.array([np.cos(p2) * np.cos(l2), np.cos(p2) * np.sin(l2), np.sin(p2)])
    km = 6370.0 * math.atan2(np.linalg.norm(np.cross(a, b)), float(a @ b))
    north = np.array([-np.sin(p1) * np.cos(l1), -np.sin(p1) * np.sin(l1), np.cos(p1)])
    east = np.array([-np.sin(l1), np.cos(l1), 0.0])
    tangent = b - (a @ b) * a
    bearing = math.degrees(math.atan2(float(tangent @ east), float(tangent @ north))) % 360.0
    return km, bearing


def seeded_pairs(n=200):
    rng = np.random.default_rng(20261215)
    pairs = []
    while len(pairs) < n:
        lat1, lat2 = rng.uniform(-75, 75, 2)
        lon1, lon2 = rng.uniform(-180, 180, 2)
        km, _ = reference_metrics(lat1, lon1, lat2, lon2)
        if 1.0 < km < 0.9 * math.pi * 6370.0:  # away from coincident and antipodal points
            pairs.append((float(lat1), float(lon1), float(lat2), float(lon2)))
    return pairs


def our_metrics(pairs):
    out = []
    for lat1, lon1, lat2, lon2 in pairs:
        metrics = corvane.normalize_cross_section_request(request(path=path(lat1, lon1, lat2, lon2)))["path_metrics"]
        out.append((metrics["great_circle_km"], metrics["initial_bearing_deg"]))
    return out


def angle_difference(a, b):
    return abs((a - b + 180.0) % 360.0 - 180.0)


def test_path_metrics_against_a_spherical_reference():
    pairs = seeded_pairs()
    for pair, (km, bearing) in zip(pairs, our_metrics(pairs)):
        want_km, want_bearing = reference_metrics(*pair)
        assert abs(km - want_km) < 1e-6, pair
        assert angle_difference(bearing, want_bearing) < 1e-9, pair
        assert 0.0 <= bearing < 360.0
    doc = corvane.normalize_cross_section_request(request(path=path(0, 170, 0, -170)))["path_metrics"]
    assert round(doc["great_circle_km"], 3) == 2223.549 and doc["initial_bearing_deg"] == 90.0


PYPROJ_SCRIPT = """
import json, sys
from pyproj import Geod
geod = Geod(a=6370000, b=6370000)
out = []
for lat1, lon1, lat2, lon2 in json.load(sys.stdin):
    az12, _, dist = geod.inv(lon1, lat1, lon2, lat2)
    out.append((dist / 1000.0, az12 % 360.0))
json.dump(out, sys.stdout)
"""


def pyproj_python():
    """An interpreter with pyproj: this one, or CORVANE_PYPROJ_PYTHON (a bench-only environment)."""
    try:
        import pyproj  # noqa: F401

        return sys.executable
    except ImportError:
        return os.environ.get("CORVANE_PYPROJ_PYTHON")


@pytest.mark.skipif(not pyproj_python(), reason="missing library: pyproj (set CORVANE_PYPROJ_PYTHON)")
def test_path_metrics_against_pyproj():
    pairs = seeded_pairs()
    done = subprocess.run([pyproj_python(), "-c", PYPROJ_SCRIPT], input=json.dumps(pairs), capture_output=True,
                          text=True, check=True, timeout=120)
    for pair, (km, bearing), (want_km, want_bearing) in zip(pairs, our_metrics(pairs), json.loads(done.stdout)):
        assert abs(km - want_km) < 1e-6, pair
        assert angle_difference(bearing, want_bearing) < 1e-9, pair


def test_every_prefix_of_a_request_is_a_value_error():
    text = json.dumps(request(contours=[{"product_key": "Z", "levels": [1, 2], "style": None}],
                              render={"title": "caf\u00e9"}), ensure_ascii=False)
    corvane.normalize_cross_section_request_json(text)
    for n in range(len(text)):
        with pytest.raises(ValueError, match="^Invalid cross-section request spec: "):
            corvane.normalize_cross_section_request_json(text[:n])
