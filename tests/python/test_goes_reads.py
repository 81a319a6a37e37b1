"""Scaled GOES reads and ABI scenes through the developer tool goesprobe, against netCDF4-python
(raw read scaled in numpy, and its own masked-and-scaled read) and the fixed-grid navigation computed
independently in numpy. Real files are the samples in tests/data/collection/goes."""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import netCDF4
import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
GOESPROBE = Path(os.environ.get("CORVANE_GOESPROBE", ROOT / "build" / "release" / "tools" / "goesprobe" / "goesprobe"))
GOES = ROOT / "tests" / "data" / "collection" / "goes"
SMALL = ROOT / "tests/data/satellite/OR_ABI-L2-CMIPC-M6C13_G18_s20230010001000_e20230010003000_c20230010003050.nc"

pytestmark = pytest.mark.skipif(not GOESPROBE.exists(), reason=f"missing tool: goesprobe (not built at {GOESPROBE})")

ABI_FILES = sorted(GOES.glob("OR_ABI-L2-CMIP*.nc"))
GLM_FILES = sorted(GOES.glob("OR_GLM-L2-LCFA_*.nc"))


def probe(*args, ok=True):
    r = subprocess.run([str(GOESPROBE), *map(str, args)], capture_output=True, text=True, timeout=120)
    if ok:
        assert r.returncode == 0, r.stderr
    return r


def read(path, var, *window):
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "v.f32"
        meta = json.loads(probe("read", path, var, out, *window).stdout)
        return meta, np.fromfile(out, dtype="<f4").reshape(meta["shape"])


def unsigned_view(v, a):
    a = np.asarray(a)
    if getattr(v, "_Unsigned", "false").lower() == "true" and a.dtype.kind == "i":
        return a.view(a.dtype.str.replace("i", "u"))
    return a


def oracle(path, var):
    """f32(raw * scale + offset) in f64 from the raw read, NaN where filled or out of range."""
    with netCDF4.Dataset(path) as ds:
        v = ds[var]
        v.set_auto_maskandscale(False)
        raw = unsigned_view(v, v[:]).astype(np.float64)
        attrs = {a: v.getncattr(a) for a in v.ncattrs()}
        scale = float(np.asarray(attrs.get("scale_factor", 1.0)).ravel()[0])
        offset = float(np.asarray(attrs.get("add_offset", 0.0)).ravel()[0])
        out = (raw * scale + offset).astype(np.float32)
        bad = ~np.isfinite(raw)
        if "_FillValue" in attrs:
            bad |= np.abs(raw - float(unsigned_view(v, np.asarray(attrs["_FillValue"]).ravel())[0])) < 0.5
        if "valid_range" in attrs:
            lo, hi = unsigned_view(v, np.asarray(attrs["valid_range"]).ravel())[:2].astype(np.float64)
            bad |= (raw < lo) | (raw > hi)
        out[bad] = np.nan
        v.set_auto_maskandscale(True)
        masked = np.ma.filled(np.ma.asarray(v[:]).astype(np.float64), np.nan)
        return out, masked, attrs.get("units")


def ulp_close(got, want):
    want32 = want.astype(np.float32)
    ok = np.isnan(got) == np.isnan(want)
    fin = ~np.isnan(got) & ~np.isnan(want)
    return ok.all() and (np.abs(got[fin] - want32[fin]) <= np.spacing(np.abs(want32[fin]))).all()


@pytest.mark.parametrize("path", ABI_FILES, ids=lambda p: p.name[:30])
@pytest.mark.parametrize("var", ["CMI", "x", "y"])
def test_real_scaled_reads_match_netcdf4(path, var):
    meta, got = read(path, var)
    want, masked, units = oracle(path, var)
    assert tuple(meta["shape"]) == want.shape and meta["units"] == units
    np.testing.assert_array_equal(got, want)  # NaN cells compare equal
    assert ulp_close(got, masked)


