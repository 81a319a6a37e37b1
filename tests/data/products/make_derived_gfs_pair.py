#!/usr/bin/env python3
"""Cuts a GFS 2.5 deg surface and pressure pair out of the shared test file and writes the numpy
references of the derived-field checks.

    make_derived_gfs_pair.py SHARED_GRIB2_NOAA_DIR

Needs the ecCodes command-line tools (grib_copy, grib_get_data) and numpy. Writes, next to this
script:
- derived_gfs_2p50_sfc.grib2: surface pressure, orography, 2 m temperature and specific humidity,
  10 m wind, surface lifted index and CAPE;
- derived_gfs_2p50_prs.grib2: temperature, relative humidity, wind and height on the 31 isobaric
  levels;
- derived_gfs_2p50_reference.f32.gz: float32 records (lat, lon, shear_06km_kt, adv700_cph) at every
  7th point of the grid, computed here with numpy from the values ecCodes decodes:
  * height above ground = height - orography (negative values 0), each level from 1000 hPa upward
    at least 1 m above the one below unless that one lies under the ground; the 0-6 km shear is |V(6000 m) - V(10 m)| in knots over the
    column that starts with the 10 m wind at 10 m and keeps the levels above the ground (pressure
    below the surface pressure) whose height rises, V interpolated linearly in height (clamped at the
    top);
  * the 700 hPa advection -(u dT/dx_east + v dT/dy_north) * 3600 with centred differences over the
    sum of the haversine distances to each point's two neighbours along the row and along the
    column, NaN where
    700 hPa or a neighbour's 700 hPa lies under the ground (and on the outermost rows and columns).
"""
import gzip
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
NX, NY = 144, 73
KNOTS = 1.9438445


def copy(src, where, dst):
    subprocess.run(["grib_copy", "-w", where, src, dst], check=True)


def cat(parts, dst):
    with open(dst, "wb") as out:
        for part in parts:
            with open(part, "rb") as f:
                out.write(f.read())


def values(path, where):
    text = subprocess.run(["grib_get_data", "-m", "nan", "-w", where, path], check=True, capture_output=True,
                          text=True).stdout
    rows = [line.split() for line in text.splitlines()[1:] if line.strip()]
    data = np.array([[float(v) for v in r[:3]] for r in rows], dtype=np.float64)
    assert data.shape == (NX * NY, 3), (where, data.shape)
    return data[:, 0].reshape(NY, NX), data[:, 1].reshape(NY, NX), data[:, 2].reshape(NY, NX)


def haversine(lat1, lon1, lat2, lon2):
    r = 0.017453292519943295
    a = np.sin((lat2 - lat1) * r / 2) ** 2 + np.cos(lat1 * r) * np.cos(lat2 * r) * np.sin((lon2 - lon1) * r / 2) ** 2
    return 6371000.0 * 2 * np.arctan2(np.sqrt(a), np.sqrt(1 - a))


def main():
    src = os.path.join(sys.argv[1], "gfs.t00z.pgrb2.2p50.f000")
    sfc = os.path.join(HERE, "derived_gfs_2p50_sfc.grib2")
    prs = os.path.join(HERE, "derived_gfs_2p50_prs.grib2")
    with tempfile.TemporaryDirectory() as tmp:
        parts = []
        for count in [247, 248, 260, 261, 265, 266, 271, 272]:
            part = os.path.join(tmp, f"{count}.grib2")
            copy(src, f"count={count}", part)
            parts.append(part)
        cat(parts, sfc)
    copy(src, "typeOfLevel=isobaricInhPa,shortName=t/u/v/gh/r", prs)

    lat, lon, orog = values(sfc, "shortName=orog")
    levels = [1000, 975, 950, 925, 900, 850, 800, 750, 700, 650, 600, 550, 500, 450, 400, 350, 300, 250, 200,
              150, 100, 70, 50, 30, 20, 10, 7, 5, 3, 2, 1]
    gh = np.stack([values(prs, f"shortName=gh,level={p}")[2] for p in levels])
    u = np.stack([values(prs, f"shortName=u,level={p}")[2] for p in levels])
    v = np.stack([values(prs, f"shortName=v,level={p}")[2] for p in levels])
    psfc = values(sfc, "shortName=sp")[2]
    u10 = values(sfc, "shortName=10u")[2]
    v10 = values(sfc, "shortName=10v")[2]
    agl = gh - orog[None]
    agl = np.where(np.isnan(agl) | (agl < 0), 0.0, agl)
    under = np.array(levels)[:, None, None] * 100.0 >= psfc[None]
    for k in range(1, len(levels)):
        floor = under[k] | ~under[k - 1]
        agl[k] = np.where(floor, np.maximum(agl[k], agl[k - 1] + 1.0), agl[k])
    shear = np.empty((NY, NX))
    for j in range(NY):
        for i in range(NX):
            z, uc, vc = [10.0], [u10[j, i]], [v10[j, i]]
            for k, p in enumerate(levels):
                if p * 100.0 < psfc[j, i] and agl[k, j, i] > z[-1]:
                    z.append(agl[k, j, i])
                    uc.append(u[k, j, i])
                    vc.append(v[k, j, i])
            du = np.interp(6000.0, z, uc) - uc[0]
            dv = np.interp(6000.0, z, vc) - vc[0]
            shear[j, i] = np.hypot(du, dv) * KNOTS

    t700 = values(prs, "shortName=t,level=700")[2] - 273.15
    u700 = values(prs, "shortName=u,level=700")[2]
    v700 = values(prs, "shortName=v,level=700")[2]
    t700 = np.where(70000.0 < psfc, t700, np.nan)
    dtdx = np.full((NY, NX), np.nan)
    dtdy_north = np.full((NY, NX), np.nan)
    step_x = haversine(lat[:, :-1], lon[:, :-1], lat[:, 1:], lon[:, 1:])
    span_x = step_x[1:-1, :-1] + step_x[1:-1, 1:]
    dtdx[1:-1, 1:-1] = (t700[1:-1, 2:] - t700[1:-1, :-2]) / span_x
    step_y = haversine(lat[:-1], lon[:-1], lat[1:], lon[1:])
    span_y = step_y[:-1, 1:-1] + step_y[1:, 1:-1]
    north_first = lat[0, 0] > lat[-1, 0]
    step = (t700[:-2, 1:-1] - t700[2:, 1:-1]) if north_first else (t700[2:, 1:-1] - t700[:-2, 1:-1])
    dtdy_north[1:-1, 1:-1] = step / span_y
    adv = -(u700 * dtdx + v700 * dtdy_north) * 3600.0

    lon_out = np.where(lon > 180.0, lon - 360.0, lon)
    records = np.stack([lat, lon_out, shear, adv], axis=-1).reshape(-1, 4)[::7].astype("<f4")
    with open(os.path.join(HERE, "derived_gfs_2p50_reference.f32.gz"), "wb") as raw:
        with gzip.GzipFile(fileobj=raw, mode="wb", mtime=0) as f:
            f.write(records.tobytes())


if __name__ == "__main__":
    main()
