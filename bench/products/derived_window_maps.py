"""Renders the derived maps of a GFS file served on a loopback port for a set of domain requests and
prints one JSON object: request name -> {png file name: md5}. Run it with two builds of the module
and compare the outputs to check that two ways of ordering the derived work draw the same maps.

    python derived_window_maps.py GFS_GRIB2 WORK_DIR [--quick]
"""

import argparse
import hashlib
import json
import os
import shutil
import sys
from pathlib import Path
from urllib.parse import urlsplit

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "python"))
import corvane  # noqa: E402
from loopback_server import serving  # noqa: E402

LIGHT = ["sbcape", "mlcape", "mucape", "lifted_index", "srh_0_1km", "srh_0_3km", "bulk_shear_0_6km",
         "stp_fixed", "scp_mu_0_3km_0_6km_proxy", "lapse_rate_700_500", "vpd_2m",
         "temperature_advection_700mb", "temperature_advection_850mb"]
HEAVY = ["sbecape"]

# name -> (request fields, products)
CASES = {
    "conus": ({"domains": ["conus"]}, LIGHT),
    "conus_heavy": ({"domains": ["conus"]}, HEAVY),
    "southern_plains": ({"domains": ["southern_plains"]}, LIGHT + HEAVY),
    "several": ({"domains": ["conus", "southern_plains", "northeast", "california"]}, LIGHT + HEAVY),
    "demo_domains": ({"domains": ["conus", "southern_plains", "aus"]}, LIGHT + HEAVY),
    "pacific_pair": ({"domains": ["fji", "nzl"]}, LIGHT + HEAVY),
    "seam_pair": ({"domains": ["esp", "gbr", "fra"]}, LIGHT + HEAVY),
    "south_america": ({"bounds": [-85.0, -30.0, -57.0, 13.0], "domain": "south_america"}, LIGHT + HEAVY),
    "dateline": ({"bounds": [150.0, 230.0, 10.0, 60.0], "domain": "north_pacific"}, LIGHT + HEAVY),
    "seam": ({"bounds": [-20.0, 40.0, 30.0, 65.0], "domain": "europe"}, LIGHT + HEAVY),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("grib")
    parser.add_argument("work")
    parser.add_argument("--cases", default=",".join(CASES))
    args = parser.parse_args()
    work = Path(args.work)
    shutil.rmtree(work, ignore_errors=True)
    www = work / "www"
    url = next(u["grib_url"] for u in json.loads(corvane.resolve_urls_json("gfs", "20170322", 0, 0, "pgrb2.0p25"))
               if u["source"] == "Nomads")
    target = www / urlsplit(url).netloc / urlsplit(url).path.lstrip("/")
    target.parent.mkdir(parents=True)
    try:
        os.link(args.grib, target)
    except OSError:
        shutil.copyfile(args.grib, target)
    out = {}
    with serving(www) as base:
        os.environ["CORVANE_URL_REWRITE"] = f"https://={base}/,http://={base}/"
        os.environ["CORVANE_NOMADS_RATE_STATE"] = str(work / "nomads.state")
        os.environ["CORVANE_NOMADS_MIN_INTERVAL_MS"] = "1"
        for name in args.cases.split(","):
            fields, products = CASES[name]
            maps = work / name
            doc = {"model": "gfs", "date": "20170322", "cycle": 0, "forecast_hour": 0, "source": "nomads",
                   "products": products, "width": 900, "height": 700, "out": str(maps),
                   "cache_dir": str(work / ("cache_" + name)), **fields}
            try:
                corvane.render_maps_json(json.dumps(doc))
            except Exception as error:  # a request main refuses must be refused alike
                out[name] = {"error": str(error)}
                continue
            out[name] = {p.name: hashlib.md5(p.read_bytes()).hexdigest() for p in sorted(maps.rglob("*.png"))}
    print(json.dumps(out, indent=1, sort_keys=True))


if __name__ == "__main__":
    main()
