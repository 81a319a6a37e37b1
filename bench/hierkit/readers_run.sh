#!/usr/bin/env bash
# Every variable of the GOES, WRF and HDF5 sample files read whole: hierkit against h5py (HDF5 view of
# every file) and varfile against netCDF4-python (the NetCDF files), in one run. One core against one
# core (both pinned to CPU 0), then all cores against all cores (hierkit's pool; a crew of 8 Python
# processes). Goal: the ratio anchor / ours at least 3 in each line. Load and peak memory printed.
# The HDF5 view's one-core line also gives the time of the reads the pool can spread and the least
# time files read one after another can take on every core (the rest runs on one thread).
#   bench/hierkit/readers_run.sh [TESTDATA_DIR (default: the checkout's tests/data/collection)] [REPS]
set -euo pipefail
cd "$(dirname "$0")/../.."
DATA=${1:-tests/data/collection}
REPS=${2:-5}
BUILD=${CORVANE_BENCH_BUILD_DIR:-build/bench}
PY=${PYTHON:-.venv/bin/python}
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON \
    -DCORVANE_BUILD_MODULE=OFF -DCORVANE_BUILD_TOOLS=OFF >/dev/null
fi
cmake --build "$BUILD" --target readers_bench -j "${CORVANE_BUILD_JOBS:-2}" >/dev/null
BIN="$BUILD/bench/hierkit/readers_bench"
# The HDF5 view: every HDF5-based file (the classic NetCDF ones left out).
mapfile -t ALL < <("$PY" -c 'import sys, h5py; [print(p) for p in sys.argv[1:] if h5py.is_hdf5(p)]' \
  "$DATA"/goes/*.nc "$DATA"/wrf/*.nc "$DATA"/hdf5/*)
# The NetCDF view: the GOES and WRF files (HDF5-based and classic alike).
mapfile -t NC < <(ls "$DATA"/goes/*.nc "$DATA"/wrf/*.nc)
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores, ${#ALL[@]} files"

ratio() {  # ratio OURS_JSON ANCHOR_JSON
  "$PY" -c '
import json, sys
a, b = json.loads(sys.argv[1]), json.loads(sys.argv[2])
print("  variables %d vs %d: ours %.4f s, anchor %.4f s, ratio %.2fx"
      % (a["variables"], b["variables"], a["seconds"], b["seconds"], b["seconds"] / a["seconds"]))' "$1" "$2"
}

for view in hdf5 netcdf; do
  if [ "$view" = hdf5 ]; then FILES=("${ALL[@]}"); ANCHOR="h5py"; else FILES=("${NC[@]}"); ANCHOR="netCDF4"; fi
  echo "== $view view: ours vs $ANCHOR"
  ours=$(taskset -c 0 "$BIN" "$view" 1 one "$REPS" "${FILES[@]}")
  anchor=$(taskset -c 0 "$PY" bench/hierkit/readers_anchor.py "$view" 1 "$REPS" "${FILES[@]}")
  echo "one core:   $ours"; echo "            $anchor"; ratio "$ours" "$anchor"
  if [ "$view" = hdf5 ]; then
    # Files read one after another spread only the reads of several chunks over the pool; the rest
    # (small variables, metadata, opening) stays on one thread however many cores there are.
    "$PY" -c '
import json, os, sys
a = json.loads(sys.argv[1]); n = os.cpu_count()
rest = a["seconds"] - a["spreadable_seconds"]
print("  spreadable reads %.4f s of %.4f s: one after another on %d cores at least %.4f s (%.2fx one core)"
      % (a["spreadable_seconds"], a["seconds"], n, rest + a["spreadable_seconds"] / n,
         a["seconds"] / (rest + a["spreadable_seconds"] / n)))' "$ours"
  fi
  ours=$("$BIN" "$view" 0 one "$REPS" "${FILES[@]}")
  echo "all cores, files one after another: $ours"
  spread=$("$BIN" "$view" 0 files "$REPS" "${FILES[@]}")
  anchor=$("$PY" bench/hierkit/readers_anchor.py "$view" 8 "$REPS" "${FILES[@]}")
  echo "all cores, files at once:            $spread"; echo "crew of 8:  $anchor"
  ratio "$ours" "$anchor"; ratio "$spread" "$anchor"
done
