"""Anchor of windowed_compute_bench: the same 43 reductions with numpy on arrays of the same size
(np.fmax / np.fmin reductions, vectorised VPD, one core unless numpy's BLAS threads say otherwise).

    python windowed_compute_anchor.py [nx ny]
"""
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from measure import load, peak_rss_mb  # noqa: E402

nx, ny = (int(sys.argv[1]), int(sys.argv[2])) if len(sys.argv) > 2 else (1799, 1059)
n = nx * ny
k = np.arange(n, dtype=np.float64)
hours = range(1, 49)
t = np.stack([280 + 20 * np.sin(k * 1e-3 + h * 0.3) for h in hours])
rh = np.stack([50 + 50 * np.sin(k * 7e-4 + h * 0.2) for h in hours])
td = np.stack([272 + 5 * np.sin(k * 1e-3 + h * 0.1) for h in hours])
uh = np.stack([50 + 50 * np.sin(k * 5e-4 + h * 0.7) for h in hours])
wind = np.stack([10 + 10 * np.sin(k * 3e-4 + h * 1.0) for h in hours])


def es(c):
    return 6.112 * np.exp(17.67 * c / (c + 243.5))


def run():
    out = [np.fmax.reduce(uh[45:48]), np.fmax.reduce(uh)]
    for w in (slice(0, 48), slice(0, 24), slice(24, 48), slice(0, 48)):
        out.append(np.fmax.reduce(wind[w]) * 1.9438445)
    out.append(wind[47] * 1.9438445)
    tc = t - 273.15
    for values in (tc, np.clip(rh, 0, 100), td - 273.15, es(tc) * (1 - np.clip(rh / 100, 0, 1))):
        for w in (slice(0, 24), slice(24, 48), slice(0, 48)):
            hi, lo = np.fmax.reduce(values[w]), np.fmin.reduce(values[w])
            out += [hi.astype(np.float32), lo.astype(np.float32), (hi - lo).astype(np.float32)]
    return out


before = load()
best = float("inf")
for _ in range(3):
    s = time.perf_counter()
    run()
    best = min(best, time.perf_counter() - s)
print(f"numpy anchor 43 products, {nx}x{ny}: {best:.3f} s")
print(f"load {before} -> {load()}, peak resident {peak_rss_mb():.0f} MiB")
