"""Digests of the decoded RGBA pixels of the sounding charts the tests and the demo draw, to show that a
change of how the chart is made leaves every pixel as it was (the file bytes may differ).

Run it once with each build's module and compare the two documents:

    PYTHONPATH=<old build>/src/python .venv/bin/python bench/sounding/chart_pixels.py > old.json
    PYTHONPATH=<new build>/src/python .venv/bin/python bench/sounding/chart_pixels.py > new.json
    .venv/bin/python bench/sounding/chart_pixels.py --compare old.json new.json

The cases: every column under tests/data/sounding, the 150-level column of chart_bench.py, and the
GFS 32.5N column with the metadata variants the chart draws differently (box radii, a box-mean method
without radii, one radius, blank station texts, a pole, the equator, a 0-360 longitude, no location, a
marker near the inset's right edge, no metadata at all, and the NAM box sample of the reviewed reference).
"""
import argparse
import copy
import hashlib
import json
import os
import pathlib
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE.parents[1] / "tests/data/sounding"


def cases():
    sys.path.insert(0, str(HERE))
    import chart_bench

    columns = {p.name: json.loads(p.read_text()) for p in sorted(DATA.glob("*.json"))}
    out = list(columns.items()) + [("150 levels", chart_bench.column_150())]
    base = columns["gfs_2p50_32.5N_97.5W.json"]
    variants = [
        ("box 0.1", {"box_radius_lat_deg": 0.1, "box_radius_lon_deg": 0.1}),
        ("Box_Mean no radii", {"sample_method": "Box_Mean"}),
        ("one radius", {"box_radius_lat_deg": 0.3}),
        ("station blanks", {"station_id": "  KOUN ", "valid_time": ""}),
        ("both blank", {"station_id": " ", "valid_time": " "}),
        ("lat 89.5", {"latitude_deg": 89.5, "longitude_deg": 0.0}),
        ("lat 0", {"latitude_deg": 0.0, "longitude_deg": -97.5}),
        ("lon 262.5", {"longitude_deg": 262.5}),
        ("no location", {"latitude_deg": None, "longitude_deg": None}),
        ("marker near right", {"latitude_deg": 32.5, "longitude_deg": -96.2}),
    ]
    for label, meta in variants:
        col = copy.deepcopy(base)
        for key, value in meta.items():
            if value is None:
                col["metadata"].pop(key, None)
            else:
                col["metadata"][key] = value
        out.append((label, col))
    col = copy.deepcopy(base)
    del col["metadata"]
    out.append(("no metadata", col))
    col = copy.deepcopy(columns["nam_eta_27.01N_94.18W.json"])
    col["metadata"].update({"sample_method": "box_mean", "box_radius_lat_deg": 0.25, "box_radius_lon_deg": 0.25})
    out.append(("nam box reference", col))
    return out


def digests():
    import corvane
    from PIL import Image

    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "chart.png")
        for label, col in cases():
            corvane.render_sounding_column(col, path)
            with Image.open(path) as image:
                rgba = image.convert("RGBA")
                out[label] = {"size": list(rgba.size), "rgba_sha256": hashlib.sha256(rgba.tobytes()).hexdigest()}
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--compare", nargs=2, metavar=("OLD", "NEW"), help="two documents written by this script")
    args = parser.parse_args()
    if not args.compare:
        json.dump(digests(), sys.stdout, indent=1)
        print()
        return 0
    old, new = (json.loads(pathlib.Path(p).read_text()) for p in args.compare)
    differing = [k for k in old if old[k] != new.get(k)] + [k for k in new if k not in old]
    print(f"{len(old)} charts before, {len(new)} after, {len(old) - len(differing)} with identical pixels")
    for k in differing:
        print(f"differs: {k}")
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
