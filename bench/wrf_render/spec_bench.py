"""Spec reading and cross-section normalisation of the array rendering API, each beside its anchor in
the same run, one core (process affinity), the module installed in .venv:

  cross_section  10,000 requests through corvane.normalize_cross_section_request_json, against
                 json.loads + the same checks and haversine/bearing in pure Python + json.dumps(indent=2)
                 of the same document (goal: ours / anchor <= 0.5);
  render_spec    a render spec whose scale holds 100,000 levels, read by
                 corvane.render_projected_map_json (the call ends right after the spec is read: the
                 arrays do not fit together), against json.loads of the same text (goal: <= 1).

Prints the median, minimum and maximum of each side over the repeats and the ratio of the medians.

    spec_bench.py [--repeats N]
"""
import argparse
import json
import math
import os
import random
import statistics
import time

import numpy as np

import corvane

WHITE_SPACE = set("\t\n\v\f\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000") | {chr(c) for c in range(0x2000, 0x200B)}


def requests(n):
    rng = random.Random(20261215)
    out = []
    for i in range(n):
        req = {
            "path": {"start": {"lat": rng.uniform(-60, 60), "lon": rng.uniform(-180, 180), "label": "A"},
                     "end": {"lat": rng.uniform(-60, 60), "lon": rng.uniform(-180, 180), "label": "B"},
                     "sample_count": 100 + i % 200},
            "field": {"product_key": "temperature", "field_units": "K",
                      "scale": {"kind": "palette", "palette": "temperature", "levels": list(range(250, 311, 5))}},
            "contours": [{"product_key": "theta", "levels": [280.0, 290.0, 300.0, 310.0]}],
            "wind": {"u_product_key": "u", "v_product_key": "v"},
            "axis": {"coordinate": "pressure", "top": 200, "bottom": 1000},
            "render": {"title": f"Section {i}"},
        }
        out.append(json.dumps(req))
    return out


def blank(text):
    return all(c in WHITE_SPACE for c in text)


def anchor_normalize(text):
    """The same work in pure Python: read, test in order, fill, measure, write."""
    req = json.loads(text)
    path = req["path"]
    s, e = path["start"], path["end"]
    for name, p in (("path.start", s), ("path.end", e)):
        if not abs(p["lat"]) <= 90:
            raise ValueError(f"{name}.lat must be between -90 and 90 degrees")
        if not abs(p["lon"]) <= 180:
            raise ValueError(f"{name}.lon must be between -180 and 180 degrees")
    if abs(s["lat"] - e["lat"]) < 1e-9 and abs(s["lon"] - e["lon"]) < 1e-9:
        raise ValueError("path.start and path.end must describe two distinct points")
    if blank(req["field"]["product_key"]):
        raise ValueError("field.product_key must not be empty")
    for i, c in enumerate(req.get("contours", [])):
        if blank(c["product_key"]):
            raise ValueError(f"contours[{i}].product_key must not be empty")
        if not c["levels"]:
            raise ValueError(f"contours[{i}].levels must not be empty")
    wind = req.get("wind")
    if wind is not None and (blank(wind["u_product_key"]) or blank(wind["v_product_key"])):
        raise ValueError("wind product key must not be empty")
    n = path.get("sample_count") or 200
    if n < 2:
        raise ValueError("path.sample_count must be at least 2")
    path["sample_count"] = n
    axis = req.setdefault("axis", {})
    pressure = axis.get("coordinate", "pressure") == "pressure"
    axis.setdefault("coordinate", "pressure")
    axis["top"] = axis.get("top") if axis.get("top") is not None else (100.0 if pressure else 12000.0)
    axis["bottom"] = axis.get("bottom") if axis.get("bottom") is not None else (1000.0 if pressure else 0.0)
    axis["units"] = axis.get("units") or ("hPa" if pressure else "m")
    vs = axis.get("vertical_scale")
    if vs is not None and not vs > 0:
        raise ValueError("axis.vertical_scale must be greater than zero")
    axis["vertical_scale"] = 1.0 if vs is None else vs
    if pressure and not axis["top"] < axis["bottom"]:
        raise ValueError("pressure cross-sections require axis.top < axis.bottom")
    render = req.setdefault("render", {})
    render.setdefault("width", 1400)
    render.setdefault("height", 900)
    lat1, lon1, lat2, lon2 = map(math.radians, (s["lat"], s["lon"], e["lat"], e["lon"]))
    a = math.sin((lat2 - lat1) / 2) ** 2 + math.cos(lat1) * math.cos(lat2) * math.sin((lon2 - lon1) / 2) ** 2
    km = 6370.0 * 2 * math.atan2(math.sqrt(a), math.sqrt(1 - a))
    y = math.sin(lon2 - lon1) * math.cos(lat2)
    x = math.cos(lat1) * math.sin(lat2) - math.sin(lat1) * math.cos(lat2) * math.cos(lon2 - lon1)
    bearing = math.degrees(math.atan2(y, x)) % 360.0
    doc = {"kind": "cross_section_request", "schema_version": 1, "status": "validated_only", "request": req,
           "path_metrics": {"sample_count": n, "great_circle_km": km, "initial_bearing_deg": bearing}}
    return json.dumps(doc, indent=2)


def time_once(work):
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def side_by_side(name, ours, anchor, repeats, goal):
    ours()
    anchor()  # warm both
    ours_t, anchor_t = [], []
    for i in range(repeats):
        for side in ((ours, ours_t), (anchor, anchor_t))[:: 1 if i % 2 == 0 else -1]:
            side[1].append(time_once(side[0]))
    mo, ma = statistics.median(ours_t), statistics.median(anchor_t)
    print(f"{name}: ours median {mo * 1e3:.2f} ms (min {min(ours_t) * 1e3:.2f}, max {max(ours_t) * 1e3:.2f}); "
          f"anchor median {ma * 1e3:.2f} ms (min {min(anchor_t) * 1e3:.2f}, max {max(anchor_t) * 1e3:.2f}); "
          f"ratio {mo / ma:.3f} (goal <= {goal})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    print(f"load average before: {os.getloadavg()}")

    texts = requests(10_000)
    for text in texts[:50]:  # the anchor does the same work
        assert json.loads(corvane.normalize_cross_section_request_json(text))["path_metrics"]["sample_count"] == \
            json.loads(anchor_normalize(text))["path_metrics"]["sample_count"]
    side_by_side("cross_section (10,000 requests)",
                 lambda: [corvane.normalize_cross_section_request_json(t) for t in texts],
                 lambda: [anchor_normalize(t) for t in texts], args.repeats, 0.5)

    levels = np.round(np.linspace(-50.0, 50.0, 100_000), 6).tolist()
    spec = json.dumps({"output_path": "o.png", "product_key": "T2", "field_units": "K",
                       "scale": {"kind": "palette", "palette": "temperature", "levels": levels},
                       "projection": {"map_proj": 6}})
    lat, lon = np.zeros((2, 3)), np.zeros((3, 2))

    def ours():
        try:
            corvane.render_projected_map_json(spec, lat, lon, lat)
        except ValueError as error:  # the spec read; the arrays do not fit
            assert not str(error).startswith("Invalid"), error
        except RuntimeError:  # the spec read; the operation is not in this build
            pass

    side_by_side("render_spec (100,000 levels)", ours, lambda: json.loads(spec), args.repeats, 1)


if __name__ == "__main__":
    main()
