"""Direction of the x axis of the NAM 211 grid at every point (nam_grid_turn.f32).

The NAM fixtures (nam_surface.grib2, nam_pressure.grib2) carry u and v along the axes of their
Lambert grid. The reference is computed with numpy alone from the grid's coordinates as ecCodes
lists them: at each point the direction of the grid's row is the mean of the great-circle bearings
to the next and from the previous point of the row, so no projection formula is involved. Output:
little-endian float32 angles in radians, counter-clockwise from east, north row first and west to
east (the decoded order); east and north winds are then u cos a - v sin a and u sin a + v cos a.

Usage: make_wind_turn_reference.py (needs grib_get_data and numpy)
"""

import subprocess
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent


def bearing(lat1, lon1, lat2, lon2):
    p1, p2, dl = np.radians(lat1), np.radians(lat2), np.radians(lon2 - lon1)
    return np.arctan2(np.sin(dl) * np.cos(p2), np.cos(p1) * np.sin(p2) - np.sin(p1) * np.cos(p2) * np.cos(dl))


def main():
    out = subprocess.run(["grib_get_data", "-w", "shortName=10u", "-L", "%.7f %.7f",
                          str(HERE / "nam_surface.grib2")], check=True, capture_output=True, text=True).stdout
    rows = np.array([line.split() for line in out.splitlines()[1:] if line.strip()], dtype=np.float64)
    nx, ny = 93, 65
    # ecCodes lists the points as the file stores them: rows south to north.
    lat = rows[:, 0].reshape(ny, nx)[::-1]
    lon = rows[:, 1].reshape(ny, nx)[::-1]
    fwd = np.empty_like(lat)
    back = np.empty_like(lat)
    fwd[:, :-1] = bearing(lat[:, :-1], lon[:, :-1], lat[:, 1:], lon[:, 1:])
    back[:, 1:] = bearing(lat[:, 1:], lon[:, 1:], lat[:, :-1], lon[:, :-1]) + np.pi
    fwd[:, -1] = back[:, -1]
    back[:, 0] = fwd[:, 0]
    b = np.arctan2(np.sin(fwd) + np.sin(back), np.cos(fwd) + np.cos(back))
    turn = np.angle(np.exp(1j * (np.pi / 2 - b)))
    (HERE / "nam_grid_turn.f32").write_bytes(turn.astype("<f4").tobytes())
    print("largest turn (deg):", np.degrees(np.abs(turn)).max())


if __name__ == "__main__":
    main()
