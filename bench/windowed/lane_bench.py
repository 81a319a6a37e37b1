"""The windowed lane over 24 HRRR hours (make_hours.sh) for conus through render_maps_json, served
by the loopback test server under the NOMADS addresses of the run, against xarray + cfgrib + numpy
reducing the same hours to the same 12 fields (lane_anchor.py). One core (each side pinned to one
processor, one render thread) against one core, all cores against all cores (a forked pool of 8 for
the anchor), each setting in its own process, in one run; prints the load and each process's peak RSS.

Ours is timed on the first call (both caches cold: every hour fetched and decoded), with the fetch
cache warm and the per-hour decode cache cold (the first look at a run: every hour decoded and its
cache file written), again with both caches warm, and once more (the same request repeated in one
process). A digest is remembered while its file stays as it was, so the warm call already takes
those the decode call wrote or checked (the cache files it wrote, where the file system's times
tell a later write apart; the fetch images it hashed once they had settled). A call in a new
process with both caches warm (a second run from the command line) remembers none and hashes every
file once; it is timed too, inside that process (its import apart). The resident
memory after each call is printed, so growth across calls in one process shows, and the peak of the
first call in the process (fetch and decode cache cold) beside the peak of them all.

The same run measures the floor the cache files set on this machine, one core: SHA-256 over their
bytes (a warm call in a new process judges every byte of every file by its digest before using it) and writing the
same bytes as new files, flushed as the cache flushes them (a cold call writes every file afresh).
The ceilings printed beside the ratios are the anchor's time over those floors alone.

  lane_bench.py <hours folder> [rounds (3)]   (run with the worktree's .venv python)
"""
import hashlib
import json
import mmap
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "support"))
DATE, CYCLE, FH = "20240501", 6, 24
PRODUCTS = ["qpf_1h", "qpf_6h", "qpf_24h", "qpf_total", "uh_2to5km_1h_max", "uh_2to5km_3h_max",
            "uh_2to5km_run_max", "10m_wind_run_max", "10m_wind_0_24h_max", "2m_temp_0_24h_max",
            "2m_rh_0_24h_min", "2m_vpd_0_24h_range"]


