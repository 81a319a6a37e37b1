#!/usr/bin/env python3
"""Writes the real-column fixture and an independent numpy CAPE/CIN/LCL reference for the calc tests.

    python3 make_reference.py FOLDER

FOLDER holds the NOAA files (grib2-noaa/ of the test-data collection; or set CORVANE_SHARED_TESTDATA to
the collection).

1. gfs_columns.json: a crop (25-47.5 N, 250-290 E, 10 x 17 points) of NOAA GFS 2.5-degree analysis
   gfs.t00z.pgrb2.2p50.f000 (grib2-noaa/ of the collection; also demo/data), read with ecCodes' grib_get_data (the
   decoder oracle, not our code): t, r, gh, u, v on the 31 isobaric levels, and sp, orog, 2t, 2sh, 10u, 10v.
   Relative humidity becomes a mixing ratio with e = r/100 * es(T) (es: the saturation vapour pressure of
   the reference constant set, over liquid water); 2 m specific humidity q becomes q / (1 - q); heights
   above ground are gh - orog. Volumes are level-major, bottom level (1000 hPa) first.
   nam_columns.json: the same for a crop (grid points i 40-63, j 8-19, 24 x 12 points, the southern
   United States) of NCEP NAM 12-hour forecast fh.0012_tl.press_gr.awp211.grb2 (Lambert grid 211, 19
   isobaric levels 1000-100 hPa). That file has no 2 m fields and no orography: the surface values are
   those of its lowest 30-hPa layer above the ground (t, r, u, v of pressureFromGroundLayer 0-30 hPa),
   and the surface height is gh interpolated linearly in ln p at the surface pressure.
2. gfs_reference.json, nam_reference.json: surface-based, mixed-layer and most-unstable CAPE, CIN and LCL height of every
   column (levels at or below the surface pressure dropped), computed here from textbook formulas:
   Bolton (1980) eq. 15 LCL temperature and eq. 43 theta-e, a dry adiabat carrying the parcel's mixing
   ratio below the LCL, a pseudoadiabat integrated with 1-hPa fourth-order Runge-Kutta steps above it,
   virtual temperature T(1 + 0.61 w), and trapezoidal buoyancy integration in height. The parcels are
   defined as the library defines them (mixed layer: mean of the layer midpoints of the lowest 100 hPa;
   most unstable: largest theta-e within 300 hPa, here Bolton's theta-e). CAPE is
   the positive area of every buoyant layer from the bottom of the first buoyant layer at or above
   the parcel's LCL upward, CIN the negative area below the level of free convection (the LFC height):
   the bottom of the lowest of those layers from which the energy gained stays positive up to the
   layer of most positive area. Both from the parcel's origin level upward; a parcel with no positive
   buoyancy at or above its LCL has none. This differs on purpose in its details (LCL fit, parcel model of the LFC search,
   mixed-layer weighting) from the library, so agreement is checked with a tolerance.
"""
import json
import math
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
if len(sys.argv) > 1:
    DATA = Path(sys.argv[1])
elif os.environ.get("CORVANE_SHARED_TESTDATA"):
    DATA = Path(os.environ["CORVANE_SHARED_TESTDATA"]) / "grib2-noaa"
else:
    sys.exit("usage: make_reference.py FOLDER (the folder of the NOAA GRIB2 files)")
GFS = DATA / "gfs.t00z.pgrb2.2p50.f000"
NAM = DATA / "fh.0012_tl.press_gr.awp211.grb2"
LAT_N, LAT_S, LON_W, LON_E = 47.5, 25.0, 250.0, 290.0
RD, RV, CP, LV, EPS, G = 287.04749097718457, 461.52311572606084, 1004.6662184201462, 2500840.0, 0.6219569100577033, 9.80665
KAPPA = RD / CP


def es_ref(tk):
    return 611.2 * (273.16 / tk) ** (2359.3219881343607 / RV) * np.exp(
        (LV / 273.16 - (LV - 2359.3219881343607 * (tk - 273.16)) / tk) / RV)


def grib_values(path, where):
    out = subprocess.run(["grib_get_data", "-F", "%.9g", "-w", where, str(path)], check=True,
                         capture_output=True, text=True).stdout.split("\n")
    return [tuple(float(x) for x in line.split()) for line in out[1:] if len(line.split()) == 3]


def read_field(where):
    vals = {}
    for lat, lon, v in grib_values(GFS, where):
        if LAT_S <= lat <= LAT_N and LON_W <= lon <= LON_E:
            vals[(lat, lon)] = v
    return vals


def f32(a):
    return [float(np.float32(x)) for x in np.asarray(a).ravel()]


