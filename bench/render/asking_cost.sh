#!/usr/bin/env bash
# What the asking for Ctrl-C costs the PNG encode and the contour engine: encode_trace_bench built from
# this checkout (build/bench) and from a git revision (default main, extracted into a temporary folder
# and built there), run turn about for several rounds on one worker and on the whole pool, in one run.
#   bench/render/asking_cost.sh [REV] [--rounds N] [--reps N]
# Prints each round's lines, then per step the median over the rounds of the runs' medians and the
# best run of all, each with the ratio this checkout / REV (1.00 = no cost; on a busy machine the
# best runs are the steadier figure). The digests of the two builds must agree (the same output).
set -euo pipefail
. "$(dirname "$0")/../support/build_bench.sh"
root=$(cd "$(dirname "$0")/../.." && pwd)
rev=main
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  rev=$1
  shift
fi
rounds=5
reps=7
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    *) echo "usage: asking_cost.sh [REV] [--rounds N] [--reps N]" >&2; exit 2 ;;
  esac
done
base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT
git -C "$root" archive "$rev" | tar -x -C "$base"
# The benchmark itself is this checkout's: only the code it times comes from REV.
cp "$root/bench/render/encode_trace_bench.cpp" "$base/bench/render/"
grep -q encode_trace_bench "$base/bench/render/CMakeLists.txt" ||
  printf '\nadd_executable(encode_trace_bench encode_trace_bench.cpp)\ntarget_link_libraries(encode_trace_bench PRIVATE corvane_render corvane_contour TBB::tbb)\n' \
    >>"$base/bench/render/CMakeLists.txt"
bench_build "$root/build/bench" encode_trace_bench >/dev/null
bench_build "$base/build" encode_trace_bench >/dev/null
after="$root/build/bench/bench/render/encode_trace_bench"
before="$base/build/bench/render/encode_trace_bench"
out="$base/lines.txt"
# Turn about, each tree first in every other round: neither gains from running after the other.
run() {
  "$2" --reps "$reps" --threads "$3" | sed "s/^{/{\"tree\": \"$1\", \"round\": $round, /" | tee -a "$out"
}
for round in $(seq "$rounds"); do
  for threads in 1 0; do
    if [ $((round % 2)) -eq 1 ]; then
      run before "$before" "$threads"
      run after "$after" "$threads"
    else
      run after "$after" "$threads"
      run before "$before" "$threads"
    fi
  done
done
python3 - "$out" <<'PY'
import json, statistics, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
keys = sorted({(r["step"], r["threads"]) for r in rows})
for step, threads in keys:
    pick = lambda tree: [r for r in rows if r["step"] == step and r["threads"] == threads and r["tree"] == tree]
    b, a = pick("before"), pick("after")
    mb, ma = statistics.median(r["median_ms"] for r in b), statistics.median(r["median_ms"] for r in a)
    bb, ba = min(r["best_ms"] for r in b), min(r["best_ms"] for r in a)
    same = {r["digest"] for r in a} == {r["digest"] for r in b}
    print(f"{step:17} {'one worker' if threads == 1 else 'all workers':11} median before {mb:8.2f} after {ma:8.2f} ms"
          f" ratio {ma / mb:5.3f} | best before {bb:8.2f} after {ba:8.2f} ms ratio {ba / bb:5.3f}"
          f"  {'same output' if same else 'OUTPUT DIFFERS'}")
PY