def serve(hours_dir, root):
    import corvane
    from loopback import SERVER
    from urllib.parse import urlsplit

    www = Path(root) / "www"
    for hour in range(1, FH + 1):
        urls = json.loads(corvane.resolve_urls_json("hrrr", DATE, CYCLE, hour, "sfc"))
        parts = urlsplit(next(u["grib_url"] for u in urls if u["source"] == "Nomads"))
        target = www / parts.netloc / parts.path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        source = Path(hours_dir) / f"hrrr_f{hour:03d}.grib2"
        try:
            os.link(source, target)
        except OSError:
            shutil.copyfile(source, target)
    server = subprocess.Popen([sys.executable, "-u", str(SERVER), "--root", str(www), "--lifetime", "3600",
                               "--watch-stdin"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    return server, f"http://127.0.0.1:{int(server.stdout.readline())}"


def resident_mb():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) / 1024


def cache_floor(cache):
    """Seconds to hash the decoded cache files' bytes and to write them again as new flushed files."""
    files = sorted(cache.rglob("decoded/*.bin"))
    size = sum(f.stat().st_size for f in files)
    start = time.process_time()
    for f in files:
        with open(f, "rb") as source, mmap.mmap(source.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
            hashlib.sha256(mapped).hexdigest()
    hashed = time.process_time() - start
    scratch = Path(tempfile.mkdtemp(prefix="corvane_windowed_floor_"))
    start = time.perf_counter()
    for k, f in enumerate(files):
        with open(f, "rb") as source, mmap.mmap(source.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
            target = scratch / f"{k}.bin"
            fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            try:
                with memoryview(mapped) as whole:
                    view = whole
                    while view:
                        view = view[os.write(fd, view):]
                    del view
                os.fsync(fd)
            finally:
                os.close(fd)
    written = time.perf_counter() - start
    shutil.rmtree(scratch)
    return {"cache_bytes": size, "hash_s": hashed, "write_s": written}


def ours(hours_dir, rounds):
    root = Path(tempfile.mkdtemp(prefix="corvane_windowed_lane_"))
    server, base = serve(hours_dir, root)
    os.environ["CORVANE_URL_REWRITE"] = f"https://={base}/,http://={base}/"
    os.environ["CORVANE_NOMADS_RATE_STATE"] = str(root / "nomads.state")
    os.environ["CORVANE_NOMADS_MIN_INTERVAL_MS"] = "1"
    import corvane

    doc = json.dumps({"model": "hrrr", "date": DATE, "cycle": CYCLE, "forecast_hour": FH, "source": "nomads",
                      "domains": ["conus"], "windowed_products": PRODUCTS, "width": 1400, "height": 1100,
                      "out": str(root / "maps"), "cache_dir": str(root / "cache")})

    def call():
        start, cpu = time.perf_counter(), time.process_time()
        report = json.loads(corvane.render_maps_json(doc))
        calls.append(time.process_time() - cpu)
        resident.append(resident_mb())
        return time.perf_counter() - start, report

    calls, resident = [], []

    first, report = call()  # fetches every hour once
    first_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    windowed = report["domains"][0]["windowed"]
    assert len(windowed["products"]) == len(PRODUCTS), windowed.get("blockers")
    cold, warm, again = [], [], []
    for _ in range(rounds):
        for decoded in (root / "cache").rglob("decoded"):
            shutil.rmtree(decoded)
        cold.append(call()[0])
        warm.append(call()[0])
        again.append(call()[0])
    # A new process remembers no digest: what a second run from the command line pays, caches warm.
    code = ("import sys, time, corvane; start = time.perf_counter(); corvane.render_maps_json(sys.argv[1]); "
            "print(time.perf_counter() - start)")
    fresh = [float(subprocess.run([sys.executable, "-c", code, doc], check=True, capture_output=True,
                                  text=True).stdout.split()[-1]) for _ in range(rounds)]
    digests = {p.name: hashlib.md5(p.read_bytes()).hexdigest() for p in sorted((root / "maps").rglob("*.png"))}
    floor = cache_floor(root / "cache")
    server.stdin.close()
    server.wait()
    shutil.rmtree(root)
    return {"first_call_s": first, "cpu_first_s": calls[0], "decode_cold_s": min(cold), "caches_warm_s": min(warm), "repeat_s": min(again),
            "new_process_s": min(fresh),
            "cpu_cold_s": min(calls[1::3]), "cpu_warm_s": min(calls[2::3]), "cpu_repeat_s": min(calls[3::3]), "resident_mb": resident, "first_call_peak_mb": first_peak, "floor": floor,
            "maps": digests}


def child(side, cores, hours_dir, rounds):
    if cores == "one":
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        os.environ["CORVANE_RENDER_THREADS"] = "1"
    if side == "ours":
        out = ours(hours_dir, rounds)
    else:
        sys.path.insert(0, str(HERE))
        from lane_anchor import run_anchor
        out = run_anchor(hours_dir, FH, 1 if cores == "one" else 8, rounds)
    out["peak_rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    out["children_peak_rss_mb"] = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    print(json.dumps(out))


def main():
    if sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
        return
    hours_dir, rounds = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 3
    anchor_python = os.environ.get("ANCHOR_PYTHON", sys.executable)
    results = {}
    for cores in ("one", "all"):
        for side in ("ours", "anchor"):
            python = sys.executable if side == "ours" else anchor_python
            load = os.getloadavg()
            text = subprocess.run([python, __file__, "--child", side, cores, hours_dir, str(rounds)],
                                  check=True, capture_output=True, text=True).stdout
            results[(side, cores)] = json.loads(text.strip().splitlines()[-1])
            r = results[(side, cores)]
            timing = (f"decode cache cold {r['decode_cold_s']:.2f} s (cpu {r['cpu_cold_s']:.2f} s), caches warm "
                      f"{r['caches_warm_s']:.2f} s (cpu {r['cpu_warm_s']:.2f} s), repeated {r['repeat_s']:.2f} s "
                      f"(cpu {r['cpu_repeat_s']:.2f} s), new process {r['new_process_s']:.2f} s"
                      if side == "ours" else f"{r['seconds']:.2f} s (cpu {r['cpu_s']:.2f} s)")
            print(f"{side:6} {cores} core(s): {timing}; peak RSS {r['peak_rss_mb']:.0f} MB "
                  f"(children {r['children_peak_rss_mb']:.0f} MB); load before {load[0]:.2f}", flush=True)
            if side == "ours":
                print(f"       first call {r['first_call_s']:.2f} s (cpu {r['cpu_first_s']:.2f} s), peak RSS of the first "
                      f"call {r['first_call_peak_mb']:.0f} MB; resident after each call "
                      f"(MB): {' '.join(f'{m:.0f}' for m in r['resident_mb'])}")
        o, a = results[("ours", cores)], results[("anchor", cores)]
        print(f"ratio {cores} core(s): anchor / ours = {a['seconds'] / o['decode_cold_s']:.2f} (decode cache cold), "
              f"{a['seconds'] / o['caches_warm_s']:.2f} (caches warm), {a['seconds'] / o['repeat_s']:.2f} (repeated), "
              f"{a['seconds'] / o['new_process_s']:.2f} (caches warm, new process)",
              flush=True)
        # On a shared machine the processor time is the steadier figure (the wall time waits for others).
        print(f"cpu ratio {cores} core(s): anchor / ours = {a['cpu_s'] / o['cpu_cold_s']:.2f} (decode cache cold), "
              f"{a['cpu_s'] / o['cpu_warm_s']:.2f} (caches warm), {a['cpu_s'] / o['cpu_repeat_s']:.2f} (repeated)",
              flush=True)
        if cores != "one":
            continue
        f = o["floor"]
        gb = f["cache_bytes"] / 1e9
        print(f"cache floor, one core: {gb:.2f} GB of cache files; SHA-256 {f['hash_s']:.2f} s "
              f"({gb / f['hash_s']:.2f} GB/s), written as new flushed files {f['write_s']:.2f} s "
              f"({gb / f['write_s']:.2f} GB/s); anchor / floor = {a['seconds'] / f['hash_s']:.2f} (warm), "
              f"{a['seconds'] / (f['hash_s'] + f['write_s']):.2f} (cold)", flush=True)
    maps = results[("ours", "one")]["maps"]
    assert maps == results[("ours", "all")]["maps"], "one core and all cores drew different maps"
    for name, digest in maps.items():
        print(f"md5 {digest} {name}")


if __name__ == "__main__":
    main()