def rh_to_mixing_ratio(r, t_k, p_pa):
    e = np.clip(r, 0, None) / 100.0 * es_ref(t_k)
    return EPS * e / (p_pa - e)


def extract_nam():
    ni, i0, i1, j0, j1 = 93, 40, 64, 8, 20
    levels = [1000, 950, 900, 850, 800, 750, 700, 650, 600, 550, 500, 450, 400, 350, 300, 250, 200, 150, 100]

    def grid(where):
        vals = grib_values(NAM, where)
        return np.array([vals[j * ni + i][2] for j in range(j0, j1) for i in range(i0, i1)])

    def latlon():
        vals = grib_values(NAM, "shortName=sp")
        return [[vals[j * ni + i][0], vals[j * ni + i][1]] for j in range(j0, j1) for i in range(i0, i1)]

    vol = {k: np.array([grid(f"shortName={k},typeOfLevel=isobaricInhPa,level={lev}") for lev in levels])
           for k in ("t", "r", "gh", "u", "v")}
    layer = {k: grid(f"shortName={k},typeOfLevel=pressureFromGroundLayer,level=3000") for k in ("t", "r", "u", "v")}
    sp = grid("shortName=sp")
    lnp = np.log(np.array(levels, dtype=float) * 100.0)
    zs = []
    for c in range(sp.size):
        # gh against ln p, extended linearly beyond the 1000-hPa level.
        gh = vol["gh"][:, c]
        x = math.log(sp[c])
        k = 0 if x >= lnp[1] else max(i for i in range(len(levels) - 1) if lnp[i] >= x)
        zs.append(gh[k] + (gh[k + 1] - gh[k]) * (x - lnp[k]) / (lnp[k + 1] - lnp[k]))
    zs = np.array(zs)
    t_k = vol["t"]
    p_pa = np.array(levels, dtype=float)[:, None] * 100.0 * np.ones_like(t_k)
    ll = latlon()
    return {
        "source": "NCEP NAM fh.0012_tl.press_gr.awp211.grb2 (grid 211), crop i 40-63 j 8-19, via ecCodes grib_get_data",
        "nx": i1 - i0, "ny": j1 - j0, "nz": len(levels), "levels_hpa": levels,
        "lat_points": f32([x[0] for x in ll]), "lon_points": f32([x[1] for x in ll]),
        "temperature_c": f32(t_k - 273.15), "qvapor_kgkg": f32(rh_to_mixing_ratio(vol["r"], t_k, p_pa)),
        "height_agl_m": f32(vol["gh"] - zs[None, :]), "u_ms": f32(vol["u"]), "v_ms": f32(vol["v"]),
        "psfc_pa": f32(sp), "t2_k": f32(layer["t"]),
        "q2_kgkg": f32(rh_to_mixing_ratio(layer["r"], layer["t"], sp - 1500.0)),
        "u10_ms": f32(layer["u"]), "v10_ms": f32(layer["v"]),
    }


def write_reference(columns, name):
    c = columns
    levels = c["levels_hpa"]
    n = c["nx"] * c["ny"]
    arr = {k: np.array(c[k]) for k in ("temperature_c", "qvapor_kgkg", "height_agl_m", "psfc_pa", "t2_k", "q2_kgkg")}
    refs = []
    for pt in range(n):
        psfc = arr["psfc_pa"][pt] / 100.0
        P = [psfc]
        T = [arr["t2_k"][pt] - 273.15]
        W = [arr["q2_kgkg"][pt]]
        H = [0.0]
        for k, lev in enumerate(levels):
            if lev >= psfc:
                continue
            P.append(float(lev))
            T.append(arr["temperature_c"][k * n + pt])
            W.append(arr["qvapor_kgkg"][k * n + pt])
            H.append(arr["height_agl_m"][k * n + pt])
        P, T, W, H = map(np.array, (P, T, W, H))
        W = np.maximum(W, 1e-10)
        rec = {"point": pt}
        for kind in ("sb", "ml", "mu"):
            cape, cin, lcl, origin, lfc = column_cape(P, T, W, H, kind)
            rec[kind] = {"cape": cape, "cin": cin, "lcl_m": lcl, "origin_hpa": origin, "lfc_m": lfc}
        refs.append(rec)
    (HERE / name).write_text(json.dumps(
        {"source": "make_reference.py numpy oracle over the columns fixture", "columns": refs}, indent=0) + "\n")


