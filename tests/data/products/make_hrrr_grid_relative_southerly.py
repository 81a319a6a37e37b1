"""Writes hrrr_grid_relative_southerly.grib2: the surface pressure, orography, 2 m temperature and
dewpoint constants of beside_direct/hrrr_constant_southerly.grib2 (the real HRRR CONUS Lambert grid),
and a 10 m wind from due south at 10 m/s everywhere given along the grid's x and y axes (resolution
and component flags 8), so a reader must turn it to east and north.

The grid components come from pyproj, not from the cone formula a reader uses: at each point the
unit north on the grid's plane is the step from (lat, lon) to (lat + 0.001, lon) projected with the
grid's own Lambert conformal (standard parallels 38.5, central meridian -97.5, sphere 6371229 m).
Values are packed in 10 bits (under 0.01 m/s; grid-complex packing with second-order differencing).

Run once with a Python that has eccodes, pyproj and numpy:
    python make_hrrr_grid_relative_southerly.py
"""
from pathlib import Path

import eccodes
import numpy as np
from pyproj import Proj

HERE = Path(__file__).resolve().parent
SRC = HERE / "beside_direct" / "hrrr_constant_southerly.grib2"
OUT = HERE / "hrrr_grid_relative_southerly.grib2"
SPEED = 10.0

out = bytearray()
with open(SRC, "rb") as f:
    while (h := eccodes.codes_grib_new_from_file(f)) is not None:
        number = eccodes.codes_get(h, "parameterNumber")
        if eccodes.codes_get(h, "parameterCategory") == 2 and number in (2, 3):
            lcc = Proj(proj="lcc", lat_1=eccodes.codes_get(h, "Latin1InDegrees"),
                       lat_2=eccodes.codes_get(h, "Latin2InDegrees"), lat_0=38.5,
                       lon_0=eccodes.codes_get(h, "LoVInDegrees") - 360.0, R=6371229.0)
            lat = eccodes.codes_get_array(h, "latitudes")
            lon = eccodes.codes_get_array(h, "longitudes")
            x0, y0 = lcc(lon, lat)
            x1, y1 = lcc(lon, lat + 0.001)
            dx, dy = x1 - x0, y1 - y0
            norm = np.hypot(dx, dy)
            values = SPEED * (dx if number == 2 else dy) / norm
            eccodes.codes_set(h, "resolutionAndComponentFlags", 8)
            eccodes.codes_set(h, "packingType", "grid_complex_spatial_differencing")
            eccodes.codes_set(h, "bitsPerValue", 10)
            eccodes.codes_set_values(h, values)
        out += eccodes.codes_get_message(h)
        eccodes.codes_release(h)
OUT.write_bytes(bytes(out))
print(OUT.name, len(out), "bytes")
