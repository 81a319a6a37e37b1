"""Cuts the WRF lattice fixtures of the array rendering tests from full WRF output files.

Usage: python make_fixtures.py SOURCE_FOLDER (the folder holding wrf_tip_d1.nc, geo_em_d01_lambert.nc,
met_em.d01.2005-08-28_12:00:00.nc, wrf_cropped.nc and wrf_d01_allvars_cropped.nc).

Each fixture keeps the latitude and longitude variables as stored (float32, with their leading Time
axis when they had one, first time only), the projection attributes, and the grid rows and columns
it kept ("south_north_index", "west_east_index"), so a test can fit x = x0 + j DX on a subsample.
"""

import sys
from pathlib import Path

import netCDF4
import numpy as np

ATTRS = ("MAP_PROJ", "TRUELAT1", "TRUELAT2", "STAND_LON", "CEN_LAT", "CEN_LON", "DX", "DY", "corner_lats",
         "corner_lons")

# source file, fixture name, lat/lon variable names, NetCDF format, keep every n-th row and column
# (plus the last one).
FIXTURES = [
    ("wrf_tip_d1.nc", "wrf_tip_d1_cut.nc", ("XLAT", "XLONG"), "NETCDF4", 11),
    ("geo_em_d01_lambert.nc", "geo_em_d01_cut.nc", ("XLAT_M", "XLONG_M"), "NETCDF4", 11),
    ("met_em.d01.2005-08-28_12:00:00.nc", "met_em_d01_cut.nc", ("XLAT_M", "XLONG_M"), "NETCDF3_CLASSIC", 1),
    ("wrf_cropped.nc", "wrf_cropped_cut.nc", ("XLAT", "XLONG"), "NETCDF4", 1),
    ("wrf_d01_allvars_cropped.nc", "wrf_d01_allvars_cut.nc", ("XLAT", "XLONG"), "NETCDF4", 1),
]


def kept(n, step):
    idx = list(range(0, n, step))
    if idx[-1] != n - 1:
        idx.append(n - 1)
    return np.array(idx, dtype=np.int32)


def cut(source, target, names, fmt, step):
    with netCDF4.Dataset(source) as src, netCDF4.Dataset(target, "w", format=fmt) as dst:
        first = src.variables[names[0]]
        ny, nx = first.shape[-2:]
        rows, cols = kept(ny, step), kept(nx, step)
        dims = first.dimensions
        timed = len(dims) == 3
        if timed:
            dst.createDimension(dims[0], 1)
        dst.createDimension(dims[-2], len(rows))
        dst.createDimension(dims[-1], len(cols))
        for name in names:
            var = src.variables[name]
            var.set_auto_maskandscale(False)
            data = var[0] if timed else var[:]
            data = np.asarray(data)[np.ix_(rows, cols)]
            out = dst.createVariable(name, var.dtype, var.dimensions)
            out[:] = data[None] if timed else data
        dst.createVariable("south_north_index", "i4", (dims[-2],))[:] = rows
        dst.createVariable("west_east_index", "i4", (dims[-1],))[:] = cols
        for attr in ATTRS:
            if attr in src.ncattrs():
                dst.setncattr(attr, src.getncattr(attr))


def main():
    folder = Path(sys.argv[1])
    here = Path(__file__).resolve().parent
    for source, target, names, fmt, step in FIXTURES:
        cut(folder / source, here / target, names, fmt, step)
        print(target, (here / target).stat().st_size)


if __name__ == "__main__":
    main()