def main():
    lats = [LAT_N - 2.5 * j for j in range(int((LAT_N - LAT_S) / 2.5) + 1)]
    lons = [LON_W + 2.5 * i for i in range(int((LON_E - LON_W) / 2.5) + 1)]
    nx, ny = len(lons), len(lats)

    def grid(where):
        f = read_field(where)
        return np.array([[f[(la, lo)] for lo in lons] for la in lats]).ravel()

    levels = [1000, 975, 950, 925, 900, 850, 800, 750, 700, 650, 600, 550, 500, 450, 400, 350, 300, 250,
              200, 150, 100, 70, 50, 30, 20, 10, 7, 5, 3, 2, 1]
    vol = {k: [] for k in ("t", "r", "gh", "u", "v")}
    for lev in levels:
        for k in vol:
            vol[k].append(grid(f"shortName={k},typeOfLevel=isobaricInhPa,level={lev}"))
    sfc = {k: grid(f"shortName={k}") for k in ("sp", "orog", "2t", "2sh", "10u", "10v")}
    t_k = np.array(vol["t"])
    p_pa = np.array(levels, dtype=float)[:, None] * 100.0 * np.ones_like(t_k)
    q = rh_to_mixing_ratio(np.array(vol["r"]), t_k, p_pa)
    hagl = np.array(vol["gh"]) - sfc["orog"][None, :]
    q2 = sfc["2sh"] / (1.0 - sfc["2sh"])

    columns = {
        "source": "NOAA GFS 2.5-degree analysis gfs.t00z.pgrb2.2p50.f000, crop 25-47.5N 250-290E, via ecCodes grib_get_data",
        "nx": nx, "ny": ny, "nz": len(levels), "levels_hpa": levels,
        "lat_points": [la for la in lats for _ in lons], "lon_points": [lo for _ in lats for lo in lons],
        "temperature_c": f32(t_k - 273.15), "qvapor_kgkg": f32(q), "height_agl_m": f32(hagl),
        "u_ms": f32(vol["u"]), "v_ms": f32(vol["v"]), "psfc_pa": f32(sfc["sp"]), "t2_k": f32(sfc["2t"]),
        "q2_kgkg": f32(q2), "u10_ms": f32(sfc["10u"]), "v10_ms": f32(sfc["10v"]),
    }
    (HERE / "gfs_columns.json").write_text(json.dumps(columns, separators=(",", ":")) + "\n")
    write_reference(columns, "gfs_reference.json")
    # Both sides read the stored (float32-rounded) values, so the reference sees the test's inputs.
    nam = extract_nam()
    (HERE / "nam_columns.json").write_text(json.dumps(nam, separators=(",", ":")) + "\n")
    write_reference(nam, "nam_reference.json")


def dewpoint_k(p_hpa, w):
    e = p_hpa * w / (w + EPS)
    lo, hi = 150.0, 330.0
    for _ in range(80):  # bisection on the reference saturation vapour pressure
        mid = 0.5 * (lo + hi)
        if es_ref(mid) / 100.0 > e:
            hi = mid
        else:
            lo = mid
    return 0.5 * (lo + hi)


def bolton_tlcl(tk, tdk):
    return 1.0 / (1.0 / (tdk - 56.0) + math.log(tk / tdk) / 800.0) + 56.0


def theta_e_bolton(p, tk, w):
    tdk = dewpoint_k(p, w)
    tl = bolton_tlcl(tk, tdk)
    r = w * 1000.0
    return tk * (1000.0 / p) ** (0.2854 * (1 - 0.00028 * r)) * math.exp((3.376 / tl - 0.00254) * r * (1 + 0.00081 * r))


def moist_slope(p, tk):
    es = es_ref(tk) / 100.0
    rs = EPS * es / (p - es)
    return ((RD * tk + LV * rs) / (CP + LV * LV * rs * EPS / (RD * tk * tk))) / p


