"""Cuts the WRF map fixtures of the projected map render tests from full WRF output files.

Usage: python make_map_fixtures.py SOURCE_FOLDER (the folder holding wrf_tip_d1.nc, wrf_cropped.nc,
wrf_d01_allvars_cropped.nc and wrf_d01_allvars_cropped_compressed.nc).

Each fixture keeps the named variables exactly as stored (type, packing attributes, units,
description; deflated), the Times text and every global attribute, so a reader sees the file's own
projection attributes and packed values.
"""

import sys
from pathlib import Path

import netCDF4

# source file, fixture name, variables kept
FIXTURES = [
    ("wrf_tip_d1.nc", "wrf_tip_d1_t2.nc", ("Times", "XLAT", "XLONG", "T2")),
    ("wrf_cropped.nc", "wrf_cropped_t2.nc", ("Times", "XLAT", "XLONG", "T2")),
    ("wrf_d01_allvars_cropped.nc", "wrf_d01_wind.nc", ("Times", "XLAT", "XLONG", "T2", "U10", "V10")),
    ("wrf_d01_allvars_cropped_compressed.nc", "wrf_d01_packed_t2.nc", ("Times", "XLAT", "XLONG", "T2")),
]


def cut(source, target, names):
    with netCDF4.Dataset(source) as src, netCDF4.Dataset(target, "w", format="NETCDF4") as dst:
        for name in names:
            for dim in src.variables[name].dimensions:
                if dim not in dst.dimensions:
                    dst.createDimension(dim, len(src.dimensions[dim]))
        for name in names:
            var = src.variables[name]
            var.set_auto_maskandscale(False)
            fill = var.getncattr("_FillValue") if "_FillValue" in var.ncattrs() else None
            out = dst.createVariable(name, var.dtype, var.dimensions, zlib=True, complevel=9, shuffle=True,
                                     fill_value=fill)
            out.set_auto_maskandscale(False)
            for attr in var.ncattrs():
                if attr != "_FillValue":
                    out.setncattr(attr, var.getncattr(attr))
            out[:] = var[:]
        for attr in src.ncattrs():
            dst.setncattr(attr, src.getncattr(attr))


def main():
    folder = Path(sys.argv[1])
    here = Path(__file__).resolve().parent
    for source, target, names in FIXTURES:
        cut(folder / source, here / target, names)
        print(target, (here / target).stat().st_size)


if __name__ == "__main__":
    main()
