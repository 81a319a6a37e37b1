#!/usr/bin/env python3
"""Regenerates the field-extraction fixtures of tests/data/io from the original NOAA files.

usage: make_extract_fixtures.py SHARED_TESTDATA_DIR

Writes
- gfs_2p50_f000_subset.grib2: ten whole messages of the GFS 2.5 degree analysis
  gfs.t00z.pgrb2.2p50.f000 (gust, 500 hPa height and temperature, MSLET, 2 m temperature,
  dewpoint and humidity, 10 m u and v, PRMSL), cut byte for byte with grib_copy;
- nbm_like_wind_10m.grib2: the NAM 2 m temperature, and its 10 m u and v messages relabelled as
  10 m wind speed (0, 2, 1) and direction (0, 2, 0) holding constant 10 m/s and 270 degrees, the
  way NBM publishes winds (grib_set, simple packing);
- extract_oracle.json: for every case, points sampled from ecCodes' grib_get_data output with their
  position in the extracted (north-up, west-to-east) grid, worked out here from the coordinates
  alone: rows by decreasing latitude and columns by increasing longitude for the regular global
  grid, and the file's rows reversed for the +j Lambert grids. Coordinates of projected grids come
  from a copy set to shapeOfTheEarth=6, the sphere the decoder uses.

Cases on files that are too large to commit name the shared file; their tests run only where the
shared test data is present.
"""
import json
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def keys(path, index):
    out = run("grib_get", "-w", f"count={index + 1}", "-p",
              "Ni,Nj,scanningMode,gridDefinitionTemplateNumber", path)
    ni, nj, scan, tmpl = out.split()
    return int(ni), int(nj), int(scan), int(tmpl)


def points(path, index, sphere):
    src = path
    tmp = None
    if sphere:
        fd, tmp = tempfile.mkstemp(suffix=".grib2")
        os.close(fd)
        one = tmp + ".one"
        run("grib_copy", "-w", f"count={index + 1}", path, one)
        run("grib_set", "-s", "shapeOfTheEarth=6", one, tmp)
        os.unlink(one)
        src, index = tmp, 0
    text = run("grib_get_data", "-F", "%.9g", "-w", f"count={index + 1}", src)
    if tmp:
        os.unlink(tmp)
    rows = []
    for line in text.splitlines()[1:]:
        parts = line.split()
        if len(parts) != 3:
            continue
        rows.append((float(parts[0]), float(parts[1]), float(parts[2])))
    return rows


def fold(lon):
    return lon - 360.0 if lon > 180.0 else lon


def case(name, path, shared, index, selector, samples=48):
    ni, nj, scan, tmpl = keys(path, index)
    pts = points(path, index, sphere=tmpl != 0)
    assert len(pts) == ni * nj, (name, len(pts), ni, nj)
    if tmpl == 0:
        lats = sorted({p[0] for p in pts}, reverse=True)
        lons = sorted({fold(p[1]) for p in pts})
        position = [(lats.index(p[0]), lons.index(fold(p[1]))) for p in pts]
    else:
        assert scan == 64, (name, scan)
        position = [(nj - 1 - k // ni, k % ni) for k in range(len(pts))]
    rng = random.Random(name)
    picks = {0, ni - 1, len(pts) - ni, len(pts) - 1}
    while len(picks) < samples:
        picks.add(rng.randrange(len(pts)))
    out = []
    for k in sorted(picks):
        lat, lon, value = pts[k]
        row, col = position[k]
        out.append({"row": row, "col": col, "lat": lat, "lon": fold(lon), "value": value})
    values = [p[2] for p in pts]
    return {
        "name": name, "file": os.path.basename(path) if not shared else path.split("testdata/")[-1],
        "shared": shared, "message": index, "selector": selector, "nx": ni, "ny": nj,
        "min": min(values), "max": max(values), "points": out,
    }


def main():
    shared = sys.argv[1]
    noaa = os.path.join(shared, "grib2-noaa")
    subset = os.path.join(HERE, "gfs_2p50_f000_subset.grib2")
    wanted = "/".join(str(c) for c in (4, 141, 142, 245, 260, 262, 263, 265, 266, 351))
    run("grib_copy", "-w", f"count={wanted}", os.path.join(noaa, "gfs.t00z.pgrb2.2p50.f000"), subset)
    nam = os.path.join(HERE, "nam_awp211_f012_sfc.grib2")
    with tempfile.TemporaryDirectory() as tmp:
        parts = []
        for count, number, value in ((2, None, None), (4, 1, 10), (5, 0, 270)):
            one = os.path.join(tmp, f"{count}.grib2")
            run("grib_copy", "-w", f"count={count}", nam, one)
            if number is not None:
                out = os.path.join(tmp, f"{count}s.grib2")
                run("grib_set", "-r", "-s", f"packingType=grid_simple,parameterNumber={number}", "-d", str(value),
                    one, out)
                one = out
            parts.append(open(one, "rb").read())
        with open(os.path.join(HERE, "nbm_like_wind_10m.grib2"), "wb") as f:
            f.write(b"".join(parts))
    cases = [
        case("gfs_2t", subset, False, 4, "temperature_2m_agl"),
        case("gfs_gh500", subset, False, 1, "geopotential_height_500hpa"),
        case("gfs_10u", subset, False, 7, "u_wind_10m_agl"),
        case("gfs_10v", subset, False, 8, "v_wind_10m_agl"),
        case("nam_2t", nam, False, 1, "temperature_2m_agl"),
        case("nam_10u", nam, False, 3, "u_wind_10m_agl"),
        case("hrrr_10u", os.path.join(noaa, "hrrr.t06z.wrfsfcf01-UGRD.grib2"), True, 0, "u_wind_10m_agl"),
        case("hrrr_2d", os.path.join(noaa, "dpt2m.grib2"), True, 0, "dewpoint_2m_agl"),
        case("hrrr_smoke", os.path.join(noaa, "hrrr.t00z.wrfprsf00-atmo-chem.grib2"), True, 0,
             "smoke_mass_density_8m_agl"),
    ]
    with open(os.path.join(HERE, "extract_oracle.json"), "w") as f:
        json.dump({"cases": cases}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
