#!/usr/bin/env bash
# Writes a 6000 x 10000 CMI (the M1 C01 values tiled, their 250 x 250 chunking, zlib and attributes)
# to a temporary folder and times the scaled read against netCDF4-python's masked-and-scaled read,
# one after the other in one run. Usage: bench/satellite/run.sh [BUILD_DIR]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build/bench}
PY=$ROOT/.venv/bin/python
SRC=/work/shared/testdata/goes/OR_ABI-L2-CMIPM1-M3C01_G16_s20171931811268_e20171931811326_c20171931811382.nc
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
OUT=$TMP/cmi.nc
"$PY" - "$SRC" "$OUT" <<'PYEOF'
import sys
import netCDF4
import numpy as np
src, out = sys.argv[1], sys.argv[2]
with netCDF4.Dataset(src) as s:
    v = s["CMI"]
    v.set_auto_maskandscale(False)
    raw = np.asarray(v[:])
    attrs = {a: v.getncattr(a) for a in v.ncattrs() if a != "_FillValue"}
    fill = v.getncattr("_FillValue")
tiled = np.tile(raw, (6, 10))
with netCDF4.Dataset(out, "w") as d:
    d.createDimension("y", 6000)
    d.createDimension("x", 10000)
    c = d.createVariable("CMI", "i2", ("y", "x"), zlib=True, complevel=1, chunksizes=(250, 250), fill_value=fill)
    c.set_auto_maskandscale(False)
    c.setncatts(attrs)
    c[:] = tiled
PYEOF
OURS=$("$BUILD/bench/satellite/satellite_read_bench" "$OUT" 3)
THEIRS=$("$PY" - "$OUT" <<'PYEOF'
import sys, time
import netCDF4
best = 1e300
for _ in range(3):
    t0 = time.perf_counter()
    with netCDF4.Dataset(sys.argv[1]) as d:
        d["CMI"][:]
    best = min(best, time.perf_counter() - t0)
print(f"{best:.4f}")
PYEOF
)
echo "read_scaled_f32 ${OURS}s  netCDF4-python ${THEIRS}s  ratio $("$PY" -c "print(round($OURS / $THEIRS, 3))") (goal <= 0.75)"
