#!/usr/bin/env python3
"""Cuts the native-diagnostic fixtures out of the shared test files and writes their ecCodes oracle.

    make_derived_native_fixtures.py SHARED_GRIB2_NOAA_DIR

Needs the ecCodes command-line tools (grib_copy, grib_get_data) and numpy. Writes, next to this
script:
- derived_native_gfs.grib2: GFS 2.5 deg messages 271-273, 321, 322 and 334 (LI 0/7/192, surface
  CAPE and CIN, CAPE and CIN at 18000 Pa, CAPE at 25500 Pa);
- derived_native_eta.grib2: NAM messages 20, 44 and 175 (surface CAPE, CAPE at 18000 Pa, CAPE at
  9000 Pa; Lambert grid scanned south to north);
- derived_native_levels.grib2: level matching cases made from the GFS cut with grib_set: the
  18000 Pa CAPE relabelled 9000.25 Pa, the 25500 Pa CAPE relabelled 9000.2 Pa, and the surface CAPE
  relabelled level type 17 at 12345 (their values are those of the gfs_cape255 and gfs_cape oracles);
- derived_native_<name>.f32.gz: the oracle of one message, (lat, lon, value) float32 triples in the
  order the extraction must return them: rows northernmost first, longitudes folded into
  [-180, 180] and each row sorted by longitude (missing values NaN).
"""
import gzip
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def cut(src, counts, dst):
    with tempfile.TemporaryDirectory() as tmp:
        parts = []
        for c in counts:
            part = os.path.join(tmp, f"{c}.grib2")
            subprocess.run(["grib_copy", "-w", f"count={c}", src, part], check=True)
            parts.append(part)
        with open(dst, "wb") as out:
            for part in parts:
                with open(part, "rb") as f:
                    out.write(f.read())


def oracle(path, index, nx, ny, name):
    # grib_get_data lists the points in file order; -m sets the text of missing points.
    text = subprocess.run(["grib_get_data", "-m", "nan", "-w", f"count={index}", path],
                          check=True, capture_output=True, text=True).stdout
    rows = [line.split() for line in text.splitlines()[1:] if line.strip()]
    data = np.array([[float(v) for v in r[:3]] for r in rows], dtype=np.float64)
    assert data.shape == (nx * ny, 3), data.shape
    lat = data[:, 0].reshape(ny, nx)
    lon = data[:, 1].reshape(ny, nx)
    val = data[:, 2].reshape(ny, nx)
    lon = np.where(lon > 180.0, lon - 360.0, lon)
    if lat[0].mean() < lat[-1].mean():  # rows run south to north
        lat, lon, val = lat[::-1], lon[::-1], val[::-1]
    order = np.argsort(lon, axis=1, kind="stable")
    lat = np.take_along_axis(lat, order, axis=1)
    lon = np.take_along_axis(lon, order, axis=1)
    val = np.take_along_axis(val, order, axis=1)
    triples = np.stack([lat, lon, val], axis=-1).astype("<f4")
    with open(os.path.join(HERE, f"derived_native_{name}.f32.gz"), "wb") as raw:
        with gzip.GzipFile(fileobj=raw, mode="wb", mtime=0) as f:
            f.write(triples.tobytes())


def main():
    src = sys.argv[1]
    gfs = os.path.join(HERE, "derived_native_gfs.grib2")
    eta = os.path.join(HERE, "derived_native_eta.grib2")
    cut(os.path.join(src, "gfs.t00z.pgrb2.2p50.f000"), [271, 272, 273, 321, 322, 334], gfs)
    cut(os.path.join(src, "eta.grb"), [20, 44, 175], eta)
    with tempfile.TemporaryDirectory() as tmp:
        relabelled = []
        for count, keys in [(4, "scaleFactorOfFirstFixedSurface=2,scaledValueOfFirstFixedSurface=900025"),
                            (6, "scaleFactorOfFirstFixedSurface=1,scaledValueOfFirstFixedSurface=90002"),
                            (2, "typeOfFirstFixedSurface=17,scaleFactorOfFirstFixedSurface=0,"
                                "scaledValueOfFirstFixedSurface=12345")]:
            part = os.path.join(tmp, f"{count}.grib2")
            out = os.path.join(tmp, f"{count}.set.grib2")
            subprocess.run(["grib_copy", "-w", f"count={count}", gfs, part], check=True)
            subprocess.run(["grib_set", "-s", keys, part, out], check=True)
            relabelled.append(out)
        with open(os.path.join(HERE, "derived_native_levels.grib2"), "wb") as dst:
            for part in relabelled:
                with open(part, "rb") as f:
                    dst.write(f.read())
    # Message numbers within the cut files (1-based).
    oracle(gfs, 1, 144, 73, "gfs_li")
    oracle(gfs, 2, 144, 73, "gfs_cape")
    oracle(gfs, 3, 144, 73, "gfs_cin")
    oracle(gfs, 6, 144, 73, "gfs_cape255")
    oracle(eta, 3, 93, 65, "eta_cape90")


if __name__ == "__main__":
    main()
