"""WRF grids projected and described: the projector against an independent NumPy reference (and
pyproj when an interpreter with it is named), real WRF lattices, the geometry, projection and
basemap-overlay documents, and the layouts of the caller's arrays."""

import json
import os
import subprocess
import sys
from pathlib import Path

import netCDF4
import numpy as np
import pytest

import corvane

DATA = Path(__file__).resolve().parents[1] / "data" / "wrf_render"
R = 6370000.0
LAMBERT = {"map_proj": 1, "truelat1": 30, "truelat2": 60, "stand_lon": -98, "cen_lat": 39}
SOUTH_LAMBERT = {"map_proj": 1, "truelat1": -30, "truelat2": -60, "stand_lon": 140, "cen_lat": -40}
TANGENT = {"map_proj": 1, "truelat1": 38.5, "truelat2": 38.5, "stand_lon": -97, "cen_lat": 38.5}
POLAR_N = {"map_proj": 2, "truelat1": 60, "stand_lon": -105, "cen_lat": 90}
POLAR_S = {"map_proj": 2, "truelat1": -71, "stand_lon": 0, "cen_lat": -0.5}
MERCATOR = {"map_proj": 3, "truelat1": 20, "cen_lon": -160}
LATLON = {"map_proj": 6}


def geometry(projection, lat, lon, **spec):
    return corvane.describe_projected_geometry({"projection": projection, **spec}, lat, lon,
                                               include_projected_domain=True)


def projected(projection, lat, lon):
    g = geometry(projection, np.asarray(lat, float), np.asarray(lon, float))
    shape = np.shape(lat)
    to_array = lambda v: np.array([np.nan if a is None else a for a in v]).reshape(shape)  # noqa: E731
    return to_array(g["projected_domain"]["x"]), to_array(g["projected_domain"]["y"])


# --- An independent reference: the spherical formulas written out in NumPy -------------------------

def wrap(d):
    return (np.asarray(d) + 180.0) % 360.0 - 180.0


def reference(p, lat, lon):
    phi, lat, lon = np.radians(lat), np.asarray(lat), np.asarray(lon)
    if p["map_proj"] == 1:
        p1, p2, p0 = np.radians([p["truelat1"], p["truelat2"], p["cen_lat"]])
        t = lambda f: np.tan(np.pi / 4 + f / 2)  # noqa: E731
        n = np.sin(p1) if p["truelat1"] == p["truelat2"] else np.log(np.cos(p1) / np.cos(p2)) / np.log(t(p2) / t(p1))
        f = np.cos(p1) * t(p1) ** n / n
        rho, rho0 = R * f / t(phi) ** n, R * f / t(p0) ** n
        theta = n * np.radians(wrap(lon - p["stand_lon"]))
        return rho * np.sin(theta), rho0 - rho * np.cos(theta)
    if p["map_proj"] == 2:
        k = R * (1 + np.sin(np.radians(abs(p["truelat1"]))))
        d = np.radians(wrap(lon - p["stand_lon"]))
        if p["cen_lat"] >= 0:
            rho = k * np.tan(np.pi / 4 - phi / 2)
            return rho * np.sin(d), -rho * np.cos(d)
        rho = k * np.tan(np.pi / 4 + phi / 2)
        return rho * np.sin(d), rho * np.cos(d)
    if p["map_proj"] == 3:
        k = R * np.cos(np.radians(p["truelat1"]))
        return k * np.radians(wrap(lon - p["cen_lon"])), k * np.log(np.tan(np.pi / 4 + phi / 2))
    return lon, lat