def test_real_windows_equal_slices():
    path = ABI_FILES[0]
    _, whole = read(path, "CMI")
    rng = np.random.default_rng(44)
    for _ in range(5):
        y0, x0 = rng.integers(0, whole.shape[0] - 300, 2)
        ny, nx = rng.integers(1, 300, 2)  # chunks are 250 x 250
        meta, w = read(path, "CMI", y0, ny, x0, nx)
        assert meta["shape"] == [ny, nx]
        np.testing.assert_array_equal(w, whole[y0 : y0 + ny, x0 : x0 + nx])


def test_glm_unsigned_flash_area_matches_netcdf4():
    checked = 0
    for path in GLM_FILES:
        for var in ("flash_area", "flash_energy", "flash_time_offset_of_first_event"):
            _, got = read(path, var)
            want, masked, _ = oracle(path, var)
            np.testing.assert_array_equal(got, want)
            # netCDF4 scales these in f32, so near a cancelling offset it is off by more than an ulp.
            assert (np.isnan(got) == np.isnan(masked)).all()
            np.testing.assert_allclose(got, masked, rtol=1e-6, atol=1e-6 * 5, equal_nan=True)
            checked += got.size
    assert checked > 0


def pug_mesh(x, y, h_pp, r_eq, r_pol, lon0):
    """GOES-R PUG fixed-grid navigation in f64, x-sweep, rows from y and columns from x."""
    a, b = np.meshgrid(x.astype(np.float64), y.astype(np.float64))
    H = h_pp + r_eq
    qa = np.sin(a) ** 2 + np.cos(a) ** 2 * (np.cos(b) ** 2 + r_eq**2 / r_pol**2 * np.sin(b) ** 2)
    qb = -2 * H * np.cos(a) * np.cos(b)
    qc = H**2 - r_eq**2
    d = qb**2 - 4 * qa * qc
    with np.errstate(invalid="ignore"):
        rs = (-qb - np.sqrt(d)) / (2 * qa)
        sx, sy, sz = rs * np.cos(a) * np.cos(b), -rs * np.sin(a), rs * np.cos(a) * np.sin(b)
        lat = np.degrees(np.arctan(r_eq**2 / r_pol**2 * sz / np.hypot(H - sx, sy)))
        lon = np.degrees(np.radians(lon0) - np.arctan(sy / (H - sx)))
    lon = (lon + 180) % 360 - 180
    lat[d < 0] = np.nan
    lon[d < 0] = np.nan
    return lat, lon


def test_real_mesh_matches_pug_navigation():
    path = ABI_FILES[0]
    scene = json.loads(probe("scene", path).stdout)
    if path.name.startswith("OR_ABI-L2-CMIPM1-M3C01_G16_s20171931811268"):
        assert (scene["sector"], scene["channel"], scene["end"]) == ("Mesoscale1", 1, "2017-07-12T18:11:32.600000000Z")
    _, x = read(path, "x")
    _, y = read(path, "y")
    with tempfile.TemporaryDirectory() as tmp:
        probe("mesh", path, Path(tmp) / "lat", Path(tmp) / "lon")
        shape = (scene["height"], scene["width"])
        lat = np.fromfile(Path(tmp) / "lat", dtype="<f4").reshape(shape)
        lon = np.fromfile(Path(tmp) / "lon", dtype="<f4").reshape(shape)
    want_lat, want_lon = pug_mesh(x, y, scene["perspective_point_height"], scene["semi_major_axis"],
                                  scene["semi_minor_axis"], scene["longitude_of_projection_origin"])
    assert (np.isnan(lat) == np.isnan(want_lat)).all()
    np.testing.assert_allclose(lat, want_lat, atol=2e-5, equal_nan=True)
    np.testing.assert_allclose(lon, want_lon, atol=2e-5, equal_nan=True)
    b = scene["bounds"]
    assert b["west"] >= np.nanmin(want_lon) - 1e-4 and b["east"] <= np.nanmax(want_lon) + 1e-4
    assert b["south"] >= np.nanmin(want_lat) - 1e-4 and b["north"] <= np.nanmax(want_lat) + 1e-4


