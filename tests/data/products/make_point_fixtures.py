#!/usr/bin/env python3
"""Writes point_oracle.json: for four points, the nearest cell of the GFS 2.5 degree grid in
tests/data/io/gfs_2p50_f000_subset.grib2 by numpy's argmin of the scaled squared distance
(dlon * max(|cos lat|, 0.2))^2 + dlat^2 over ecCodes' coordinates, with the 2 m temperature,
dewpoint and humidity, 10 m wind and MSLET at that cell (grid_get_data values).

Cells are numbered in the extracted order: rows by decreasing latitude, columns by increasing
longitude folded into (-180, 180].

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


def main():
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
