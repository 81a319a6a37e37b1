#!/usr/bin/env bash
# Map rendering speed, one core against one core, in one run:
#   bench/render/run.sh <shared-testdata-folder> [build-dir] [--reps N] [--cartopy PYTHON]
# - render_bench maps: the HRRR 2 m temperature (1799 x 1059 Lambert) at 1400x1100 by the triangle
#   path with the CONUS basemap, the CMC 0.24 degree global temperature (1500 x 751) by the inverse
#   and by the triangle path, PNG encoding in the three modes;
# - render_bench basemap: the projected CONUS basemap for a 1400x1100 frame, first build (shapefiles
#   read) and cached, with the natural_earth_10m and with the natural_earth_110m folder;
# - with --cartopy PYTHON (a Python with matplotlib and cartopy): the same HRRR map drawn by
#   matplotlib + cartopy (points projected once; contourf, coastlines/borders/states, lakes, colour
#   bar, title and subtitles, savefig), and the ratio per map, measured in alternating rounds
#   (--rounds N, default 3) with the machine load printed before each side:
#     one core: render_bench (one thread) against one matplotlib process;
#     all cores: render_bench crew (all cores, 32 maps at once; per map = wall time / maps) against
#     a crew of 8 matplotlib processes at once (per map = a process's median map time / 8).
#   Both sides report warm maps: matplotlib's first map (shapefiles read) and the renderer's first
#   render on each thread (basemap, caches) are left out.
# A basemap tree is assembled in a temporary folder from the shared Natural Earth files (the 10 m
# coastline, land and ocean come zipped there).
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 <shared-testdata-folder> [build-dir] [--reps N] [--cartopy PYTHON]" >&2
  exit 2
fi
data=$(cd "$1" && pwd)
shift
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/bench"
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  build=$1
  shift
fi
reps=5
rounds=3
python=""
while [ $# -gt 0 ]; do
  case "$1" in
    --reps) reps=$2; shift 2 ;;
    --cartopy) python=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
