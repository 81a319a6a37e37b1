"""Writes the small GLM flash files of the lightning tests (run with netCDF4-python):

    python make_glm_fixtures.py   # writes cases/*.nc beside this script

The real GOES files beside this script are copies of operational GLM-L2-LCFA files.
"""
import pathlib

import netCDF4
import numpy as np

HERE = pathlib.Path(__file__).resolve().parent / "cases"


def write(name, variables, start=None):
    """variables: name -> (dtype, values, attributes)."""
    HERE.mkdir(exist_ok=True)
    path = HERE / name
    with netCDF4.Dataset(path, "w", format="NETCDF4") as ds:
        if start is not None:
            ds.time_coverage_start = start
        for var, (dtype, values, attrs) in variables.items():
            values = np.asarray(values, dtype=dtype)
            ds.createDimension(f"n_{var}", len(values))
            fill = attrs.pop("_FillValue", None)
            v = ds.createVariable(var, dtype, (f"n_{var}",), fill_value=fill if fill is not None else False)
            v.set_auto_maskandscale(False)
            for k, a in attrs.items():
                v.setncattr(k, a)
            v[:] = values


f32, i16 = "f4", "i2"

# Two flashes, the second 1.5 s after the start.
write("basic.nc", {
    "flash_lat": (f32, [30.0, 31.0], {}),
    "flash_lon": (f32, [-97.0, -96.0], {}),
    "flash_frame_time_offset_of_first_event": (f32, [0.0, 1.5], {}),
    "flash_energy": (f32, [1e-14, 2e-14], {}),
    "flash_area": (f32, [1e7, 5e9], {}),
}, start="2024-05-02T12:00:00Z")

# Required variables of 10, 8 and 9 values; energy of 3; no area.
write("lengths.nc", {
    "flash_lat": (f32, np.arange(10) + 20.0, {}),
    "flash_lon": (f32, np.arange(8) - 100.0, {}),
    "flash_frame_time_offset_of_first_event": (f32, np.zeros(9), {}),
    "flash_energy": (f32, [1.0, 2.0, 3.0], {}),
}, start="2024-05-02T12:00:00Z")

# Fill within 0.4 masked, 0.5 kept; longitudes to wrap; unsigned 16-bit offsets and areas with
# their fill; a non-finite offset.
write("packed.nc", {
    "flash_lat": (f32, [50.4, 50.5, 10.0, 11.0, 12.0], {"_FillValue": np.float32(50.0)}),
    "flash_lon": (f32, [1.0, -180.0, 200.0, 3.0, 4.0], {}),
    "flash_frame_time_offset_of_first_event": (
        i16, [0, 0, -25536, 100, 0],
        {"_Unsigned": "true", "scale_factor": np.float32(0.0003814756), "add_offset": np.float32(-5.0)}),
    "flash_area": (i16, [0, 0, -1, -2, 7],
                   {"_FillValue": np.int16(-1), "_Unsigned": "true", "scale_factor": np.float32(2.0)}),
    "flash_energy": (f32, [0.0, 0.0, 1.0, np.nan, 2.0], {}),
}, start="2024-05-02T12:00:00.250Z")

# Empty required variables and no start time anywhere.
write("empty.nc", {
    "flash_lat": (f32, [], {}),
    "flash_lon": (f32, [], {}),
    "flash_frame_time_offset_of_first_event": (f32, [], {}),
})

# One flash, no time attribute.
write("no_time.nc", {
    "flash_lat": (f32, [30.0], {}),
    "flash_lon": (f32, [-97.0], {}),
    "flash_frame_time_offset_of_first_event": (f32, [np.nan], {}),
})

# No latitude variable.
write("no_lat.nc", {
    "flash_lon": (f32, [-97.0], {}),
    "flash_frame_time_offset_of_first_event": (f32, [0.0], {}),
}, start="2024-05-02T12:00:00Z")

# A flash with no time variable of either name.
write("no_offset.nc", {
    "flash_lat": (f32, [30.0], {}),
    "flash_lon": (f32, [-97.0], {}),
}, start="2024-05-02T12:00:00Z")
