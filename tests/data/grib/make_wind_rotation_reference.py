"""Earth-relative 10 m winds of eta_wind10m.grib2 (NAM, Lambert, u and v along the grid's axes).

The fixture is the 10 m u and v messages of eta.grb (grib_copy -w shortName=10u/10v). The reference
turns them with numpy alone from the grid's own coordinates as ecCodes computes them: at each point
the direction of the grid's x axis is the mean of the great-circle bearings to the next and from the
previous point of its row, so no projection formula is involved. Output: eta_wind10m_earth.f32,
little-endian float32, u then v, each north row first and west to east (the extracted order).

Usage: make_wind_rotation_reference.py (needs grib_get_data and numpy)
"""

import subprocess
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
FIXTURE = HERE / "eta_wind10m.grib2"


def decode(short_name):
    out = subprocess.run(["grib_get_data", "-w", f"shortName={short_name}", "-F", "%.9g", "-L", "%.7f %.7f",
                          str(FIXTURE)],
                         check=True, capture_output=True, text=True).stdout
    rows = [line.split() for line in out.splitlines()[1:] if line.strip()]
    return np.array(rows, dtype=np.float64)


def bearing(lat1, lon1, lat2, lon2):
    p1, p2, dl = np.radians(lat1), np.radians(lat2), np.radians(lon2 - lon1)
    return np.arctan2(np.sin(dl) * np.cos(p2), np.cos(p1) * np.sin(p2) - np.sin(p1) * np.cos(p2) * np.cos(dl))


def main():
    u = decode("10u")
    v = decode("10v")
    nx, ny = 93, 65
    # ecCodes lists the points as the file stores them: rows south to north (scanning mode 64).
    lat = u[:, 0].reshape(ny, nx)[::-1]
    lon = u[:, 1].reshape(ny, nx)[::-1]
    ug = u[:, 2].reshape(ny, nx)[::-1]
    vg = v[:, 2].reshape(ny, nx)[::-1]
    fwd = np.empty_like(lat)
    back = np.empty_like(lat)
    fwd[:, :-1] = bearing(lat[:, :-1], lon[:, :-1], lat[:, 1:], lon[:, 1:])
    back[:, 1:] = bearing(lat[:, 1:], lon[:, 1:], lat[:, :-1], lon[:, :-1]) + np.pi
    fwd[:, -1] = back[:, -1]
    back[:, 0] = fwd[:, 0]
    b = np.arctan2(np.sin(fwd) + np.sin(back), np.cos(fwd) + np.cos(back))
    beta = np.pi / 2 - b  # the x axis, counter-clockwise from east
    ue = ug * np.cos(beta) - vg * np.sin(beta)
    ve = ug * np.sin(beta) + vg * np.cos(beta)
    data = np.concatenate([ue.ravel(), ve.ravel()]).astype("<f4").tobytes()
    (HERE / "eta_wind10m_earth.f32").write_bytes(data)
    print("max turn (deg):", np.degrees(np.abs(np.angle(np.exp(1j * beta)))).max())


if __name__ == "__main__":
    main()