def column_cape(P, T, W, H, kind):
    TK = T + 273.15
    if kind == "sb":
        p0, t0, w0 = P[0], TK[0], W[0]
    elif kind == "mu":
        idx = [i for i in range(len(P)) if P[i] >= P[0] - 300.0]
        best = max(idx, key=lambda i: (theta_e_bolton(P[i], TK[i], W[i]), -i))
        p0, t0, w0 = P[best], TK[best], W[best]
    else:
        # The mixed layer as the library defines it: the mean of the layer midpoints (surface and top
        # point weight 1, every level inside weight 2) of potential temperature, dewpoint and pressure;
        # the mixing ratio of the mean dewpoint at the mean pressure is carried to the surface.
        top = P[0] - 100.0
        inside = [i for i in range(1, len(P)) if P[i] > top]
        lp = np.log(P[::-1])
        t_top = np.interp(math.log(top), lp, TK[::-1])
        td_all = np.array([dewpoint_k(P[i], W[i]) for i in range(len(P))])
        td_top = np.interp(math.log(top), lp, td_all[::-1])
        wts = [1.0] + [2.0] * len(inside) + [1.0]
        ps = [P[0]] + [P[i] for i in inside] + [top]
        th = [TK[0] * (1000.0 / P[0]) ** KAPPA] + [TK[i] * (1000.0 / P[i]) ** KAPPA for i in inside] + [t_top * (1000.0 / top) ** KAPPA]
        tds = [td_all[0]] + [td_all[i] for i in inside] + [td_top]
        thm = np.dot(wts, th) / sum(wts)
        tdm = np.dot(wts, tds) / sum(wts)
        pm = np.dot(wts, ps) / sum(wts)
        em = es_ref(tdm) / 100.0
        p0, t0, w0 = P[0], thm * (P[0] / 1000.0) ** KAPPA, EPS * em / (pm - em)
    theta = t0 * (1000.0 / p0) ** KAPPA
    tl = bolton_tlcl(t0, dewpoint_k(p0, w0))
    plcl = 1000.0 * (tl / theta) ** (1.0 / KAPPA)
    lcl_h = float(np.interp(plcl, P[::-1], H[::-1]))

    # Parcel temperature at every level: dry below the LCL, pseudoadiabat (1 hPa RK4) above.
    def moist_to(p_from, t_from, p_to):
        n = max(1, int(math.ceil(abs(p_to - p_from))))
        h = (p_to - p_from) / n
        p, t = p_from, t_from
        for _ in range(n):
            k1 = h * moist_slope(p, t)
            k2 = h * moist_slope(p + h / 2, t + k1 / 2)
            k3 = h * moist_slope(p + h / 2, t + k2 / 2)
            k4 = h * moist_slope(p + h, t + k3)
            t += (k1 + 2 * k2 + 2 * k3 + k4) / 6
            p += h
        return t

    tvp = np.empty(len(P))
    pm, tm = plcl, tl
    for i, p in enumerate(P):
        if p >= plcl:
            tvp[i] = theta * (p / 1000.0) ** KAPPA * (1 + 0.61 * w0)
        else:
            tm = moist_to(pm, tm, p)
            pm = p
            es = es_ref(tm) / 100.0
            tvp[i] = tm * (1 + 0.61 * EPS * es / (p - es))
    tve = TK * (1 + 0.61 * W)
    # Only the parcel's own path counts: from its origin level upward.
    i0 = int(np.argmax(P <= p0))
    tvp, tve, Hc = tvp[i0:], tve[i0:], H[i0:]
    b = (tvp - tve) / tve
    seg = G * 0.5 * (b[1:] + b[:-1]) * np.diff(Hc)
    # Free convection starts at or above the LCL: warmth of a mixed parcel over a surface inversion
    # below its LCL is no CAPE.
    pc = P[i0:]
    if not np.any((b > 0) & (pc <= plcl)):
        return 0.0, 0.0, lcl_h, float(p0), None
    # Every buoyant layer counts, from the bottom of the first one met at or above the LCL (the last
    # rise at or below its first buoyant level; none for a parcel buoyant from its origin): the
    # negative area between two buoyant layers is neither CAPE nor CIN.
    first = int(np.argmax((b > 0) & (pc <= plcl)))
    rises = [i for i in range(1, first + 1) if b[i - 1] <= 0 < b[i]]
    ix = rises[-1] if rises else 0
    cape = float(sum(u for i, u in enumerate(seg, start=1) if u > 0 and i >= ix))
    # CIN ends at the level of free convection: of the bottoms of the buoyant layers from ix up, the
    # lowest from which the energy gained stays positive up to the layer of most positive area.
    bottoms = [ix] + [i for i in range(first + 1, len(b)) if b[i - 1] <= 0 < b[i]]
    ends = bottoms[1:] + [len(b)]
    areas = [sum(max(seg[i - 1], 0.0) for i in range(max(lo, 1), hi)) for lo, hi in zip(bottoms, ends)]
    main_layer = int(np.argmax(areas))
    free = bottoms[main_layer]
    for lo in bottoms[:main_layer]:
        if np.all(np.cumsum(seg[lo:bottoms[main_layer] - 1]) >= 0):
            free = lo
            break
    cin = float(sum(u for i, u in enumerate(seg, start=1) if u < 0 and i <= free))
    # LFC: the zero crossing of that rise, linear in height (the LCL when buoyant from the start).
    lfc = lcl_h if free == 0 else float(Hc[free - 1] + (Hc[free] - Hc[free - 1]) * (0 - b[free - 1]) / (b[free] - b[free - 1]))
    return cape, cin, lcl_h, float(p0), max(lfc, lcl_h)


if __name__ == "__main__":
    main()
