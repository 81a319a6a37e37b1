#!/usr/bin/env python3
"""Writes the small AIFS archive fixtures of the archive reader's tests into one folder.

These files are our reading of the archive layout (NetCDF-4 files on a regular lat/lon grid,
[y, x] or [member, y, x] variables, aggregate statistic variables named <var>_<stat>), written by
netCDF4-python and h5py. They are not copies of a real AIFS archive, which we do not have.

Grid: 19 latitudes from 90 down to -90 and 36 longitudes 0 ... 350, so every read must reorder
columns to -170 ... 180. Beside the files, expected.json holds reference values computed here with
numpy from the arrays written (member slices and ensemble statistics in the reader's output column
order, surface humidity and pressure-level conversions), so the C++ tests compare against an
independent computation rather than restating the reader.

Usage: make_aifs_archive.py OUT_DIR
"""
import json
import os
import pathlib
import sys

import h5py
import netCDF4
import numpy as np

NY, NX = 19, 36
LAT = np.linspace(90.0, -90.0, NY)
LON = np.arange(NX, dtype=np.float64) * 10.0
LEVELS = [1000, 925, 850, 700, 600, 500, 400, 300, 250, 200, 150, 100, 50]
G_INV = 0.10197162129779283

# Output column order: ascending longitude wrapped into (-180, 180], stable.
WRAPPED = np.where(LON > 180.0, LON - 360.0, LON)
ORDER = np.argsort(WRAPPED, kind="stable")


def out_order(field):
    """A [NY, NX] field in file column order -> the reader's flat output order."""
    return np.asarray(field, dtype=np.float64).reshape(NY, NX)[:, ORDER].ravel()


def listed(values):
    return [None if not np.isfinite(v) and np.isnan(v) else float(v) for v in np.asarray(values).ravel()]


def nc_grid(ds, member=None):
    ds.createDimension("lat", NY)
    ds.createDimension("lon", NX)
    ds.createVariable("lat", "f8", ("lat",))[:] = LAT
    ds.createVariable("lon", "f8", ("lon",))[:] = LON
    if member is not None:
        ds.createDimension("member", member)
        ds.createVariable("member", "i4", ("member",))[:] = np.arange(member)


def nc_var(ds, name, values, dtype="f4", dims=("lat", "lon"), **kw):
    var = ds.createVariable(name, dtype, dims, **kw)
    var[:] = values
    return var


def rng_field(rng, base, spread):
    return (base + spread * rng.standard_normal((NY, NX))).astype(np.float32)


def surface_fields(rng):
    t2m = rng_field(rng, 285.0, 8.0)
    d2m = (t2m - np.abs(rng_field(rng, 4.0, 2.0))).astype(np.float32)
    sp = rng_field(rng, 98000.0, 1500.0)
    # One point at the humidity reference: dewpoint 293.15 K at 100000 Pa.
    d2m[3, 4] = 293.15
    sp[3, 4] = 100000.0
    # One point whose vapour pressure exceeds 0.99 * p (a saturated low-pressure point).
    d2m[5, 6] = 330.0
    sp[5, 6] = 10000.0
    t2m[5, 6] = 330.0
    return {
        "t2m": t2m,
        "d2m": d2m,
        "sp": sp,
        "u10m": rng_field(rng, 2.0, 5.0),
        "v10m": rng_field(rng, -1.0, 5.0),
        "msl": rng_field(rng, 101325.0, 900.0),
        "tcc": np.clip(rng_field(rng, 0.5, 0.3), 0, 1),
        "lcc": np.clip(rng_field(rng, 0.3, 0.3), 0, 1),
        "mcc": np.clip(rng_field(rng, 0.2, 0.3), 0, 1),
        "hcc": np.clip(rng_field(rng, 0.4, 0.3), 0, 1),
        "tcw": np.abs(rng_field(rng, 25.0, 10.0)),
    }


def pressure_fields(rng, levels):
    out = {}
    for lev in levels:
        out[f"t{lev}"] = rng_field(rng, 288.0 - (1000 - lev) * 0.07, 3.0)
        out[f"q{lev}"] = np.abs(rng_field(rng, 0.008 * lev / 1000.0, 0.002))
        out[f"u{lev}"] = rng_field(rng, 5.0 + (1000 - lev) * 0.03, 4.0)
        out[f"v{lev}"] = rng_field(rng, 0.0, 4.0)
        out[f"z{lev}"] = rng_field(rng, 9.80665 * (110.0 + 8.0 * (1000 - lev)), 50.0)
        out[f"w{lev}"] = rng_field(rng, 0.0, 0.2)
    return out