def lambert_inverse(p, x, y):
    """Latitude and longitude of plane points of a Lambert projection (the reference's inverse)."""
    p1, p2, p0 = np.radians([p["truelat1"], p["truelat2"], p["cen_lat"]])
    t = lambda f: np.tan(np.pi / 4 + f / 2)  # noqa: E731
    n = np.log(np.cos(p1) / np.cos(p2)) / np.log(t(p2) / t(p1))
    f = np.cos(p1) * t(p1) ** n / n
    rho0 = R * f / t(p0) ** n
    rho = np.sign(n) * np.hypot(x, rho0 - y)
    theta = np.arctan2(x * np.sign(n), (rho0 - y) * np.sign(n))
    lat = np.degrees(2 * np.arctan((R * f / rho) ** (1 / n)) - np.pi / 2)
    lon = wrap(p["stand_lon"] + np.degrees(theta / n))
    return lat, lon


def seeded_points(kind, count=64):
    rng = np.random.default_rng(kind + 10)
    ranges = {1: ((20, 55), (-130, -65)), -1: ((-55, -20), (100, 200)), 2: ((45, 88), (-180, 180)), -2: ((-88, -50), (-180, 180)),
              3: ((-60, 60), (-180, 180)), 6: ((-90, 90), (-180, 180))}[kind]
    lat = rng.uniform(*ranges[0], size=(8, count // 8))
    lon = rng.uniform(*ranges[1], size=(8, count // 8))
    return lat, lon


CASES = [(LAMBERT, 1), (SOUTH_LAMBERT, -1), (TANGENT, 1), (POLAR_N, 2), (POLAR_S, -2), (MERCATOR, 3), (LATLON, 6)]


@pytest.mark.parametrize("projection, kind", CASES)
def test_seeded_points_equal_the_reference(projection, kind):
    lat, lon = seeded_points(kind)
    x, y = projected(projection, lat, lon)
    want_x, want_y = reference(projection, lat, lon)
    np.testing.assert_allclose(x, want_x, rtol=0, atol=1e-6)
    np.testing.assert_allclose(y, want_y, rtol=0, atol=1e-6)
    # Longitudes given 360 degrees on land where they do (wrapped about the central meridian).
    x2, y2 = projected(projection, lat, lon + 360.0)
    np.testing.assert_allclose(x2, x, rtol=0, atol=1e-6 if kind != 6 else 361)
    np.testing.assert_allclose(y2, y, rtol=0, atol=1e-6)


def test_worked_examples():
    x, y = projected(LAMBERT, [[40.0]], [[-90.0]])
    assert (round(x[0, 0], 2), round(y[0, 0], 2)) == (659984.54, 140965.11)
    x, y = projected(POLAR_N, [[60.0]], [[-105.0]])
    assert abs(x[0, 0]) < 1e-6 and abs(y[0, 0] + 3185000.0) < 1e-6
    x, y = projected(LATLON, [[45.5]], [[-100.25]])
    assert (x[0, 0], y[0, 0]) == (-100.25, 45.5)
    # Mercator 20/-160 puts (-30, 170) 30 degrees west of the central meridian, not 330 east.
    x, _ = projected(MERCATOR, [[-30.0]], [[170.0]])
    assert abs(x[0, 0] + 3134179.5) < 0.05


PYPROJ_SCRIPT = r"""
import json, sys, numpy as np, pyproj
out = []
for case in json.load(sys.stdin):
    crs = pyproj.CRS.from_dict(case["info"])
    if case.get("inverse"):
        t = pyproj.Transformer.from_crs(crs, crs.geodetic_crs, always_xy=True)
        lon, lat = t.transform(np.array(case["x"]), np.array(case["y"]))
        out.append([lat.tolist(), lon.tolist()])
    else:
        t = pyproj.Transformer.from_crs(crs.geodetic_crs, crs, always_xy=True)
        x, y = t.transform(np.array(case["lon"]), np.array(case["lat"]))
        out.append([x.tolist(), y.tolist()])
json.dump(out, sys.stdout)
"""


def pyproj_python():
    """An interpreter with pyproj: this one, or CORVANE_PYPROJ_PYTHON (a separate environment)."""
    try:
        import pyproj  # noqa: F401

        return sys.executable
    except ImportError:
        return os.environ.get("CORVANE_PYPROJ_PYTHON")


def run_pyproj(cases):
    done = subprocess.run([pyproj_python(), "-c", PYPROJ_SCRIPT], input=json.dumps(cases), capture_output=True,
                          text=True, check=True, timeout=120)
    return json.loads(done.stdout)


@pytest.mark.skipif(not pyproj_python(), reason="missing library: pyproj (set CORVANE_PYPROJ_PYTHON)")
def test_seeded_points_equal_pyproj_built_from_projection_info():
    cases, ours = [], []
    for projection, kind in CASES:
        lat, lon = seeded_points(kind)
        info = corvane.describe_projected_projection(projection)["projection_info"]
        if projection["map_proj"] == 2:
            # PROJ's polar stereographic takes the true latitude of its own hemisphere.
            info = {**info, "lat_ts": abs(info["lat_ts"]) * np.sign(info["lat_0"])}
        cases.append({"info": info, "lat": lat.ravel().tolist(), "lon": lon.ravel().tolist()})
        ours.append(projected(projection, lat, lon))
    for (projection, kind), (want_x, want_y), (x, y) in zip(CASES, run_pyproj(cases), ours):
        tolerance = 1e-6 if kind != 6 else 1e-9
        np.testing.assert_allclose(x.ravel(), want_x, rtol=0, atol=tolerance, err_msg=str(projection))
        np.testing.assert_allclose(y.ravel(), want_y, rtol=0, atol=tolerance, err_msg=str(projection))


# --- Real WRF lattices -------------------------------------------------------------------------------

def read_fixture(name):
    with netCDF4.Dataset(DATA / name) as d:
        names = ("XLAT_M", "XLONG_M") if "XLAT_M" in d.variables else ("XLAT", "XLONG")
        lat, lon = (np.asarray(d[v][:], dtype=np.float64) for v in names)
        if lat.ndim == 3:
            lat, lon = lat[0], lon[0]
        projection = {"map_proj": int(d.MAP_PROJ)}
        for attr in ("TRUELAT1", "TRUELAT2", "STAND_LON", "CEN_LAT", "CEN_LON"):
            projection[attr.lower()] = float(d.getncattr(attr))
        rows = np.asarray(d["south_north_index"][:])
        cols = np.asarray(d["west_east_index"][:])
        return lat, lon, projection, rows, cols, float(d.DX), float(d.DY)


LATTICES = [("wrf_tip_d1_cut.nc", 1e-3), ("wrf_d01_allvars_cut.nc", 1e-3), ("wrf_cropped_cut.nc", 1e-3),
            ("geo_em_d01_cut.nc", 1e-3), ("met_em_d01_cut.nc", 0.05)]


def fit(values, index, cell):
    """x0 of x = x0 + j cell, and the largest misfit in cells."""
    x0 = np.mean(values - index * cell)
    return x0, np.max(np.abs(values - (x0 + index * cell))) / cell


@pytest.mark.parametrize("name, tolerance", LATTICES)
def test_real_lattice_is_regular(name, tolerance):
    lat, lon, projection, rows, cols, dx, dy = read_fixture(name)
    x, y = projected(projection, lat, lon)
    x0, misfit_x = fit(x, cols[None, :], dx)
    y0, misfit_y = fit(y, rows[:, None], dy)
    assert misfit_x < tolerance and misfit_y < tolerance, (misfit_x, misfit_y)
    if name.startswith("wrf_tip"):
        assert abs(x0 + 2985000.0) < 1.0 and abs(y0 + 2985000.0) < 1.0
    # The same grid with longitudes in 0..360 is the same lattice.
    x2, y2 = projected(projection, lat, lon + 360.0)
    np.testing.assert_allclose(x2, x, rtol=0, atol=1e-6)
    np.testing.assert_allclose(y2, y, rtol=0, atol=1e-6)


def test_lambert_domain_across_the_date_line_recovers_its_lattice():
    projection = {"map_proj": 1, "truelat1": 30, "truelat2": 60, "stand_lon": 180, "cen_lat": 50}
    j, i = np.meshgrid(np.arange(40), np.arange(30))
    x_in, y_in = -585000.0 + j * 30000.0, -435000.0 + i * 30000.0
    lat, lon = lambert_inverse(projection, x_in, y_in)
    assert lon.min() < -170 and lon.max() > 170
    x, y = projected(projection, lat, lon)
    np.testing.assert_allclose(x, x_in, rtol=0, atol=1e-6)
    np.testing.assert_allclose(y, y_in, rtol=0, atol=1e-6)


@pytest.mark.skipif(not pyproj_python(), reason="missing library: pyproj (set CORVANE_PYPROJ_PYTHON)")
def test_lambert_domain_across_the_date_line_built_with_pyproj():
    projection = {"map_proj": 1, "truelat1": 30, "truelat2": 60, "stand_lon": 180, "cen_lat": 50}
    j, i = np.meshgrid(np.arange(40), np.arange(30))
    x_in, y_in = -585000.0 + j * 30000.0, -435000.0 + i * 30000.0
    info = corvane.describe_projected_projection(projection)["projection_info"]
    [(lat, lon)] = run_pyproj([{"info": info, "inverse": True, "x": x_in.ravel().tolist(),
                                "y": y_in.ravel().tolist()}])
    x, y = projected(projection, np.reshape(lat, x_in.shape), np.reshape(lon, x_in.shape))
    np.testing.assert_allclose(x, x_in, rtol=0, atol=1e-6)
    np.testing.assert_allclose(y, y_in, rtol=0, atol=1e-6)


# --- The geometry document ---------------------------------------------------------------------------

def tip():
    lat, lon, projection, *_ = read_fixture("wrf_tip_d1_cut.nc")
    return lat, lon, projection


def test_geometry_document_members_and_extents():
    lat, lon, projection = tip()
    spec = {"projection": projection}
    bare = corvane.describe_projected_geometry(spec, lat, lon)
    assert list(bare) == ["kind", "schema_version", "grid_shape", "pixel_bounds", "data_extent",
                          "valid_data_extent", "projection_info", "projection", "extents", "layout",
                          "projected_corners"]
    full = geometry(projection, lat, lon)
    assert list(full)[:11] == list(bare) and list(full)[11] == "projected_domain" and len(full) == 12
    assert full["projection_info"] == full["projection"]["projected_crs"]
    assert full["grid_shape"] == {"ny": lat.shape[0], "nx": lat.shape[1]}
    # "top" is row 0: WRF's row 0 is the south, so top_left is the south-west corner.
    corners = {c["grid_corner"]: c for c in full["projected_corners"]}
    assert corners["top_left"]["lat"] == lat[0, 0] and corners["top_left"]["lon"] == lon[0, 0]
    assert corners["top_left"]["lat"] < corners["bottom_left"]["lat"]
    padded, valid = full["data_extent"], full["valid_data_extent"]
    assert padded == [full["extents"]["padded"][k] for k in ("x_min", "x_max", "y_min", "y_max")]
    assert padded[0] <= valid[0] and padded[1] >= valid[1] and padded[2] <= valid[2] and padded[3] >= valid[3]
    assert (padded[0], padded[1]) == (valid[0], valid[1]) or (padded[2], padded[3]) == (valid[2], valid[3])
    # The padded extent has the frame's aspect whatever the grid: compare with a narrow strip.
    strip = geometry(projection, lat[:, :3], lon[:, :3])["data_extent"]
    aspect = (padded[1] - padded[0]) / (padded[3] - padded[2])
    assert abs((strip[1] - strip[0]) / (strip[3] - strip[2]) / aspect - 1) < 1e-12


@pytest.mark.parametrize("spec, bounds", [
    ({"title": "T"}, (18, 42, 1082, 820)),
    ({}, (18, 0, 1082, 820)),
    ({"title": ""}, (18, 42, 1082, 820)),
    ({"subtitle_right": "r"}, (18, 42, 1082, 820)),
    ({"title": "T", "visual_mode": "panel_member"}, (8, 34, 1092, 822)),
    ({"title": "T", "width": 2400, "height": 1800}, (36, 84, 2364, 1740)),
    ({"title": "T", "colorbar": False}, (18, 42, 1082, 832)),
])
def test_pixel_bounds(spec, bounds):
    g = corvane.describe_projected_geometry({"projection": LAMBERT, **spec}, np.array([[40.0]]),
                                            np.array([[-98.0]]))
    got = g["pixel_bounds"]
    assert (got["x_start"], got["y_start"], got["x_end"], got["y_end"]) == bounds
    assert g["layout"]["pixel_bounds"] == got and g["layout"]["crop_top"] == 0


@pytest.mark.parametrize("lat, lon", [
    (np.full((3, 4), np.nan), np.full((3, 4), np.nan)),
    (np.full((2, 2), 40.0), np.full((2, 2), 1e308)),
    (np.array([[40.0]]), np.array([[-98.0]])),
    (np.full((2, 2), 95.0), np.full((2, 2), -98.0)),
])
def test_degenerate_grids_give_numbers_or_nulls(lat, lon):
    text = corvane.describe_projected_geometry_json(json.dumps({"projection": LAMBERT}), lat, lon,
                                                    include_projected_domain=True)
    doc = json.loads(text)
    if np.isnan(lat).all() or (np.abs(lat) > 90).all():
        assert doc["valid_data_extent"] == [None] * 4 and doc["data_extent"] == [None] * 4
        assert doc["projected_corners"][0]["x"] is None
    for value in doc["data_extent"]:
        assert value is None or np.isfinite(value)


# --- The projection document -------------------------------------------------------------------------

def test_projection_document():
    d = corvane.describe_projected_projection(LAMBERT)
    assert list(d) == ["kind", "schema_version", "projection_info", "projection"]
    assert list(d["projection_info"]) == ["a", "b", "lat_0", "lat_1", "lat_2", "lon_0", "proj", "units"]
    assert d["projection"]["parameters"] == {**LAMBERT, "truelat1": 30.0, "truelat2": 60.0, "stand_lon": -98.0,
                                             "cen_lat": 39.0, "cen_lon": None}
    assert list(corvane.describe_projected_projection(LATLON)["projection_info"]) == ["a", "b", "proj"]
    south = corvane.describe_projected_projection(POLAR_S)
    assert south["projection"]["kind"] == "polar_stereographic_south"
    assert south["projection_info"]["lat_0"] == -90.0
    north = corvane.describe_projected_projection({**POLAR_S, "cen_lat": 0})
    assert north["projection"]["kind"] == "polar_stereographic_north"
    text = corvane.describe_projected_projection_json(json.dumps({"map_proj": 2, "truelat1": 60, "stand_lon": 0,
                                                                  "cen_lat": 90}))
    assert '"truelat2": null' in text and not text.endswith("\n")


@pytest.mark.parametrize("projection, message", [
    ({"map_proj": 4}, "Unsupported MAP_PROJ value 4; expected one of 1, 2, 3, 6"),
    ({"map_proj": 0}, "Unsupported MAP_PROJ value 0; expected one of 1, 2, 3, 6"),
    ({"map_proj": -1}, "Unsupported MAP_PROJ value -1; expected one of 1, 2, 3, 6"),
    ({"map_proj": 1, "truelat1": 30, "stand_lon": -98, "cen_lat": 39}, "Missing projection parameter TRUELAT2"),
    ({"map_proj": 3, "truelat1": 0}, "Missing projection parameter CEN_LON"),
    ({**LAMBERT, "truelat2": -30}, "Invalid projection parameters TRUELAT1 30 and TRUELAT2 -30: they make no cone"),
    ({**LAMBERT, "truelat1": 90}, "Invalid projection parameter TRUELAT1: a standard parallel at 90 (a pole) "
                                  "makes no projection"),
    ({**LAMBERT, "cen_lat": 120}, "Invalid projection parameter CEN_LAT: 120 is not a latitude in [-90, 90]"),
])
def test_projection_refusals(projection, message):
    with pytest.raises(ValueError) as error:
        corvane.describe_projected_projection(projection)
    assert str(error.value) == message
    with pytest.raises(ValueError) as error:
        corvane.describe_projected_geometry({"projection": projection}, np.ones((2, 2)), np.ones((2, 2)))
    assert str(error.value) == message


# --- Caller arrays -----------------------------------------------------------------------------------

def domain_y(lat, lon):
    """The projected_domain y of lat-lon (map_proj 6), where y is the latitude itself."""
    return geometry(LATLON, lat, lon)["projected_domain"]["y"]


def test_array_layouts_are_read_in_logical_order():
    lat, lon, _ = tip()
    readonly = lat.copy()
    readonly.flags.writeable = False
    views = [
        (np.asfortranarray(lat), np.asfortranarray(lon)),
        (lat[::-1], lon[::-1]),
        (lat[::2, ::3], lon[::2, ::3]),
        (lat.T, lon.T),
        (readonly, lon),
        (np.ma.masked_array(lat, mask=lat > 40), lon),
        (np.broadcast_to(lat[:, :1], lat.shape), np.broadcast_to(lon[:1, :], lat.shape)),
    ]
    for view_lat, view_lon in views:
        assert domain_y(view_lat, view_lon) == np.asarray(view_lat).ravel().tolist()
        x = geometry(LATLON, view_lat, view_lon)["projected_domain"]["x"]
        assert x == np.asarray(view_lon).ravel().tolist()


def test_array_refusals():
    with netCDF4.Dataset(DATA / "wrf_tip_d1_cut.nc") as d:
        lat32 = d["XLAT"][:]
        lon = np.asarray(d["XLONG"][:], dtype=np.float64)
    with pytest.raises(TypeError, match="lat"):
        corvane.describe_projected_geometry({"projection": LATLON}, lat32, lon)
    spec = {"projection": LATLON}
    for lat, lon, message in [
        (np.zeros((4, 3)), np.zeros((3, 4)), "lon shape mismatch: expected (4, 3), got (3, 4)"),
        (np.zeros((0, 5)), np.zeros((0, 5)), "lat must be a non-empty 2-D array"),
        (np.zeros((2, 2)), np.zeros((2, 0)), "lon must be a non-empty 2-D array"),
    ]:
        for call in (corvane.describe_projected_geometry, corvane.build_projected_basemap_overlays):
            with pytest.raises(ValueError) as error:
                call(spec, lat, lon)
            assert str(error.value) == message
    # A spec that does not read is reported before the arrays are looked at.
    with pytest.raises(ValueError, match="^Invalid projected surface spec: "):
        corvane.describe_projected_geometry({"width": 5}, np.zeros((0, 5)), np.zeros((0, 5)))


# --- The basemap-overlay document --------------------------------------------------------------------

OVERLAY_KEYS = ["kind", "schema_version", "basemap_style", "grid_shape", "pixel_bounds", "data_extent",
                "valid_data_extent", "projection_info", "projection", "extents", "layout", "projected_corners",
                "counts", "line_overlays", "polygon_fills"]


def test_overlays_without_a_style():
    lat, lon, projection = tip()
    for style in ({}, {"basemap_style": "none"}):
        doc = corvane.build_projected_basemap_overlays({"projection": projection, **style}, lat, lon,
                                                       include_geometry=True)
        assert list(doc) == OVERLAY_KEYS
        assert doc["basemap_style"] == "none"
        assert set(doc["counts"].values()) == {0}
        assert doc["line_overlays"] == [] and doc["polygon_fills"] == []
        bare = corvane.build_projected_basemap_overlays({"projection": projection, **style}, lat, lon,
                                                        include_geometry=False)
        assert list(bare) == OVERLAY_KEYS[:13]


def test_overlays_on_the_tip_frame():
    lat, lon, projection = tip()
    spec = {"projection": projection, "basemap_style": "filled"}
    doc = corvane.build_projected_basemap_overlays(spec, lat, lon, include_geometry=True)
    counts = doc["counts"]
    assert counts["line_overlays"] > 0 and counts["polygon_fills"] > 0
    assert counts["line_overlays"] == len(doc["line_overlays"])
    assert counts["line_points"] == sum(len(line["points"]) for line in doc["line_overlays"])
    assert counts["polygon_fills"] == len(doc["polygon_fills"])
    assert counts["polygon_rings"] == sum(len(f["rings"]) for f in doc["polygon_fills"])
    assert counts["polygon_points"] == sum(len(r) for f in doc["polygon_fills"] for r in f["rings"])
    x0, x1, y0, y1 = doc["data_extent"]
    dx, dy = (x1 - x0) * 0.1, (y1 - y0) * 0.1
    points = np.array([p for line in doc["line_overlays"] for p in line["points"]], dtype=float)
    assert np.isfinite(points).all()
    assert (points[:, 0] >= x0 - dx).all() and (points[:, 0] <= x1 + dx).all()
    assert (points[:, 1] >= y0 - dy).all() and (points[:, 1] <= y1 + dy).all()
    assert {line["role"] for line in doc["line_overlays"]} <= {"coast", "lake", "international", "state",
                                                                "county", "generic"}
    assert list(doc["line_overlays"][0]) == ["points", "color", "width", "role"]
    assert list(doc["polygon_fills"][0]) == ["rings", "color", "role"]
    bare = corvane.build_projected_basemap_overlays(spec, lat, lon, include_geometry=False)
    assert bare["counts"] == counts and "line_overlays" not in bare


RENDER = {"output_path": "o.png", "product_key": "T2", "field_units": "K",
          "scale": {"kind": "palette", "palette": "temperature", "levels": [250, 260]}, "projection": LATLON}


@pytest.mark.parametrize("arrays, message", [
    ({"lat": np.zeros((4, 3)), "lon": np.zeros((3, 4)), "field": np.zeros((0, 1))},
     "lon shape mismatch: expected (4, 3), got (3, 4)"),
    ({"lat": np.zeros((4, 4)), "lon": np.zeros((4, 4)), "field": np.zeros((5, 5))},
     "field shape mismatch: expected (4, 4), got (5, 5)"),
    ({"lat": np.zeros((4, 4)), "lon": np.zeros((4, 4)), "field": np.zeros((0, 4))},
     "field must be a non-empty 2-D array"),
    # The optional arrays are only tested for emptiness here, in order, before any shape comparison.
    ({"lat": np.zeros((3, 3)), "lon": np.zeros((3, 3)), "field": np.zeros((3, 3)), "contour_field": np.zeros((9, 9)),
      "wind_v": np.zeros((3, 0))}, "wind_v must be a non-empty 2-D array"),
    ({"lat": np.zeros((3, 3)), "lon": np.zeros((3, 3)), "field": np.zeros((3, 3)), "overlay_field": np.zeros((0, 3)),
      "wind_v": np.zeros((3, 0))}, "overlay_field must be a non-empty 2-D array"),
])
def test_render_arrays_are_taken_in_order(arrays, message):
    with pytest.raises(ValueError) as error:
        corvane.render_projected_map(RENDER, **arrays)
    assert str(error.value) == message
