#!/usr/bin/env bash
# What the asking for Ctrl-C costs the PNG encode and the contour engine: encode_trace_bench built from
# this checkout (build/bench) and from a git revision (default main, extracted into a temporary folder
# and built there), run turn about for several rounds on one worker and on the whole pool, in one run.
#   bench/render/asking_cost.sh [REV] [--rounds N] [--reps N]
# Prints each round's lines and the median over the rounds of each step, with the ratio this
# checkout / REV (1.00 = no cost). The digests of the two builds must agree (the same output).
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
for round in $(seq "$rounds"); do
  for threads in 1 0; do
    "$before" --reps "$reps" --threads "$threads" | sed "s/^{/{\"tree\": \"before\", \"round\": $round, /" | tee -a "$out"
    "$after" --reps "$reps" --threads "$threads" | sed "s/^{/{\"tree\": \"after\", \"round\": $round, /" | tee -a "$out"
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
    same = {r["digest"] for r in a} == {r["digest"] for r in b}
    print(f"{step:18} {'one worker' if threads == 1 else 'all workers':11} before {mb:9.2f} ms  after {ma:9.2f} ms"
          f"  ratio {ma / mb:5.3f}  {'same output' if same else 'OUTPUT DIFFERS'}")
PY
