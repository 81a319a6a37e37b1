#!/usr/bin/env bash
# The entraining-CAPE parcel kernel's speed against where it falls in the binary, one core against
# one core in one run: BM_EcapeCrop/1 (120 x 10 columns, three parcels each, on one worker) built
# with 0, 16, 32 and 48 bytes more code linked ahead of the kernel, "before" with the kernel built as
# it was (g++'s 16-byte function alignment: it moves with that code within its 64-byte lines) and
# "after" as plumekit builds it (functions on 64-byte lines, loops on 32-byte boundaries: it stays).
# Prints where each binary's hot functions start within their lines (nm; fails when an "after"
# binary has one off its line) and each binary's best and median CPU time over the rounds, run in
# turn on one CPU.
#   bench/calc/run_ecape_layout.sh [build-dir] [rounds] [cpu]
set -euo pipefail
. "$(dirname "$0")/../support/build_bench.sh"
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
rounds=${2:-9}
cpu=${3:-$(($(nproc) - 1))}
pads="0 16 32 48"
targets=()
for kernel in unaligned aligned; do
  for pad in $pads; do targets+=("ecape_layout_${kernel}_${pad}"); done
done
bench_build "$build" "${targets[@]}" >/dev/null
python3 - "$build/bench/calc" "$rounds" "$cpu" "${targets[@]}" <<'PY'
import json, statistics, subprocess, sys

folder, rounds, cpu, targets = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
# The parcel kernel's hot functions (nearly all of its time beside libm's pow and exp), by the start
# and, for an overload, the end of their demangled names.
hot = {"saturated": ("plumekit::saturated_adiabatic_lapse_rate(", ""),
       "interp": ("plumekit::interp_profile_at_height(", ""),
       "ascent": ("plumekit::parcel_profile_from(", "plumekit::ParcelProfile&)"),
       "summary": ("plumekit::summarize_parcel_profile(", ""),
       "parcel": ("plumekit::calc_ecape_parcel(", "plumekit::EcapeWorkspace&)")}


def offsets(binary):
    """Where each hot function starts within its 64-byte line."""
    text = subprocess.run(["nm", "-C", binary], capture_output=True, text=True, check=True).stdout
    found = {}
    for line in text.splitlines():
        parts = line.split(maxsplit=2)
        if len(parts) < 3 or parts[1] not in "Tt" or "[clone" in parts[2]:
            continue
        for key, (head, tail) in hot.items():
            if parts[2].startswith(head) and parts[2].endswith(tail):
                found[key] = int(parts[0], 16) % 64
    return [found.get(key) for key in hot]


def cpu_ms(binary):
    done = subprocess.run(["taskset", "-c", cpu, binary, "--benchmark_filter=BM_EcapeCrop/1/",
                           "--benchmark_format=json"], capture_output=True, text=True, check=True)
    return json.loads(done.stdout)["benchmarks"][0]["cpu_time"]


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


print(f"load {load()}; {rounds} rounds on CPU {cpu}")
print("start of each hot function within its 64-byte line, bytes:")
print(f"  {'':26}" + "".join(f"{key:>10}" for key in hot))
misplaced = []
for t in targets:
    where = offsets(f"{folder}/{t}")
    print(f"  {t:26}" + "".join(f"{o:>10}" if o is not None else f"{'-':>10}" for o in where))
    if "_aligned_" in t and any(o != 0 for o in where):
        misplaced.append(t)
times = {t: [] for t in targets}
for r in range(rounds):
    # Each round in another order, so that no binary always follows the same one.
    for t in targets[r % len(targets):] + targets[:r % len(targets)]:
        times[t].append(cpu_ms(f"{folder}/{t}"))
print(f"load {load()}")
print("BM_EcapeCrop/1 (120 x 10 columns, one core), CPU ms: best, median")
best = {}
for t in targets:
    best[t] = min(times[t])
    print(f"  {t:26} {best[t]:8.0f} {statistics.median(times[t]):8.0f}")
for kernel, label in (("unaligned", "before (16-byte alignment)"), ("aligned", "after (64-byte lines)     ")):
    b = [best[t] for t in targets if f"_{kernel}_" in t]
    print(f"{label}: best {min(b):.0f} to {max(b):.0f} ms over the four placements, "
          f"slowest {100 * (max(b) / min(b) - 1):.1f} % over fastest")
if misplaced:
    sys.exit(f"hot functions off their 64-byte lines in {', '.join(misplaced)}")
PY
