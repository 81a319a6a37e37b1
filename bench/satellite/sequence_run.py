"""Eight mesoscale scans and their looping GIF: one satellite batch (GeoColor of each scan drawn on its
map, then the GIF of the eight frames) against the Python loop a user would write for the same maps and
GIF (netCDF4 reads, numpy GeoColor, a cartopy map saved by matplotlib, Pillow's GIF; the anchor,
sequence_anchor.py). One core against one core (our pool of one worker and one Python process, both
pinned to the first core) and all cores against all cores (our pool on every core; a forked pool of
eight Python workers drawing and quantising the frames, the GIF saved by the parent), in one run: every
round runs each side once in a fresh process, the order alternating. The load average is printed
before every measurement and each side's peak resident memory after it; then medians, spread and the
ratios anchor / ours (goals: at least 3 on all cores).

The scans are built at bench time from the real GOES-16 mesoscale C01 and C03 files the repository
carries (with the derived C02 and synthetic C04-C16 stand-ins of tests/support/goes_fixtures): scan k
has every channel shifted east by 6 k km (cloud motion) and starts k + 2 minutes before now, so the
batch's discovery finds the eight on the loopback object store (tests/support/http_server.py). The
batch's download cache is filled by one untimed run first; the timed runs list the store and render.

--identity BASE_BUILD instead runs the batch of BASE_BUILD and of BUILD_DIR once each on the same
scans with every product (23, two scans) and with GeoColor over eight scans, and compares the MD5 of
every PNG and GIF they write.

Build first: cmake -S . -B build/bench -G Ninja -DCORVANE_BUILD_BENCH=ON && cmake --build build/bench
--target satellite_sequence_bench.
Usage: PYTHON bench/satellite/sequence_run.py [BUILD_DIR] [--rounds N] [--scans N] [--identity BASE_BUILD]
where PYTHON has numpy, netCDF4, matplotlib, cartopy and Pillow (a bench-only environment).
"""

import argparse
import datetime as dt
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import netCDF4
import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "support"))
from measure import load  # noqa: E402

ABI = ROOT / "tests" / "data" / "satellite" / "abi"
FIXTURES = ROOT / "tests" / "support" / "goes_fixtures"
C01 = "OR_ABI-L2-CMIPM1-M3C01_G16_s20171931811268_e20171931811326_c20171931811382.nc"
C03 = "OR_ABI-L2-CMIPM1-M3C03_G16_s20171931811268_e20171931811326_c20171931811389.nc"
START = dt.datetime(2017, 7, 12, 18, 11, 26, 800000)


def goes_stamp(moment):
    return f"{moment:%Y}{moment.timetuple().tm_yday:03}{moment:%H%M%S}{moment.microsecond // 100000}"


def parse_stamp(text):
    base = dt.datetime.strptime(text[:4] + text[4:7] + text[7:13], "%Y%j%H%M%S")
    return base + dt.timedelta(microseconds=int(text[13]) * 100000)


def make_store(top, scans):
    """The eight (or --scans) scans in an object-store tree; returns the root and each scan's files."""
    original = top / "original"
    original.mkdir()
    for name in (C01, C03):
        shutil.copy(ABI / name, original / name)
    for script in ("make_goes_c02_standin.py", "make_goes_synthetic_channels.py"):
        subprocess.run([sys.executable, str(FIXTURES / script), str(ABI / C01), str(original)], check=True,
                       stdout=subprocess.DEVNULL)
    now = dt.datetime.now(dt.timezone.utc).replace(tzinfo=None)
    newest = now.replace(second=0, microsecond=0) - dt.timedelta(minutes=2)
    root = top / "root"
    files = []
    for k in range(scans):
        start = newest - dt.timedelta(minutes=scans - 1 - k) + dt.timedelta(seconds=START.second,
                                                                               microseconds=START.microsecond)
        folder = root / "noaa-goes16" / "ABI-L2-CMIPM" / f"{start:%Y}" / f"{start.timetuple().tm_yday:03}" / f"{start:%H}"
        folder.mkdir(parents=True, exist_ok=True)
        scan = {}
        for src in sorted(original.glob("*.nc")):
            fields = src.name[:-3].split("_")
            stamps = [f for f in fields if len(f) == 15 and f[0] in "sec" and f[1:].isdigit()]
            shift = start - parse_stamp(stamps[0][1:])
            name = src.name
            for old in stamps:
                name = name.replace(old, old[0] + goes_stamp(parse_stamp(old[1:]) + shift))
            path = folder / name
            shutil.copy(src, path)
            with netCDF4.Dataset(path, "a") as d:
                v = d["CMI"]
                v.set_auto_maskandscale(False)
                step = 6 * k * v.shape[1] // 1000
                if step:
                    v[:] = np.roll(np.asarray(v[:]), step, axis=1)
            channel = int(name.split("-M3C")[1][:2]) if "-M3C" in name else int(name.split("-M6C")[1][:2])
            scan[channel] = str(path)
        files.append(scan)
    return root, files


def run_child(argv, env=None):
    """(stdout, peak resident kB) of a command run to its end. The peak is GNU time's: the kernel's peak of
    a child forked from this (large) Python process would start at this process's own size."""
    with tempfile.TemporaryFile() as out, tempfile.NamedTemporaryFile("r") as peak:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name, *argv], stdout=out, env=env, check=True)
        out.seek(0)
        return out.read().decode(), int(peak.read().split()[-1])


