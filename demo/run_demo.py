"""The main job offline: render_maps_json on two real model files served from this machine.

The files of demo/data are laid out under the NOMADS URLs of their runs and served by the loopback
test server; CORVANE_URL_REWRITE sends every download there. Usage: run_demo.py OUTPUT_FOLDER
"""

import json
import os
import shutil
import subprocess
import sys
import urllib.request
from pathlib import Path
from urllib.parse import urlsplit

REPO = Path(__file__).resolve().parents[1]
DATA = REPO / "demo" / "data"
SERVER = REPO / "tests" / "support" / "http_server.py"

RUNS = [
    {
        "title": "GFS analysis 2017-03-22 00Z (real 2.5-degree file standing in for the 0.25-degree product)",
        "file": "gfs.t00z.pgrb2.2p50.f000",
        "product": "pgrb2.0p25",
        "request": {
            "model": "gfs", "date": "20170322", "cycle": 0, "forecast_hour": 0, "source": "nomads",
            "domains": ["conus", "southern_plains", "aus"],
            # total_qpf cannot be made from an analysis (no accumulated precipitation): it is reported
            # as blocked and the other maps complete.
            "products": ["2m_temperature_10m_winds", "mslp_10m_winds", "500mb_height_winds",
                         "850mb_temperature_height_winds", "500mb_absolute_vorticity_height_winds",
                         "precipitable_water", "total_qpf"],
            "width": 1200, "height": 900,
        },
        "report": "report.json",
    },
    {
        "title": "HRRR 2023-09-14 11Z forecast hour 12, composite reflectivity",
        "file": "hrrr.t11z.wrfsfcf12.refc-retop-vil.grib2",
        "product": "sfc",
        "request": {
            "model": "hrrr", "date": "20230914", "cycle": 11, "forecast_hour": 12, "source": "nomads",
            "domains": ["conus", "southeast"],
            "direct_recipes": ["composite_reflectivity"],
            "width": 1200, "height": 900,
        },
        "report": "report_hrrr.json",
    },
]


def main():
    out = Path(sys.argv[1]).resolve()
    www = out / "www"
    shutil.rmtree(www, ignore_errors=True)
    os.environ["CORVANE_CACHE_DIR"] = str(out / "cache")
    os.environ["CORVANE_NOMADS_RATE_STATE"] = str(out / "nomads.state")
    os.environ["CORVANE_NOMADS_MIN_INTERVAL_MS"] = "1"
    import corvane

    server = subprocess.Popen([sys.executable, "-u", str(SERVER), "--root", str(www), "--lifetime", "900",
                               "--watch-stdin"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        base = f"http://127.0.0.1:{int(server.stdout.readline())}"
        os.environ["CORVANE_URL_REWRITE"] = f"https://={base}/,http://={base}/"
        print("\nrender_maps_json on two small real model files (demo/data) served from this machine at "
              f"{base}: a local stand-in for the model hosts, not a live download")
        for run in RUNS:
            req = run["request"]
            urls = json.loads(corvane.resolve_urls_json(req["model"], req["date"], req["cycle"],
                                                        req["forecast_hour"], run["product"]))
            url = next(u["grib_url"] for u in urls if u["source"] == "Nomads")
            target = www / urlsplit(url).netloc / urlsplit(url).path.lstrip("/")
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(DATA / run["file"], target)

            req = dict(req, out=str(out / "maps"))
            print(f"\n{run['title']}")
            print(f"  served locally as {url}")
            text = corvane.render_maps_json(json.dumps(req))
            (out / run["report"]).write_text(text)
            report = json.loads(text)
            for domain in report["domains"]:
                summary = domain["summary"]
                blocked = (domain.get("direct") or {}).get("blockers", [])
                count = summary["output_count"]
                print(f"  {domain['domain']['slug']}: {count} map{'' if count == 1 else 's'}"
                      + (f", {len(blocked)} blocked ({'; '.join(b['recipe_slug'] + ': ' + b['reason'] for b in blocked)})"
                         if blocked else ""))
                for path in summary["output_paths"]:
                    print(f"    {path}")
            print(f"  report: {out / run['report']}  (total {report['total_ms']} ms)")
        log = urllib.request.urlopen(base + "/__log").read().decode().splitlines()
        gets = [json.loads(line)["path"] for line in log if json.loads(line)["method"] == "GET"]
        if gets:
            print(f"\nloopback server answered {len(gets)} download request(s); the files are now in the demo "
                  f"cache ({out / 'cache'}), so a second run downloads nothing")
        else:
            print(f"\nno download requests: every file came from the demo cache ({out / 'cache'})")
    finally:
        server.stdin.close()
        server.wait(timeout=10)


if __name__ == "__main__":
    main()
