"""Colouring of a GeoColor native crop frame (4000 x 3000 by default): the native samplers' brackets,
bilinear samples and colours against numpy doing the same bracket lookups, samples and colouring on the
same in-memory windows (the anchor), side by side in one run with the order alternating: one core
against one core, then all cores against numpy (which colours on one core whatever it is given).
Medians and ratios are printed (goal <= 0.5 on one core, near-linear with cores), then the frame's PNG
encoding, timed apart.

Build first: cmake -S . -B build/bench -G Ninja -DCORVANE_BUILD_BENCH=ON && cmake --build build/bench
--target satellite_native_bench.
Usage: .venv/bin/python bench/satellite/native_run.py [BUILD_DIR] [--rounds N] [--width W --height H]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]

NUMPY = r"""
import math, sys, time
import numpy as np
W, H = int(sys.argv[1]), int(sys.argv[2])

def values(w, h, phase):
    # The C library's sine and cosine, as the native side uses (numpy's own may differ in the last bit).
    s = np.array([math.sin(0.0037 * i + phase) for i in range(w)])
    c = np.array([math.cos(0.0051 * j) for j in range(h)])
    v = (0.3 + 0.25 * s[None, :] * c[:, None]).astype(np.float32)
    v.reshape(-1)[::997] = np.nan
    return v

def axis(n, first, step):
    return first + step * np.arange(n, dtype=np.float64)

def out_axis(a, start, end, count):
    span = end - start
    f = np.clip((np.arange(count) + 0.5) * (span + 1) / count - 0.5, 0, span) + start
    lo = np.minimum(np.floor(f).astype(np.int64), len(a) - 1)
    hi = np.minimum(np.ceil(f).astype(np.int64), len(a) - 1)
    t = f - np.floor(f)
    return t * a[hi] + (1 - t) * a[lo]

def brackets(a, v):
    asc = a[-1] >= a[0]
    s = a if asc else a[::-1]
    ok = (v >= s[0]) & (v <= s[-1])
    # Ascending: a[lo] <= v < a[hi]; descending: a[lo] >= v > a[hi]; the last two entries hold the end.
    if asc:
        lo = np.clip(np.searchsorted(s, v, side="right") - 1, 0, len(a) - 2)
    else:
        lo = np.clip(len(a) - 1 - np.searchsorted(s, v, side="left"), 0, len(a) - 2)
    hi = lo + 1
    step = a[hi] - a[lo]
    w = np.where(np.abs(step) <= 1e-15, 0.0, np.clip((v - a[lo]) / step, 0.0, 1.0)).astype(np.float32)
    return lo, hi, w, ok

def sample(values, bx, by):
    x0, x1, wx, okx = bx
    y0, y1, wy, oky = by
    c00 = values[np.ix_(y0, x0)]; c10 = values[np.ix_(y0, x1)]
    c01 = values[np.ix_(y1, x0)]; c11 = values[np.ix_(y1, x1)]
    wx = wx[None, :]; wy = wy[:, None]; one = np.float32(1)
    out = (one - wy) * ((one - wx) * c00 + wx * c10) + wy * ((one - wx) * c01 + wx * c11)
    fin = np.isfinite(c00) & np.isfinite(c10) & np.isfinite(c01) & np.isfinite(c11)
    first = np.where(np.isfinite(c00), c00, np.where(np.isfinite(c10), c10, np.where(np.isfinite(c01), c01, c11)))
    out = np.where(fin, out, first)
    out[~(oky[:, None] & okx[None, :])] = np.nan
    return out

def gamma(v, e):
    v = np.minimum(np.maximum(v, 0.0), 1.0) ** e * 255.0
    return np.clip(np.floor(v + 0.5), 0, 255)

