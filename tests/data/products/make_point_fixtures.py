#!/usr/bin/env python3
"""Writes point_oracle.json: for four points, the nearest cell of the GFS 2.5 degree grid in
tests/data/io/gfs_2p50_f000_subset.grib2 by numpy's argmin of the scaled squared distance
(dlon * max(|cos lat|, 0.2))^2 + dlat^2 over ecCodes' coordinates, with the 2 m temperature,
dewpoint and humidity, 10 m wind and MSLET at that cell (grid_get_data values).

Cells are numbered in the extracted order: rows by decreasing latitude, columns by increasing
longitude folded into (-180, 180].

Also writes gfs_hour_f000.grib2 .. gfs_hour_f003.grib2: the 2 m temperature and 10 m wind
messages of the same file (forecast time set to the hour) followed by a total precipitation
message made from the 2 m temperature message with grib_set (discipline 0, category 1, number 8,
surface, simple packing) holding the constant accumulation 0.5, 1.0, 3.5 and 3.0 kg/m^2; there is
no gust message. gfs_hour_f004.grib2 holds the same 2 m temperature and wind messages (hour 4)
followed by the 0-12 h NAM precipitation message of tests/data/io/nam_awp211_f012_sfc.grib2, a
field on another grid (Lambert, 80 km).

usage: make_point_fixtures.py   (needs numpy and the ecCodes command-line tools)
"""
import json
import os
import subprocess

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
GRIB = os.path.join(HERE, "..", "io", "gfs_2p50_f000_subset.grib2")
POINTS = [(35.2, -97.4), (-33.9, 151.2), (10.0, 179.9), (89.0, 45.0)]
FIELDS = {"2t": 5, "2d": 6, "2r": 7, "10u": 8, "10v": 9, "mslet": 4}  # grib_get_data count


def data(count):
    out = subprocess.run(["grib_get_data", "-F", "%.9g", "-w", f"count={count}", GRIB], check=True,
                         capture_output=True, text=True).stdout.splitlines()[1:]
    return np.array([[float(x) for x in line.split()] for line in out if len(line.split()) == 3])


def extracted_order(arr):
    lat, lon = arr[:, 0], np.where(arr[:, 1] > 180, arr[:, 1] - 360, arr[:, 1])
    order = np.lexsort((lon, -lat))  # rows north to south, then west to east
    return lat[order], lon[order], arr[order, 2]


def hour_files():
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        for hour, apcp in enumerate((0.5, 1.0, 3.5, 3.0)):
            base = os.path.join(tmp, "base.grib2")
            subprocess.run(["grib_copy", "-w", "count=5/8/9", GRIB, base], check=True)
            timed = os.path.join(tmp, "timed.grib2")
            subprocess.run(["grib_set", "-s", f"forecastTime={hour}", base, timed], check=True)
            t2 = os.path.join(tmp, "t2.grib2")
            subprocess.run(["grib_copy", "-w", "count=1", timed, t2], check=True)
            precip = os.path.join(tmp, "apcp.grib2")
            subprocess.run(["grib_set", "-r", "-s",
                            "packingType=grid_simple,parameterCategory=1,parameterNumber=8,"
                            "typeOfFirstFixedSurface=1,scaledValueOfFirstFixedSurface=0",
                            "-d", str(apcp), t2, precip], check=True)
            with open(os.path.join(HERE, f"gfs_hour_f{hour:03}.grib2"), "wb") as out:
                out.write(open(timed, "rb").read() + open(precip, "rb").read())
        base = os.path.join(tmp, "base.grib2")
        timed = os.path.join(tmp, "timed4.grib2")
        subprocess.run(["grib_set", "-s", "forecastTime=4", base, timed], check=True)
        nam_tp = os.path.join(tmp, "nam_tp.grib2")
        subprocess.run(["grib_copy", "-w", "count=6", os.path.join(HERE, "..", "io", "nam_awp211_f012_sfc.grib2"),
                        nam_tp], check=True)
        with open(os.path.join(HERE, "gfs_hour_f004.grib2"), "wb") as out:
            out.write(open(timed, "rb").read() + open(nam_tp, "rb").read())


def main():
    hour_files()
    fields = {name: extracted_order(data(count)) for name, count in FIELDS.items()}
    lat, lon, _ = fields["2t"]
    cases = []
    for plat, plon in POINTS:
        scale = max(abs(np.cos(plat * 0.017453292519943295)), 0.2)
        dlon = lon - plon
        dlon = np.where(dlon <= -180, dlon + 360, dlon)
        dlon = np.where(dlon > 180, dlon - 360, dlon)
        d = (dlon * scale) ** 2 + (lat - plat) ** 2
        k = int(np.argmin(d))
        cases.append({
            "lat": plat, "lon": plon, "index": k, "i": k % 144, "j": k // 144,
            "cell_lat": float(lat[k]), "cell_lon": float(lon[k]), "distance_score": float(d[k]),
            "values": {name: float(f[2][k]) for name, f in fields.items()},
        })
    with open(os.path.join(HERE, "point_oracle.json"), "w") as f:
        json.dump({"grib": "io/gfs_2p50_f000_subset.grib2", "nx": 144, "ny": 73, "cases": cases}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
