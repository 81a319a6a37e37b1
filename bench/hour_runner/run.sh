#!/usr/bin/env bash
# The hour-runner benchmark and its anchor in one run: hour_runner_bench (ten GFS direct maps over
# three domains, warm caches; one core, then all cores with one and three domain workers), then
# anchor_maps.py (matplotlib + cartopy) on the same field, one process for the one-core setting and a
# crew of one process per CPU for the all-cores settings; prints the ratio
# total / (anchor per-map time x 10) for each setting.
# The anchor's virtual environment is made under /tmp on first use (matplotlib and cartopy from
# PyPI), never in the repository's requirements.
#
#   bench/hour_runner/run.sh [build_dir=build/release]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build/release}
VENV=${CORVANE_BENCH_VENV:-/tmp/corvane-bench-venv}
[ -x "$VENV/bin/python" ] || { python3 -m venv "$VENV" && "$VENV/bin/pip" install -q matplotlib cartopy numpy; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
"$BUILD/bench/hour_runner/hour_runner_bench" "$WORK/field.bin" 3 | tee "$WORK/ours.txt"
# One core: one anchor process. All cores: a crew of one anchor process per CPU drawing at the same
# time, its per-map time the slowest member's total over all the maps the crew drew (throughput
# against throughput, as bench/render_maps does).
CREW=$(nproc)  # before OMP_NUM_THREADS is set: nproc honours it
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1
"$VENV/bin/python" bench/hour_runner/anchor_maps.py "$WORK/field.bin" "$WORK/anchor" | tee "$WORK/anchor.txt"
one=$(sed -n 's/.*per_map_ms=\([0-9.]*\).*/\1/p' "$WORK/anchor.txt")
for k in $(seq 1 "$CREW"); do
  "$VENV/bin/python" bench/hour_runner/anchor_maps.py "$WORK/field.bin" "$WORK/crew$k" >"$WORK/crew$k.txt" &
done
wait
slowest=$(cat "$WORK"/crew*.txt | sed -n 's/.*total_ms=\([0-9.]*\).*/\1/p' | sort -n | tail -1)
crew=$(python3 -c "print(f'{$slowest / (10 * $CREW):.1f}')")
echo "anchor crew of $CREW: slowest total_ms=$slowest per_map_ms=$crew"
grep "jobs=" "$WORK/ours.txt" | while read -r line; do
  total=$(echo "$line" | sed -n 's/.*total_ms=\([0-9]*\).*/\1/p')
  setting=$(echo "$line" | sed -n 's/hour_runner \([a-z_]*\) jobs=\([0-9]*\).*/\1 jobs=\2/p')
  anchor=$one
  [ "${setting%% *}" = all_cores ] && anchor=$crew
  echo "ratio $setting $(python3 -c "print(f'{$total / ($anchor * 10):.3f}')") (total ${total} ms / anchor ${anchor} ms x 10)"
done
