"""Writes reduction_oracle.bin: 48 hourly input arrays on a 4 x 3 grid with NaN sprinkled, and the
windowed reductions of them as numpy computes them. Run by hand from this folder; the build never
runs it.

Layout, all little-endian binary64, n = 12 points:
  T[48][n] K, RH[48][n] %, TD[48][n] K, APCP[48][n] mm, WIND[48][n] m/s  (hour 1 first)
  the 36 two-metre products in catalogue order (temperature, RH, dewpoint, VPD from RH; max, min,
  range; 0-24, 24-48, 0-48 h), each [n]
  VPD from the dewpoint (RH absent) max, min, range over the three windows, each [n]
  qpf_6h at F024, qpf_24h at F024, qpf_total at F048 (inches), each [n]
  10 m wind run max at F048, 0-24 h max, 24-48 h max (knots), each [n]
"""

import numpy as np

N, HOURS = 12, 48
rng = np.random.default_rng(20240501)


def sprinkle(a, fraction=0.06):
    a = a.copy()
    a[rng.random(a.shape) < fraction] = np.nan
    return a


t = sprinkle(rng.uniform(255.0, 310.0, (HOURS, N)))
rh = sprinkle(rng.uniform(-3.0, 106.0, (HOURS, N)))  # out of range values are clamped
td = sprinkle(t - rng.uniform(0.0, 25.0, (HOURS, N)))
apcp = sprinkle(rng.exponential(1.5, (HOURS, N)), 0.01)
wind = sprinkle(rng.uniform(0.0, 30.0, (HOURS, N)))
# One point is missing in every hour: no value, not an extreme one.
t[:, 5] = np.nan
rh[:, 7] = np.nan


def es(c):
    return 6.112 * np.exp(17.67 * c / (c + 243.5))


tc = t - 273.15
variables = [tc, np.clip(rh, 0.0, 100.0), td - 273.15, es(tc) * (1.0 - np.clip(rh / 100.0, 0.0, 1.0))]
deficit = es(tc) - es(td - 273.15)
vpd_td = np.where(np.isnan(deficit), np.nan, np.maximum(deficit, 0.0))
windows = [slice(0, 24), slice(24, 48), slice(0, 48)]


def stats(values):
    out = []
    for stat in ("max", "min", "range"):
        for w in windows:
            hi = np.fmax.reduce(values[w], axis=0)
            lo = np.fmin.reduce(values[w], axis=0)
            out.append({"max": hi, "min": lo, "range": hi - lo}[stat])
    return out


products = [a for v in variables for a in stats(v)] + stats(vpd_td)
qpf = [np.sum(apcp[18:24], axis=0) / 25.4, np.sum(apcp[0:24], axis=0) / 25.4, np.sum(apcp[0:48], axis=0) / 25.4]
knots = [np.fmax.reduce(wind[0:48], axis=0) * 1.9438445, np.fmax.reduce(wind[0:24], axis=0) * 1.9438445,
         np.fmax.reduce(wind[24:48], axis=0) * 1.9438445]
np.concatenate([a.ravel() for a in [t, rh, td, apcp, wind] + products + qpf + knots]).astype("<f8").tofile(
    "reduction_oracle.bin")