def q_from_dewpoint(sp, d2m):
    p = sp.astype(np.float64)
    td = d2m.astype(np.float64) - 273.15
    e = 611.2 * np.exp(17.67 * td / (td + 243.5))
    e = np.where((e > 0.99 * p) | np.isnan(e), 0.99 * p, e)
    q = 0.622 * e / (p - 0.378 * e)
    return np.where(q < 0, 0.0, np.where(q > 0.1, 0.1, q))


def sat_vp(tc):
    return 611.2 * np.exp(17.67 * tc / (tc + 243.5))


def rh_from_dewpoint(t, td):
    d = sat_vp(t - 273.15)
    d = np.where(d > 1, d, 1.0)
    rh = 100.0 * sat_vp(td - 273.15) / d
    return np.where(rh > 100, 100.0, rh)


def dewpoint_from_q(q, level):
    q = np.where(q < 0, 0.0, np.where(q > 0.1, 0.1, q))
    e = (level * 100.0) * q / (0.378 * q + 0.622) / 100.0
    e = np.where(e > 0.001, e, 0.001)
    x = np.log(e / 6.112)
    return 243.5 * x / (17.67 - x) + 273.15


def percentile_position(q, m):
    pos = q * (m - 1)
    rounded = np.floor(pos + 0.5)  # halves away from zero for non-negative positions
    return int(min(rounded, m - 1))


def total_order_key(v):
    """Sort key of IEEE total order for float64 values (NaNs by sign at the ends, -0 before +0)."""
    bits = np.float64(v).view(np.int64)
    return int(bits) if bits >= 0 else -(int(bits) & 0x7FFFFFFFFFFFFFFF) - 1


def member_stats(values):
    """Ensemble statistics per grid point by the reader's rules: mean and population std in member
    order (NaN propagates), NaN-skipping min/max (NaN for an all-NaN column), total-order percentiles."""
    m = values.shape[0]
    cols = values.reshape(m, -1).astype(np.float64)
    out = {k: np.empty(cols.shape[1]) for k in ("mean", "std", "min", "max", "p10", "p50", "p90")}
    for j in range(cols.shape[1]):
        col = cols[:, j]
        total = 0.0
        for v in col:
            total += v
        mean = total / m
        sq = 0.0
        for v in col:
            sq += (v - mean) ** 2
        out["mean"][j] = mean
        out["std"][j] = np.sqrt(sq / m)
        finite = col[~np.isnan(col)]
        out["min"][j] = finite.min() if finite.size else np.nan
        out["max"][j] = finite.max() if finite.size else np.nan
        ordered = sorted(col.tolist(), key=total_order_key)
        for name, q in (("p10", 0.1), ("p50", 0.5), ("p90", 0.9)):
            out[name][j] = ordered[percentile_position(q, m)]
    return {k: out_order(v.reshape(NY, NX)) for k, v in out.items()}


def write_deterministic(path, surface, pressure, fmt="NETCDF4", extra=None, chunked=True):
    with netCDF4.Dataset(path, "w", format=fmt) as ds:
        nc_grid(ds)
        kw = {"zlib": True, "shuffle": True, "chunksizes": (10, 18)} if (chunked and fmt == "NETCDF4") else {}
        for name, values in {**surface, **pressure, **(extra or {})}.items():
            nc_var(ds, name, values, **kw)


def write_h5(path, datasets, attrs=None, libver="earliest"):
    with h5py.File(path, "w", libver=libver) as f:
        f.create_dataset("lat", data=LAT)
        f.create_dataset("lon", data=LON)
        for name, values in datasets.items():
            f.create_dataset(name, data=values)
        for k, v in (attrs or {}).items():
            f.attrs[k] = v


