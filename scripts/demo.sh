#!/usr/bin/env bash
# Sets up a fresh machine, builds and installs corvane into .venv, then runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
.venv/bin/python - <<'PY'
import corvane
print(corvane.workspace_name())
for name in corvane.__all__:
    print(" ", name)

import json
models = json.loads(corvane.list_models_json())
print(f"{len(models)} models:", ", ".join(m["id"] for m in models))
print("HRRR 12z f06 surface file, candidate sources in priority order:")
for row in json.loads(corvane.resolve_urls_json("hrrr", "20240101", 12, 6, "sfc")):
    print(f"  {row['source']:<7} {row['grib_url']}")
PY

# Offline, from the files shipped in tests/data: a real GFS column analysed by the sounding library and
# a real HRRR surface-temperature field rendered on its own Lambert grid with the shipped basemap (a
# canvas about as wide for its height as the grid, so the map is not mostly empty bands).
OUT=${CORVANE_DEMO_OUT:-demo_output}
mkdir -p "$OUT"
build/release/tools/sounding_params/sounding_params tests/data/sounding/gfs_2p50_32.5N_97.5W.json \
  > "$OUT/gfs_32.5N_97.5W_sounding.json"
.venv/bin/python - "$OUT/gfs_32.5N_97.5W_sounding.json" <<'PY'
import json, sys
p = json.load(open(sys.argv[1]))
sb, ml, mu = p["sfcpcl"], p["mlpcl"], p["mupcl"]
print("GFS 2.5 deg analysis at 32.5N 97.5W (2017-03-22 00z):")
print(f"  SB CAPE {sb['cape']:.0f} J/kg, CIN {sb['cinh']:.0f}, LCL {sb['lcl_hght']:.0f} m AGL; "
      f"ML CAPE {ml['cape']:.0f}; MU CAPE {mu['cape']:.0f}")
print(f"  0-3 km SRH {p['srh_0_3km']:.0f} m2/s2, K index {p['k_index']:.1f}, PW {p['precip_water']:.2f} in, "
      f"SB ECAPE {p['ecape_parcels']['sb']['ecape_jkg']:.0f} J/kg")
PY
build/release/tools/rendertool/rendertool grib tests/data/contour/hrrr_tmp_surface.grib2 0 \
  "$OUT/hrrr_surface_temperature.png" --width 1400 --height 900 > /dev/null
echo "map written: $OUT/hrrr_surface_temperature.png"

# The main job, render_maps_json, offline: two real model files (demo/data, see its README) served from
# this machine under their NOMADS URLs, so download, decoding, rendering, manifests and the report all
# run; only the host is local. Maps, manifests and reports go to $OUT/maps and $OUT/report*.json.
.venv/bin/python demo/run_demo.py "$OUT"