PYPROJ_SCRIPT = r"""
import sys, numpy as np, pyproj
d, h, a, b, lon0, sweep = sys.argv[1], *map(float, sys.argv[2:6]), sys.argv[6]
x, y = np.load(d + "/x.npy").astype(np.float64), np.load(d + "/y.npy").astype(np.float64)
p = pyproj.Proj(proj="geos", h=h, a=a, b=b, lon_0=lon0, sweep=sweep)
lon, lat = p(*np.meshgrid(x * h, y * h), inverse=True)
for v in (lat, lon):
    v[~np.isfinite(v) | (np.abs(v) > 1e29)] = np.nan
np.save(d + "/lat.npy", lat)
np.save(d + "/lon.npy", lon)
"""


def pyproj_python():
    """An interpreter with pyproj: this one, or CORVANE_PYPROJ_PYTHON (a bench-only environment)."""
    try:
        import pyproj  # noqa: F401

        return sys.executable
    except ImportError:
        return os.environ.get("CORVANE_PYPROJ_PYTHON")


@pytest.mark.skipif(not pyproj_python(), reason="missing library: pyproj (set CORVANE_PYPROJ_PYTHON)")
@pytest.mark.parametrize("path", ABI_FILES, ids=lambda p: p.name[:30])
def test_real_mesh_matches_pyproj_geos(path):
    scene = json.loads(probe("scene", path).stdout)
    _, x = read(path, "x")
    _, y = read(path, "y")
    shape = (scene["height"], scene["width"])
    with tempfile.TemporaryDirectory() as tmp:
        np.save(Path(tmp) / "x.npy", x)
        np.save(Path(tmp) / "y.npy", y)
        h = scene["perspective_point_height"]
        args = [h, scene["semi_major_axis"], scene["semi_minor_axis"], scene["longitude_of_projection_origin"],
                scene["sweep_angle_axis"]]
        subprocess.run([pyproj_python(), "-c", PYPROJ_SCRIPT, tmp, *map(str, args)], check=True, timeout=300)
        want_lat, want_lon = np.load(Path(tmp) / "lat.npy"), np.load(Path(tmp) / "lon.npy")
        probe("mesh", path, Path(tmp) / "lat", Path(tmp) / "lon")
        lat = np.fromfile(Path(tmp) / "lat", dtype="<f4").reshape(shape)
        lon = np.fromfile(Path(tmp) / "lon", dtype="<f4").reshape(shape)
    assert (np.isnan(lat) == np.isnan(want_lat)).all()
    np.testing.assert_allclose(lat, want_lat, atol=2e-5, equal_nan=True)
    np.testing.assert_allclose(lon, want_lon, atol=2e-5, equal_nan=True)


def test_small_fixture_scene_and_errors():
    scene = json.loads(probe("scene", SMALL).stdout)
    assert (scene["sector"], scene["satellite"], scene["channel"], scene["sweep_angle_axis"]) == ("Conus", "G18", 13, "y")
    assert (scene["width"], scene["height"]) == (5, 6)
    want, _, _ = oracle(SMALL, "CMI")
    np.testing.assert_array_equal(read(SMALL, "CMI")[1], want)
    r = probe("read", SMALL, "CMI", "/dev/null", 0, 0, 0, 5, ok=False)
    assert r.returncode == 1 and r.stderr.strip() == "empty NetCDF window requested for CMI: y_count=0 x_count=5"
    r = probe("read", SMALL, "cube", "/dev/null", 0, 1, 0, 1, ok=False)
    assert r.stderr.strip() == "window reads require a 2D variable; cube has shape [1, 6, 5]"


def test_damaged_real_files_give_errors():
    data = ABI_FILES[0].read_bytes()
    rng = np.random.default_rng(5)
    with tempfile.TemporaryDirectory() as tmp:
        target = Path(tmp) / ABI_FILES[0].name
        for cut in (64, 4096, len(data) // 2, len(data) - 100):
            target.write_bytes(data[:cut])
            r = probe("read", target, "CMI", Path(tmp) / "o", ok=False)
            assert r.returncode in (0, 1) and "Sanitizer" not in r.stderr
        for _ in range(8):
            b = bytearray(data)
            for i in rng.integers(0, len(b), 200):
                b[i] = rng.integers(0, 256)
            target.write_bytes(bytes(b))
            r = probe("scene", target, ok=False)
            assert r.returncode in (0, 1), r.stderr