if [ ! -x "$build/bench/render/render_bench" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON \
    -DCORVANE_BUILD_MODULE=OFF -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_TOOLS=ON >/dev/null
  cmake --build "$build" --target render_bench gribinfo -j3
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ne10="$work/b10/natural_earth_10m"
mkdir -p "$ne10" "$work/b110"
for z in coastline land ocean; do unzip -q -o "$data/natural_earth_10m/ne_10m_$z.zip" -d "$ne10"; done
ln -s "$data"/natural_earth_10m/ne_10m_lakes.* "$data"/natural_earth_10m/ne_10m_admin_0_boundary_lines_land.* "$ne10/"
for e in shp shx dbf; do
  ln -s "$data/natural_earth_50m/ne_50m_admin_1_states_provinces_lines.$e" "$ne10/ne_10m_admin_1_states_provinces_lines.$e"
done
ln -s "$data/natural_earth_110m" "$work/b110/natural_earth_110m"
ln -s "$data/natural_earth_110m" "$work/b10/natural_earth_110m"  # global frames use the 110 m layers

hrrr="$data/grib2-noaa/hrrr.t06z.wrfsfcf01-TMP.grib2"
cmc="$data/grib2/CMC_glb_TMP_ISBL_1_latlon.24x.24_2021051800_P000.grib2"
CORVANE_BASEMAP_DIR="$work/b10" HOME="$work" "$build/bench/render/render_bench" maps "$hrrr" "$cmc" --reps "$reps" \
  | tee "$work/ours.jsonl"
CORVANE_BASEMAP_DIR="$work/b10" HOME="$work" "$build/bench/render/render_bench" basemap 10m --reps "$reps"
CORVANE_BASEMAP_DIR="$work/b110" HOME="$work" "$build/bench/render/render_bench" basemap 110m --reps "$reps"

if [ -n "$python" ]; then
  gribinfo="$build/tools/gribinfo/gribinfo"
  "$gribinfo" values "$hrrr" 0 "$work/hrrr.f32"
  "$gribinfo" latlon "$hrrr" 0 "$work/hrrr.f64"
  cdir="$work/cartopy/shapefiles/natural_earth"
  mkdir -p "$cdir/physical" "$cdir/cultural"
  ln -s "$ne10"/ne_10m_coastline.* "$data"/natural_earth_10m/ne_10m_lakes.* "$cdir/physical/"
  ln -s "$data"/natural_earth_10m/ne_10m_admin_0_boundary_lines_land.* "$cdir/cultural/"
  ln -s "$data"/natural_earth_50m/ne_50m_admin_1_states_provinces_lines.* "$cdir/cultural/"
  cartopy() {
    OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 "$python" "$root/bench/render/cartopy_map.py" "$work/hrrr.f32" \
      "$work/hrrr.f64" 1799 1059 "$work/cartopy" "$1" --maps 4
  }
  ours() {
    CORVANE_BASEMAP_DIR="$work/b10" HOME="$work" "$build/bench/render/render_bench" "$@"
  }
  for r in $(seq "$rounds"); do
    echo "{\"round\":$r,\"side\":\"corvane_one_core\",\"loadavg\":\"$(cut -d' ' -f1-3 /proc/loadavg)\"}"
    ours maps "$hrrr" "$cmc" --reps "$reps" --only hrrr_1400x1100_render_and_png \
      | sed "s/^{/{\"round\":$r,\"side\":\"corvane_one_core\",/" | tee -a "$work/rounds.jsonl"
    echo "{\"round\":$r,\"side\":\"cartopy_one_process\",\"loadavg\":\"$(cut -d' ' -f1-3 /proc/loadavg)\"}"
    cartopy "$work/cartopy.png" | sed "s/^{/{\"round\":$r,\"side\":\"cartopy_one_process\",/" \
      | tee -a "$work/rounds.jsonl"
    echo "{\"round\":$r,\"side\":\"corvane_all_cores\",\"loadavg\":\"$(cut -d' ' -f1-3 /proc/loadavg)\"}"
    ours crew "$hrrr" --threads 0 --maps 32 --reps 3 \
      | sed "s/^{/{\"round\":$r,\"side\":\"corvane_all_cores\",/" | tee -a "$work/rounds.jsonl"
    echo "{\"round\":$r,\"side\":\"cartopy_crew_of_8\",\"loadavg\":\"$(cut -d' ' -f1-3 /proc/loadavg)\"}"
    for p in 1 2 3 4 5 6 7 8; do cartopy "$work/cartopy$p.png" > "$work/crew$p.json" & done
    wait
    cat "$work"/crew?.json | sed "s/^{/{\"round\":$r,\"side\":\"cartopy_crew_of_8\",/" | tee -a "$work/rounds.jsonl"
  done
  "$python" - "$work/rounds.jsonl" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
def per_round(side, case=None):
    out = {}
    for j in rows:
        if j["side"] != side or (case and j.get("case") != case):
            continue
        out.setdefault(j["round"], []).append(j["median_ms"])
    return out
mpl = {r: v[0] for r, v in per_round("cartopy_one_process").items()}
mcrew = {r: statistics.median(v) / 8 for r, v in per_round("cartopy_crew_of_8").items()}
def ours(side, case):
    return {r: v[0] for r, v in per_round(side, case).items()}
def summary(name, ours, theirs):
    ratios = sorted(theirs[r] / ours[r] for r in ours if r in theirs)
    print(json.dumps({"case": name, "corvane_ms_per_map": round(statistics.median(ours.values()), 1),
                      "cartopy_ms_per_map": round(statistics.median(theirs.values()), 1),
                      "ratio_median": round(statistics.median(ratios), 1),
                      "ratio_range": [round(ratios[0], 1), round(ratios[-1], 1)]}))
for png in ("default", "fast"):
    summary("one_core_vs_one_matplotlib_process_png_" + png,
            ours("corvane_one_core", "hrrr_1400x1100_render_and_png_" + png), mpl)
    summary("all_cores_crew_vs_8_matplotlib_processes_png_" + png,
            ours("corvane_all_cores", "hrrr_1400x1100_render_and_png_" + png + "_crew_per_map"), mcrew)
    summary("one_map_on_all_cores_vs_8_matplotlib_processes_per_map_png_" + png,
            ours("corvane_all_cores", "hrrr_1400x1100_render_and_png_" + png + "_one_map_all_cores"), mcrew)
PY
fi
