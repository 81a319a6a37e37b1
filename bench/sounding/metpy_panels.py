"""MetPy's SkewT (with the surface parcel, its shading and wind barbs) and Hodograph of the GFS column of
tests/data/sounding, drawn by matplotlib's Agg backend into RGBA buffers of 1680 x 1120 and 720 x 600
pixels (benchmark only)."""
import json
import pathlib
import statistics
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from metpy.calc import parcel_profile  # noqa: E402
from metpy.plots import Hodograph, SkewT  # noqa: E402
from metpy.units import units  # noqa: E402

doc = json.loads((pathlib.Path(__file__).resolve().parents[2] / "tests/data/sounding/gfs_2p50_32.5N_97.5W.json").read_text())
keep = np.array(doc["pressure_hpa"]) >= 100.0
p = np.array(doc["pressure_hpa"])[keep] * units.hPa
t = np.array(doc["temperature_c"])[keep] * units.degC
td = np.array(doc["dewpoint_c"])[keep] * units.degC
u = (np.array(doc["u_ms"])[keep] * units("m/s")).to("knots")
v = (np.array(doc["v_ms"])[keep] * units("m/s")).to("knots")
z = np.array(doc["height_m_msl"])[keep]


def skewt():
    fig = plt.figure(figsize=(16.8, 11.2), dpi=100)
    skew = SkewT(fig, rotation=45)
    skew.plot(p, t, "r", linewidth=2)
    skew.plot(p, td, "g", linewidth=2)
    prof = parcel_profile(p, t[0], td[0]).to("degC")
    skew.plot(p, prof, "k--")
    skew.shade_cape(p, t, prof)
    skew.shade_cin(p, t, prof)
    skew.plot_barbs(p, u, v)
    skew.plot_dry_adiabats()
    skew.plot_moist_adiabats()
    skew.plot_mixing_lines()
    skew.ax.set_ylim(1050, 100)
    fig.canvas.draw()
    out = np.asarray(fig.canvas.buffer_rgba())
    plt.close(fig)
    return out


def hodograph():
    fig = plt.figure(figsize=(7.2, 6.0), dpi=100)
    ax = fig.add_subplot(1, 1, 1)
    h = Hodograph(ax, component_range=80)
    h.add_grid(increment=20)
    h.plot_colormapped(u, v, z - z[0])
    fig.canvas.draw()
    out = np.asarray(fig.canvas.buffer_rgba())
    plt.close(fig)
    return out


for name, draw in (("SkewT 1680x1120", skewt), ("Hodograph 720x600", hodograph)):
    shape = draw().shape
    times = []
    for _ in range(5):
        start = time.perf_counter()
        draw()
        times.append(time.perf_counter() - start)
    print(f"MetPy {name} ({shape[1]}x{shape[0]} buffer): median {statistics.median(times) * 1000:.1f} ms, "
          f"best {min(times) * 1000:.1f} ms")