def main(out_dir):
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(20240101)
    expected = {"lon_order": [int(i) for i in ORDER], "lon_out": [float(WRAPPED[i]) for i in ORDER]}

    # A deterministic file with every surface variable and t, q, u, v, z at 1000 ... 500 hPa, w at all
    # of them but 700; 400 hPa has t, q, u, v but no z, and 300 hPa only t.
    surface = surface_fields(rng)
    full_levels = [1000, 925, 850, 700, 600, 500]
    pressure = pressure_fields(rng, full_levels + [400])
    del pressure["w700"]
    del pressure["z400"]
    del pressure["w400"]
    pressure["t300"] = rng_field(rng, 230.0, 3.0)
    tp06 = np.abs(rng_field(rng, 2.0, 2.0))
    tp = np.abs(rng_field(rng, 0.002, 0.001))
    tp[0, 0] = 0.0123
    # One isobaric moisture point at zero.
    pressure["q850"][2, 2] = 0.0
    write_deterministic(out / "full.nc", surface, pressure, extra={"tp06": tp06, "tp": tp})
    for fmt, name in (("NETCDF3_CLASSIC", "full_cdf1.nc"), ("NETCDF3_64BIT_OFFSET", "full_cdf2.nc"),
                      ("NETCDF3_64BIT_DATA", "full_cdf5.nc")):
        write_deterministic(out / name, surface, pressure, fmt=fmt, extra={"tp06": tp06, "tp": tp})
    kept = [lev for lev in LEVELS if all(f"{c}{lev}" in pressure for c in "tquvz")]
    expected["full"] = {
        "q2m": listed(out_order(q_from_dewpoint(surface["sp"], surface["d2m"]))),
        "t2m": listed(out_order(surface["t2m"])),
        "rh2m": listed(out_order(rh_from_dewpoint(surface["t2m"].astype(np.float64),
                                                   surface["d2m"].astype(np.float64)))),
        "tcc_pct": listed(out_order(surface["tcc"].astype(np.float64) * 100.0)),
        "tp06": listed(out_order(tp06)),
        "levels": kept,
        "t_c": listed(np.concatenate([out_order(pressure[f"t{lev}"].astype(np.float64) - 273.15) for lev in kept])),
        "z_gpm": listed(np.concatenate([out_order(pressure[f"z{lev}"].astype(np.float64) * G_INV) for lev in kept])),
        "td850": listed(out_order(dewpoint_from_q(pressure["q850"].astype(np.float64), 850))),
        "rh850": listed(out_order(rh_from_dewpoint(pressure["t850"].astype(np.float64),
                                                   dewpoint_from_q(pressure["q850"].astype(np.float64), 850)))),
    }

    # tp only (no tp06), and a plain surface set without pressure levels.
    write_deterministic(out / "tp_only.nc", {"t2m": surface["t2m"], "tp": tp}, {}, chunked=False)
    # Every level has w: vertical velocity is complete.
    pressure_w = pressure_fields(rng, [1000, 850])
    write_deterministic(out / "with_w.nc", surface, pressure_w, chunked=False)
    # No complete level; and a surface set lacking v10m.
    write_deterministic(out / "no_levels.nc", surface, {"t850": pressure["t850"], "q850": pressure["q850"]},
                        chunked=False)
    write_deterministic(out / "no_v10m.nc", {k: v for k, v in surface.items() if k != "v10m"}, {}, chunked=False)

    # Ensembles. Five members with NaNs (one all-NaN column), and a stored mean that differs from
    # the members' mean.
    ens5 = np.stack([rng_field(rng, 280.0 + k, 5.0) for k in range(5)])
    ens5[1, 0, 0] = np.nan
    ens5[:, 0, 1] = np.nan
    ens5[:, 1, 1] = [1.0, 2.0, 3.0, 4.0, np.nan]
    ens5[:, 1, 2] = [4.0, 3.0, 2.0, 1.0, 5.0]
    stored_mean = np.full((NY, NX), 999.0, dtype=np.float32)
    with netCDF4.Dataset(out / "ens5.nc", "w", format="NETCDF4") as ds:
        nc_grid(ds, member=5)
        nc_var(ds, "t2m", ens5, dims=("member", "lat", "lon"), zlib=True, chunksizes=(1, NY, NX))
        nc_var(ds, "t2m_mean", stored_mean)
        nc_var(ds, "u10m", ens5 - 270.0, dims=("member", "lat", "lon"))
    expected["ens5"] = {k: listed(v) for k, v in member_stats(ens5).items()}
    expected["ens5"]["stored_mean"] = listed(out_order(stored_mean))
    expected["ens5"]["member3"] = listed(out_order(ens5[3]))

    ens3 = np.stack([rng_field(rng, 270.0 + 10 * k, 1.0) for k in range(3)])
    with netCDF4.Dataset(out / "ens3.nc", "w", format="NETCDF4") as ds:
        nc_grid(ds, member=3)
        nc_var(ds, "t2m", ens3, dims=("member", "lat", "lon"))
    with netCDF4.Dataset(out / "ens3_cdf2.nc", "w", format="NETCDF3_64BIT_OFFSET") as ds:
        nc_grid(ds, member=3)
        nc_var(ds, "t2m", ens3, dims=("member", "lat", "lon"))
    expected["ens3"] = {f"member{k}": listed(out_order(ens3[k])) for k in range(3)}

    # Fifty members whose values at every point are the member numbers shuffled: percentiles pick
    # positions 5, 25 and 44 of the sorted column.
    ens50 = np.empty((50, NY, NX), dtype=np.float32)
    for j in range(NY):
        for i in range(NX):
            ens50[:, j, i] = rng.permutation(50)
    with netCDF4.Dataset(out / "ens50.nc", "w", format="NETCDF4") as ds:
        nc_grid(ds, member=50)
        nc_var(ds, "t2m", ens50, dims=("member", "lat", "lon"), zlib=True, chunksizes=(50, 10, 18))

    # Counts stated other ways: a `member` dataset only (h5py), ensemble_size attributes, nothing.
    write_h5(out / "member_dataset.h5", {"member": np.arange(7, dtype=np.int32), "t2m": surface["t2m"]})
    for name, value in (("size_50_5", 50.5), ("size_0_4", 0.4), ("size_0", 0.0), ("size_neg", -3.0),
                        ("size_nan", np.nan), ("size_inf", np.inf), ("size_big", 1e300)):
        with netCDF4.Dataset(out / f"{name}.nc", "w", format="NETCDF4") as ds:
            nc_grid(ds)
            nc_var(ds, "t2m", surface["t2m"])
            ds.setncattr("ensemble_size", np.float64(value))
    write_deterministic(out / "plain.nc", {"t2m": surface["t2m"]}, {}, chunked=False)
    with netCDF4.Dataset(out / "classic_members.nc", "w", format="NETCDF3_CLASSIC") as ds:
        nc_grid(ds, member=4)
        nc_var(ds, "t2m", np.stack([surface["t2m"]] * 4), dims=("member", "lat", "lon"))

    # Shapes the reader must refuse, and element types it must refuse on the HDF5 route.
    write_h5(out / "empty_members.h5", {"t2m": np.zeros((0, NY, NX), dtype=np.float32)})
    # A member dimension whose whole stack could never be held: nothing is stored, every read is fill.
    with h5py.File(out / "huge_members.h5", "w") as f:
        f.create_dataset("lat", data=LAT)
        f.create_dataset("lon", data=LON)
        f.create_dataset("t2m", shape=(2**40, NY, NX), dtype="f4", chunks=(1, NY, NX), fillvalue=250.0)
    with netCDF4.Dataset(out / "wide.nc", "w", format="NETCDF4") as ds:
        nc_grid(ds)
        ds.createDimension("lon37", NX + 1)
        nc_var(ds, "t2m", np.zeros((NY, NX + 1), dtype=np.float32), dims=("lat", "lon37"))
    with netCDF4.Dataset(out / "wide_members.nc", "w", format="NETCDF4") as ds:
        nc_grid(ds, member=2)
        ds.createDimension("lon37", NX + 1)
        nc_var(ds, "t2m", np.zeros((2, NY, NX + 1), dtype=np.float32), dims=("member", "lat", "lon37"))
    with netCDF4.Dataset(out / "int16.nc", "w", format="NETCDF4") as ds:
        nc_grid(ds)
        var = ds.createVariable("t2m", "i2", ("lat", "lon"))
        var.set_auto_maskandscale(False)
        var.scale_factor = 0.01
        var.add_offset = 280.0
        var[:] = (np.arange(NY * NX).reshape(NY, NX) % 1000).astype(np.int16)
        nc_var(ds, "t2m_mean", surface["t2m"])
        for name in ("sp", "msl", "u10m", "v10m"):
            nc_var(ds, name, surface[name])
    # Only a stored statistic, no member variable.
    with netCDF4.Dataset(out / "mean_only.nc", "w", format="NETCDF4") as ds:
        nc_grid(ds)
        nc_var(ds, "t2m_mean", surface["t2m"])
    expected["int16_raw"] = listed(out_order((np.arange(NY * NX).reshape(NY, NX) % 1000).astype(np.float64)))

    # Plain HDF5 value reads: f64 bit patterns, f32 NaN, a selection of a [5, 3, 4] dataset, a scalar.
    f64 = np.array([0.1, -0.0, 1e-310, np.pi, -1e300], dtype=np.float64)
    block = np.arange(60, dtype=np.float32).reshape(5, 3, 4)
    with h5py.File(out / "values.h5", "w") as f:
        f.create_dataset("f64", data=f64)
        f.create_dataset("f32nan", data=np.array([1.5, np.nan, -2.0], dtype=np.float32))
        f.create_dataset("block", data=block)
        f.create_dataset("scalar", data=np.float32(7.25))
        f.create_dataset("i16", data=np.array([1, 2], dtype=np.int16)).attrs["scale_factor"] = 0.5
    expected["values"] = {"f64_bits": [int(b) for b in f64.view(np.uint64)], "block2": listed(block[2])}

    # Damaged files.
    full_bytes = (out / "full.nc").read_bytes()
    (out / "truncated.nc").write_bytes(full_bytes[: len(full_bytes) // 2])
    (out / "garbage.nc").write_bytes(b"\x89HDF\r\n\x1a\n" + bytes(range(256)) * 4)
    (out / "empty.nc").write_bytes(b"")

    (out / "expected.json").write_text(json.dumps(expected, allow_nan=False))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
