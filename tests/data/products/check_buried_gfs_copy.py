#!/usr/bin/env python3
"""The file-level form of the below-ground check of test_derived_below_ground.cpp.

    python check_buried_gfs_copy.py write OUT_DIR      (a Python with the ecCodes bindings)
    python check_buried_gfs_copy.py compare OUT_DIR    (the checkout's .venv, corvane installed)

`write` reads demo/data/gfs.t00z.pgrb2.2p50.f000 and writes two copies packed as IEEE floats (so that
both decode to the same values wherever nothing was changed): base.grib2, the values as ecCodes
decodes them, and buried.grib2, in which only the values at isobaric levels whose pressure exceeds the
surface pressure are changed (temperature + 15 K, relative humidity 100 %, u + 40 m/s, v - 40 m/s,
geopotential height + 5000 m). `compare` serves each copy on the loopback server as the GFS
2017-03-22 00Z run, renders the light and heavy derived maps over CONUS, the Rockies, the Himalaya and
the Andes, and prints how many maps differ between the two (none should).
"""
import hashlib
import json
import os
import shutil
import sys
from pathlib import Path
from urllib.parse import urlsplit

REPO = Path(__file__).resolve().parents[3]
GFS = REPO / "demo" / "data" / "gfs.t00z.pgrb2.2p50.f000"
CHANGES = {"t": ("add", 15.0), "r": ("set", 100.0), "u": ("add", 40.0), "v": ("add", -40.0), "gh": ("add", 5000.0)}
LIGHT = ("sbcape sbcin sblcl mlcape mlcin mucape mucin dcape lifted_index lapse_rate_700_500 lapse_rate_0_3km "
         "bulk_shear_0_1km bulk_shear_0_6km srh_0_1km srh_0_3km ehi_0_1km ehi_0_3km stp_fixed "
         "scp_mu_0_3km_0_6km_proxy temperature_advection_700mb temperature_advection_850mb").split()
HEAVY = ("sbecape mlecape muecape sb_ecape_derived_cape_ratio sbncape sbecin mlecin ecape_scp ecape_ehi_0_1km "
         "ecape_ehi_0_3km ecape_stp").split()
DOMAINS = [dict(domains=["conus", "rockies_high_plains"]), dict(bounds=[65, 105, 18, 45], domain="himalaya"),
           dict(bounds=[-82, -55, -35, -5], domain="andes")]


def write(out):
    import eccodes

    def messages(f):
        while (h := eccodes.codes_grib_new_from_file(f)) is not None:
            yield h

    with open(GFS, "rb") as f:
        psfc = next(eccodes.codes_get_values(h) for h in messages(f)
                    if eccodes.codes_get(h, "shortName") == "sp" and eccodes.codes_get(h, "typeOfLevel") == "surface")
    changed = 0
    with open(GFS, "rb") as f, open(out / "base.grib2", "wb") as base, open(out / "buried.grib2", "wb") as buried:
        for h in messages(f):
            values = eccodes.codes_get_values(h)
            edited = values.copy()
            rule = CHANGES.get(eccodes.codes_get(h, "shortName"))
            if rule and eccodes.codes_get(h, "typeOfLevel") == "isobaricInhPa":
                under = eccodes.codes_get(h, "level") * 100.0 > psfc
                edited[under] = edited[under] + rule[1] if rule[0] == "add" else rule[1]
                changed += int(under.sum())
            for target, vals in ((base, values), (buried, edited)):
                copy = eccodes.codes_clone(h)
                eccodes.codes_set(copy, "packingType", "grid_ieee")
                eccodes.codes_set_values(copy, vals)
                eccodes.codes_write(copy, target)
                eccodes.codes_release(copy)
            eccodes.codes_release(h)
    print(f"{changed} values under the ground changed")


def render(tag, grib, out):
    import corvane
    sys.path.insert(0, str(REPO / "tests" / "python"))
    from loopback_server import serving

    url = next(u["grib_url"] for u in json.loads(corvane.resolve_urls_json("gfs", "20170322", 0, 0, "pgrb2.0p25"))
               if u["source"] == "Nomads")
    www = out / f"www_{tag}"
    target = www / urlsplit(url).netloc / urlsplit(url).path.lstrip("/")
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(grib, target)
    with serving(www) as base:
        os.environ["CORVANE_URL_REWRITE"] = f"https://={base}/,http://={base}/"
        os.environ["CORVANE_NOMADS_RATE_STATE"] = str(out / f"nomads_{tag}.state")
        os.environ["CORVANE_NOMADS_MIN_INTERVAL_MS"] = "1"
        for domain in DOMAINS:
            doc = {"model": "gfs", "date": "20170322", "cycle": 0, "forecast_hour": 0, "source": "nomads",
                   "products": LIGHT + HEAVY, "width": 800, "height": 620, "out": str(out / tag),
                   "cache_dir": str(out / f"cache_{tag}"), **domain}
            corvane.render_maps_json(json.dumps(doc))
    return {str(p.relative_to(out / tag)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted((out / tag).rglob("*.png"))}


def compare(out):
    base = render("base", out / "base.grib2", out)
    buried = render("buried", out / "buried.grib2", out)
    differ = sorted(k for k in base if base[k] != buried.get(k))
    print(f"{len(base)} maps, {len(differ)} differ")
    for name in differ:
        print("differs:", name)
    return 1 if differ or not base else 0


if __name__ == "__main__":
    step, folder = sys.argv[1], Path(sys.argv[2])
    folder.mkdir(parents=True, exist_ok=True)
    sys.exit(write(folder) if step == "write" else compare(folder))
