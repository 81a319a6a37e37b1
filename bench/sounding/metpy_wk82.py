"""MetPy's surface-based, 100 hPa mixed-layer and 300 hPa most-unstable CAPE/CIN of the 200-level
Weisman-Klemp column built like tests/cpp/soundkit/wk82.hpp (benchmark only)."""
import math
import statistics
import time

import numpy as np
from metpy.calc import mixed_layer_cape_cin, most_unstable_cape_cin, surface_based_cape_cin
from metpy.units import units


def weisman_klemp(levels=200, top=16000.0):
    g, cp, rd = 9.80665, 1004.0, 287.04
    th0, thtr, ztr, ttr = 300.0, 343.0, 12000.0, 213.0
    theta = lambda z: th0 + (thtr - th0) * (z / ztr) ** 1.25 if z <= ztr else thtr * math.exp(g / (cp * ttr) * (z - ztr))
    dz = top / (levels - 1)
    pi, out = 1.0, []
    for k in range(levels):
        z = k * dz
        if k:
            pi -= g / (cp * theta(z - dz / 2)) * dz
        p = 1000.0 * pi ** (cp / rd)
        t = theta(z) * pi - 273.15
        rh = 1 - 0.75 * (z / ztr) ** 1.25 if z <= ztr else 0.25
        es = 6.112 * math.exp(17.67 * t / (t + 243.5))
        w = min(0.014, 0.622 * rh * es / (p - rh * es))
        e = w * p / (0.622 + w)
        lg = math.log(e / 6.112)
        out.append((p, t, min(t, 243.5 * lg / (17.67 - lg))))
    return [np.array(x) for x in zip(*out)]


p, t, td = weisman_klemp()
p, t, td = p * units.hPa, t * units.degC, td * units.degC
times = []
for _ in range(5):
    start = time.perf_counter()
    sb = surface_based_cape_cin(p, t, td)
    ml = mixed_layer_cape_cin(p, t, td, depth=100 * units.hPa)
    mu = most_unstable_cape_cin(p, t, td, depth=300 * units.hPa)
    times.append(time.perf_counter() - start)
print(f"MetPy SB/ML/MU CAPE: {sb[0]:.0f~P} {ml[0]:.0f~P} {mu[0]:.0f~P}")
print(f"MetPy three lifts: median {statistics.median(times) * 1000:.1f} ms, best {min(times) * 1000:.1f} ms")