w1, h1 = W // 2 + 3, H // 2 + 3
c02 = (values(W + 4, H + 4, 0.0), axis(W + 4, -2.0, 1.0), axis(H + 4, H + 1.0, -1.0))
c01 = (values(w1, h1, 0.7), axis(w1, -2.5, 2.0), axis(h1, H + 1.5, -2.0))
c03 = (values(w1, h1, 1.3), axis(w1, -2.5, 2.0), axis(h1, H + 1.5, -2.0))
ox, oy = out_axis(c02[1], 2, W + 1, W), out_axis(c02[2], 2, H + 1, H)
t0 = time.perf_counter()
ch = {c: sample(v, brackets(ax, ox), brackets(ay, oy)) for c, (v, ax, ay) in ((1, c01), (2, c02), (3, c03))}
with np.errstate(invalid="ignore"):
    r = ch[2].astype(np.float64) * 100.0
    b = ch[1].astype(np.float64) * 100.0
    g = 0.45 * b + (0.1 * (ch[3].astype(np.float64) * 100.0) + 0.45 * r)
    ok = np.isfinite(r) & np.isfinite(b) & np.isfinite(g)
    e = 0.45454545454545453
    rgba = np.stack([gamma(r / 100, e), gamma(g / 100, e), gamma(b / 100, e), np.full(r.shape, 255.0)], -1).astype(np.uint8)
rgba[~ok] = 0
print(time.perf_counter() - t0)
if len(sys.argv) > 3:
    rgba.tofile(sys.argv[3])
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--width", type=int, default=4000)
    ap.add_argument("--height", type=int, default=3000)
    args = ap.parse_args()
    exe = Path(args.build) / "bench" / "satellite" / "satellite_native_bench"
    if not exe.exists():
        sys.exit(f"{exe} not built")
    one_core = {**os.environ, "OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}
    size = [str(args.width), str(args.height)]

    def native(threads):
        out = subprocess.run([str(exe), str(threads), "1", *size], check=True, capture_output=True, text=True)
        colour, png = out.stdout.split("\n")[:2]
        return float(colour), [float(t) for t in png.split()]

    def anchor():
        out = subprocess.run([sys.executable, "-c", NUMPY, *size], check=True, capture_output=True, text=True,
                             env=one_core)
        return float(out.stdout)

    # Both sides colour the same frame: checked once, untimed.
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([str(exe), "0", "1", *size, f"{tmp}/native.rgba"], check=True, capture_output=True)
        subprocess.run([sys.executable, "-c", NUMPY, *size, f"{tmp}/numpy.rgba"], check=True, capture_output=True)
        a = np.fromfile(f"{tmp}/native.rgba", np.uint8).astype(int)
        b = np.fromfile(f"{tmp}/numpy.rgba", np.uint8).astype(int)
        print(f"cross-check: {np.count_nonzero(a != b)} of {a.size} bytes differ (max {np.abs(a - b).max()})")

    ours1, ours_all, numpy_t, png = [], [], [], []
    for r in range(args.rounds):
        steps = [("one", lambda: native(1)), ("all", lambda: native(0)), ("numpy", anchor)]
        for name, step in (steps if r % 2 == 0 else steps[::-1]):
            got = step()
            if name == "numpy":
                numpy_t.append(got)
            else:
                (ours1 if name == "one" else ours_all).append(got[0])
                png.append(got[1])
    m1, ma, mn = statistics.median(ours1), statistics.median(ours_all), statistics.median(numpy_t)
    cores = os.cpu_count()
    print(f"frame {args.width} x {args.height} GeoColor, {args.rounds} rounds, medians in seconds")
    print(f"one core : native {m1:.4f}  numpy {mn:.4f}  ratio {m1 / mn:.3f} (goal <= 0.5)")
    print(f"all cores: native {ma:.4f}  numpy {mn:.4f}  ratio {ma / mn:.3f}  speed-up {m1 / ma:.2f} on {cores} cores")
    print(f"PNG encode (apart): default {statistics.median(p[0] for p in png):.4f}  "
          f"fast {statistics.median(p[1] for p in png):.4f}")


if __name__ == "__main__":
    main()
