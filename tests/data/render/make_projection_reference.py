#!/usr/bin/env python3
"""Writes projection_reference.json: forward projections computed by PROJ (pyproj) on a sphere of
radius 6,370,000 m, the oracle for the renderer's own projection formulas.

Run with a Python that has pyproj:  python make_projection_reference.py
"""
import json
import pathlib

from pyproj import Transformer

R = 6370000.0
SETS = [
    # kind, renderer parameters, PROJ string
    ("lcc", {"sp1": 33.0, "sp2": 45.0, "lon0": -97.0, "lat0": 39.0},
     "+proj=lcc +lat_1=33 +lat_2=45 +lat_0=39 +lon_0=-97"),
    ("lcc", {"sp1": 38.5, "sp2": 38.5, "lon0": -97.5, "lat0": 38.5},
     "+proj=lcc +lat_1=38.5 +lat_2=38.5 +lat_0=38.5 +lon_0=-97.5"),
    ("lcc", {"sp1": -30.0, "sp2": -10.0, "lon0": 135.0, "lat0": -20.0},
     "+proj=lcc +lat_1=-30 +lat_2=-10 +lat_0=-20 +lon_0=135"),
    ("lcc", {"sp1": 60.0, "sp2": 30.0, "lon0": 10.0, "lat0": 50.0},
     "+proj=lcc +lat_1=60 +lat_2=30 +lat_0=50 +lon_0=10"),
    ("aea", {"sp1": 29.5, "sp2": 45.5, "lon0": -96.0, "lat0": 23.0},
     "+proj=aea +lat_1=29.5 +lat_2=45.5 +lat_0=23 +lon_0=-96"),
    ("aea", {"sp1": -18.0, "sp2": -36.0, "lon0": 132.0, "lat0": 0.0},
     "+proj=aea +lat_1=-18 +lat_2=-36 +lat_0=0 +lon_0=132"),
    # A true latitude within 1 degree of the equator is moved to 10 degrees by the renderer's guard.
    ("merc", {"lat_ts": 0.0, "lon0": 0.0}, "+proj=merc +lat_ts=10 +lon_0=0"),
    ("merc", {"lat_ts": -35.0, "lon0": 100.0}, "+proj=merc +lat_ts=-35 +lon_0=100"),
    ("merc", {"lat_ts": 20.0, "lon0": -50.0}, "+proj=merc +lat_ts=20 +lon_0=-50"),
    ("stere", {"south": False, "lat_ts": 60.0, "lon0": -105.0},
     "+proj=stere +lat_0=90 +lat_ts=60 +lon_0=-105"),
    ("stere", {"south": True, "lat_ts": 60.0, "lon0": 0.0},
     "+proj=stere +lat_0=-90 +lat_ts=-60 +lon_0=0"),
    ("eqc", {"lon0": 0.0}, "+proj=eqc +lon_0=0"),
    ("eqc", {"lon0": -170.0}, "+proj=eqc +lon_0=-170"),
]


def main():
    out = []
    for kind, params, proj in SETS:
        t = Transformer.from_crs("+proj=longlat +R=6370000 +no_defs",
                                 proj + " +R=6370000 +units=m +no_defs", always_xy=True)
        points = []
        lats = [-80, -60, -45, -30, -15, -5, 0, 5, 15, 30, 45, 60, 80]
        if kind == "stere":
            lats = [l for l in lats if (l >= 0) != params["south"] or l == 0]
        for lat in lats:
            for dlon in [-170, -135, -90, -45, -10, 0, 10, 45, 90, 135, 170]:
                lon = params["lon0"] + dlon + 0.25
                x, y = t.transform(lon, lat)
                points.append([lat, lon, x, y])
        out.append({"kind": kind, "params": params, "points": points})
    path = pathlib.Path(__file__).with_name("projection_reference.json")
    path.write_text(json.dumps(out, separators=(",", ":")) + "\n")


if __name__ == "__main__":
    main()
