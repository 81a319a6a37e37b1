#!/usr/bin/env python3
"""Regenerates the sounding column fixtures with tools/gribcolumn and checks every value it took from
the GRIB2 files against ecCodes' nearest-point answer (grib_ls -l).

    tests/data/sounding/make_columns.py BUILD_DIR TESTDATA_DIR
"""
import json
import math
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
COLUMNS = [
    ("grib2-noaa/gfs.t00z.pgrb2.2p50.f000", 32.5, -97.5, "gfs_2p50_32.5N_97.5W.json"),
    ("grib2-noaa/gfs.t00z.pgrb2.2p50.f000", 45.0, -100.0, "gfs_2p50_45N_100W.json"),
    ("grib2-noaa/gfs.t00z.pgrb2.2p50.f000", 35.0, -97.5, "gfs_2p50_35N_97.5W.json"),
    ("grib2-noaa/gfs.t00z.pgrb2.2p50.f000", 40.0, -105.0, "gfs_2p50_40N_105W.json"),
    ("grib2-noaa/eta.grb", 27.01, -94.18, "nam_eta_27.01N_94.18W.json"),
]


def eccodes_nearest(path, lat, lon):
    out = subprocess.run(["grib_ls", "-l", f"{lat},{lon},1", "-p", "shortName,typeOfLevel,level", path],
                         check=True, capture_output=True, text=True).stdout
    values = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[1] in ("surface", "heightAboveGround", "isobaricInhPa"):
            values.setdefault((parts[0], parts[1], float(parts[2])), float(parts[3]))
    return values


def main():
    build, data = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    tool = build / "tools/gribcolumn/gribcolumn"
    for rel, lat, lon, name in COLUMNS:
        text = subprocess.run([str(tool), str(data / rel), str(lat), str(lon)], check=True, capture_output=True,
                              text=True).stdout
        doc = json.loads(text)
        ref = eccodes_nearest(str(data / rel), lat, lon)
        checks = [(doc["height_m_msl"][0], ref[("orog", "surface", 0.0)]),
                  (doc["pressure_hpa"][0] * 100.0, ref[("sp", "surface", 0.0)]),
                  (doc["temperature_c"][0] + 273.15, ref[("2t", "heightAboveGround", 2.0)])]
        for k, p in enumerate(doc["pressure_hpa"][1:], start=1):
            checks.append((doc["temperature_c"][k] + 273.15, ref[("t", "isobaricInhPa", p)]))
            checks.append((doc["height_m_msl"][k], ref[("gh", "isobaricInhPa", p)]))
            checks.append((doc["u_ms"][k], ref[("u", "isobaricInhPa", p)]))
            checks.append((doc["v_ms"][k], ref[("v", "isobaricInhPa", p)]))
        for ours, theirs in checks:
            # grib_ls prints about six significant digits.
            assert math.isclose(ours, theirs, rel_tol=2e-5, abs_tol=2e-3), (name, ours, theirs)
        (HERE / name).write_text(text)
        print(f"{name}: {len(doc['pressure_hpa'])} levels, {len(checks)} values agree with ecCodes")


if __name__ == "__main__":
    main()
