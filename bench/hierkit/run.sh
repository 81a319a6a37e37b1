#!/usr/bin/env bash
# Reads the GOES ABI CMI variable and a generated 4096 x 4096 float32 deflated dataset with hierkit
# and with h5py in one run (same files, same machine; one thread each, then N caller threads for
# hierkit). usage: bench/hierkit/run.sh BUILD_DIR [GOES_FILE] [THREADS]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build/bench}
GOES=${2:-tests/data/collection/goes/OR_ABI-L2-CMIPM1-M3C01_G16_s20171931811268_e20171931811326_c20171931811382.nc}
THREADS=${3:-$(nproc)}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
.venv/bin/python - "$TMP/big.h5" <<'PY'
import sys, h5py, numpy as np
rng = np.random.default_rng(1)
data = (np.cumsum(rng.normal(size=(4096, 4096)), axis=1) / 50).astype("f4")
with h5py.File(sys.argv[1], "w") as f:
    f.create_dataset("field", data=data, chunks=(256, 256), compression="gzip", compression_opts=4)
PY
for spec in "$GOES CMI i16" "$TMP/big.h5 field f32"; do
  set -- $spec
  echo "== $1 $2"
  echo -n "hierkit: "; "$BUILD/bench/hierkit/hierkit_bench" "$1" "$2" "$3" "$THREADS"
  .venv/bin/python - "$1" "$2" <<'PY'
import sys, time, h5py
t = time.perf_counter(); f = h5py.File(sys.argv[1], "r"); d = f[sys.argv[2]]; d[()]; whole = time.perf_counter() - t
r, c = d.shape
t = time.perf_counter(); d[r // 4:r // 2, c // 4:c // 2]; slab = time.perf_counter() - t
print(f'h5py:    {{"whole_s": {whole:.4f}, "hyperslab_s": {slab:.4f}}}')
PY
done
