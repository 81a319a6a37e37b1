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

# The wider parameter set on the GFS column of tests/data/sounding (what from_column computes too).
import json
import pathlib

from metpy.calc import (bulk_shear, bunkers_storm_motion, downdraft_cape, k_index, lcl, parcel_profile,
                        precipitable_water, storm_relative_helicity, total_totals_index, lfc, el,
                        dewpoint_from_relative_humidity)

doc = json.loads((pathlib.Path(__file__).resolve().parents[2] / "tests/data/sounding/gfs_2p50_32.5N_97.5W.json").read_text())
p = np.array(doc["pressure_hpa"]) * units.hPa
z = np.array(doc["height_m_msl"]) * units.m
t = np.array(doc["temperature_c"]) * units.degC
td = np.array(doc["dewpoint_c"]) * units.degC
u = np.array(doc["u_ms"]) * units("m/s")
v = np.array(doc["v_ms"]) * units("m/s")
times = []
for _ in range(5):
    start = time.perf_counter()
    sb = surface_based_cape_cin(p, t, td)
    ml = mixed_layer_cape_cin(p, t, td, depth=100 * units.hPa)
    mu = most_unstable_cape_cin(p, t, td, depth=300 * units.hPa)
    prof = parcel_profile(p, t[0], td[0])
    l = lcl(p[0], t[0], td[0])
    f = lfc(p, t, td, prof)
    e = el(p, t, td, prof)
    dc = downdraft_cape(p, t, td)
    pw = precipitable_water(p, td, top=400 * units.hPa)
    rm, lm, mean = bunkers_storm_motion(p, u, v, z)
    srh1 = storm_relative_helicity(z, u, v, 1 * units.km, storm_u=rm[0], storm_v=rm[1])
    srh3 = storm_relative_helicity(z, u, v, 3 * units.km, storm_u=rm[0], storm_v=rm[1])
    sh = bulk_shear(p, u, v, height=z, depth=6 * units.km)
    k = k_index(p, t, td)
    tt = total_totals_index(p, t, td)
    times.append(time.perf_counter() - start)
print(f"MetPy GFS column: SB {sb[0]:.0f~P}/{sb[1]:.0f~P} ML {ml[0]:.0f~P} MU {mu[0]:.0f~P} DCAPE {dc[0]:.0f~P} "
      f"PW {pw.to('inch'):.2f~P} SRH1 {srh1[2]:.0f~P} SRH3 {srh3[2]:.0f~P} "
      f"shear6 {np.hypot(*sh).to('m/s'):.1f~P} K {k:.2f~P} TT {tt:.2f~P}")
print(f"MetPy GFS column parameters: median {statistics.median(times) * 1000:.1f} ms")