def md5s(folder, suffixes=(".png", ".gif")):
    """MD5 of every written image by its place in the run folder, scan folders numbered oldest first."""
    out = {}
    for path in sorted(p for p in Path(folder).rglob("*") if p.suffix in suffixes):
        rel = path.relative_to(folder)
        out["/".join(rel.parts[-2:]) if len(rel.parts) > 1 else rel.name] = hashlib.md5(path.read_bytes()).hexdigest()
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=str(ROOT / "build" / "bench"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--scans", type=int, default=8)
    parser.add_argument("--identity", metavar="BASE_BUILD")
    args = parser.parse_args()
    binary = Path(args.build).resolve() / "bench" / "satellite" / "satellite_sequence_bench"
    with tempfile.TemporaryDirectory() as tmp:
        top = Path(tmp)
        root, scans = make_store(top, args.scans)
        server = subprocess.Popen(
            [sys.executable, "-u", str(ROOT / "tests" / "support" / "http_server.py"), "--root", str(root),
             "--lifetime", "7200", "--watch-stdin"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            base = f"http://127.0.0.1:{int(server.stdout.readline())}"
            env = dict(os.environ, CORVANE_URL_REWRITE=f"https://noaa-goes16.s3.amazonaws.com/={base}/noaa-goes16/")
            if args.identity:
                identity(binary, Path(args.identity).resolve() / "bench" / "satellite" / "satellite_sequence_bench",
                         top, env, args.scans)
                return
            timed(binary, top, env, scans, args.rounds, args.scans)
        finally:
            server.stdin.close()
            server.wait(timeout=10)
            server.stdout.close()


def identity(binary, base_binary, top, env, scans):
    cache = top / "cache"
    cases = (("all products, 2 scans", "2", ()), (f"GeoColor, {scans} scans", str(scans), ("goes_geocolor",)))
    for label, count, products in cases:
        got = {}
        for side, exe in (("base", base_binary), ("ours", binary)):
            out = top / f"out_{side}_{count}"
            products_args = list(products) or default_products()
            run_child([str(exe), "0", str(out), str(cache), count, *products_args], env=env)
            run = next(out.rglob("corvane_satellite_report.json")).parent
            got[side] = md5s(run)
        same = got["base"] == got["ours"]
        print(f"identity, {label}: {len(got['ours'])} images, "
              f"{'all identical' if same else 'DIFFERENT'} (base {len(got['base'])} images)")
        for key in sorted(set(got["base"]) | set(got["ours"])):
            if got["base"].get(key) != got["ours"].get(key):
                print(f"  differs: {key} base {got['base'].get(key)} ours {got['ours'].get(key)}")
        gif = [k for k in got["ours"] if k.endswith(".gif")]
        for k in gif:
            print(f"  {k}: {got['ours'][k]}")
        if not same:
            sys.exit(1)


def default_products():
    products = ["goes_geocolor", "goes_airmass_rgb", "goes_sandwich_rgb", "goes_day_night_cloud_micro_combo_rgb",
                "goes_fire_temperature_rgb", "goes_dust_rgb"]
    return products + [f"goes_abi_band_{b:02}" for b in range(1, 17)]


def timed(binary, top, env, scans, rounds, count):
    cache, out = top / "cache", top / "out"
    run_child([str(binary), "0", str(out), str(cache), str(count)], env=env)  # fills the cache
    anchor = [sys.executable, str(Path(__file__).with_name("sequence_anchor.py")), "--out", str(top / "anchor"),
              "--basemap", str(ROOT / "assets" / "basemap" / "natural_earth_10m")]
    for scan in scans:
        anchor += ["--scan", ",".join(scan[c] for c in (1, 2, 3))]
    pin = ["taskset", "-c", "0"]
    quiet = dict(env, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    sides = {
        "1 core": {"ours": pin + [str(binary), "1", str(out), str(cache), str(count)],
                   "anchor": pin + anchor + ["--workers", "1"]},
        "all cores": {"ours": [str(binary), "0", str(out), str(cache), str(count)],
                      "anchor": anchor + ["--workers", str(os.cpu_count())]},
    }
    results = {mode: {"ours": [], "anchor": [], "ours_rss": [], "anchor_rss": [], "render": []} for mode in sides}
    for r in range(rounds):
        for mode, cmd in sides.items():
            order = ("ours", "anchor") if r % 2 == 0 else ("anchor", "ours")
            for side in order:
                before = load()
                text, rss = run_child(cmd[side], env=quiet)
                if side == "ours":
                    seconds, render_ms, _ = (float(v) for v in text.split())
                    results[mode]["render"].append(render_ms / 1000)
                    results[mode]["ours_rss"].append(rss)
                else:
                    doc = json.loads(text)
                    seconds = doc["seconds"]
                    results[mode]["anchor_rss"].append(doc["peak_rss_kb_sum"])
                results[mode][side].append(seconds)
                print(f"  round {r + 1} {mode} {side}: {seconds:.3f}s  peak RSS {results[mode][side + '_rss'][-1] / 1024:.0f} MB"
                      f"  load before {before}", flush=True)
    print(f"{count} mesoscale scans to GeoColor maps 1400x1100 and their looping GIF:")
    for mode, got in results.items():
        mo, ma = statistics.median(got["ours"]), statistics.median(got["anchor"])
        goal = "  (goal >= 3)" if mode == "all cores" else ""
        print(f"  {mode}: ours median {mo:.3f}s [{min(got['ours']):.3f}..{max(got['ours']):.3f}]"
              f" (render + GIF {statistics.median(got['render']):.3f}s), peak RSS {max(got['ours_rss']) / 1024:.0f} MB;"
              f" anchor median {ma:.3f}s [{min(got['anchor']):.3f}..{max(got['anchor']):.3f}],"
              f" peak RSS {max(got['anchor_rss']) / 1024:.0f} MB (sum over its processes);"
              f" ratio anchor / ours {ma / mo:.2f}{goal}")
    print(f"  load at the end {load()}")


if __name__ == "__main__":
    main()
