"""Writes synthetic ABI channels 4-16 for the real mesoscale scene of 2017-07-12 18:11Z.

Channel 5 keeps the 1 km grid of the real C01 file; channels 4 and 6-16 are on the 2 km grid whose
centres are the midpoints of 1 km pairs. Every value is DERIVED from the C01 reflectance r (a 2 x 2
mean on the 2 km grid), not observed: reflective channels are fixed fractions of r, emissive channels
a warm clear-sky temperature cooled in proportion to r, so bright cloud reads as cold cloud top. The
files let every composite recipe be drawn on a real navigation.

Usage: make_goes_synthetic_channels.py SOURCE_C01.nc OUT_DIR  (prints the written paths)
"""

import os
import sys

import netCDF4
import numpy as np

STAMP = "s20171931811268_e20171931811326_c20171931811382"
REFLECTIVE = {4: 0.3, 5: 0.6, 6: 0.4}
# channel: (clear-sky kelvin, cooling per unit reflectance)
EMISSIVE = {7: (305.0, 70.0), 8: (240.0, 20.0), 9: (250.0, 25.0), 10: (258.0, 30.0), 11: (290.0, 70.0),
            12: (262.0, 35.0), 13: (300.0, 80.0), 14: (299.0, 80.0), 15: (297.0, 78.0), 16: (285.0, 65.0)}


def write_channel(src, out_dir, channel, values, two_km):
    name = f"OR_ABI-L2-CMIPM1-M3C{channel:02d}_G16_{STAMP}.nc"
    path = os.path.join(out_dir, name)
    ny, nx = values.shape
    dst = netCDF4.Dataset(path, "w", format="NETCDF4")
    dst.setncatts({a: src.getncattr(a) for a in src.ncattrs()})
    dst.createDimension("y", ny)
    dst.createDimension("x", nx)
    for axis_name in ("x", "y"):
        v = src.variables[axis_name]
        out = dst.createVariable(axis_name, v.dtype, (axis_name,))
        out.setncatts({a: v.getncattr(a) for a in v.ncattrs()})
        scale, offset = np.float32(v.scale_factor), np.float32(v.add_offset)
        if two_km:
            out.scale_factor = np.float32(scale * np.float32(2))
            out.add_offset = np.float32(offset + scale / np.float32(2))
        out.set_auto_maskandscale(False)
        out[:] = np.arange(nx if axis_name == "x" else ny, dtype=v.dtype)
    proj = src.variables["goes_imager_projection"]
    p = dst.createVariable("goes_imager_projection", proj.dtype)
    p.setncatts({a: proj.getncattr(a) for a in proj.ncattrs()})
    reflective = channel <= 6
    scale, offset = (np.float32(0.0002442), np.float32(0.0)) if reflective else (np.float32(0.05), np.float32(150.0))
    cmi = dst.createVariable("CMI", np.int16, ("y", "x"), fill_value=np.int16(-1), zlib=True, complevel=4)
    cmi.scale_factor, cmi.add_offset = scale, offset
    cmi.valid_range = np.array([0, 4095], dtype=np.int16)
    cmi.units = "1" if reflective else "K"
    cmi.set_auto_maskandscale(False)
    raw = np.where(np.isfinite(values), np.clip(np.round((values - float(offset)) / float(scale)), 0, 4095), -1)
    cmi[:] = raw.astype(np.int16)
    dst.close()
    return path


def main():
    source_path, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    src = netCDF4.Dataset(source_path)
    r1 = src.variables["CMI"][:].astype(np.float32).filled(np.nan)
    h, w = r1.shape
    r2 = r1[: h // 2 * 2, : w // 2 * 2].reshape(h // 2, 2, w // 2, 2).mean(axis=(1, 3)).astype(np.float32)
    for channel in range(4, 17):
        two_km = channel != 5
        r = r2 if two_km else r1
        if channel in REFLECTIVE:
            values = r * np.float32(REFLECTIVE[channel])
        else:
            warm, cooling = EMISSIVE[channel]
            values = np.float32(warm) - np.float32(cooling) * np.clip(r, 0, 1)
        print(write_channel(src, out_dir, channel, values.astype(np.float32), two_km))


if __name__ == "__main__":
    main()
