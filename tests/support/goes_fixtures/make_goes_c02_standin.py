"""Writes a derived channel-2 (0.5 km) stand-in for the real mesoscale scene of 2017-07-12 18:11Z.

The real C01 file is copied variable by variable; x and y become the 2000-cell 0.5 km axes whose centres
interleave the 1 km centres (x_i - dx/4, x_i + dx/4), and CMI is C01 bilinearly resampled onto them in
float32 (first finite corner where a corner is missing; NaN outside the 1 km axis). The values are NOT
observed channel-2 reflectances: the file exists so that composites whose base grid is channel 2 can be
drawn and checked against numpy on a real navigation.

Usage: make_goes_c02_standin.py SOURCE_C01.nc OUT_DIR  (prints the written path)
"""

import os
import sys

import netCDF4
import numpy as np

NAME = "OR_ABI-L2-CMIPM1-M3C02_G16_s20171931811268_e20171931811326_c20171931811382.nc"


def axis_resample(source, target):
    """Lower, upper, weight (float32) and validity per target value, by bisection as the reader does."""
    n = len(source)
    asc = source[-1] >= source[0]
    lo_v, hi_v = (source[0], source[-1]) if asc else (source[-1], source[0])
    valid = np.isfinite(target) & (target >= lo_v) & (target <= hi_v)
    s = source if asc else source[::-1]
    idx = np.clip(np.searchsorted(s, target, side="right") - 1, 0, n - 2)
    if not asc:
        # Descending: position in the reversed axis back to the original index order.
        idx_desc = n - 1 - (idx + 1)
        lower, upper = idx_desc, idx_desc + 1
    else:
        lower, upper = idx, idx + 1
    span = source[upper] - source[lower]
    with np.errstate(invalid="ignore", divide="ignore"):
        w = np.where(np.abs(span) <= 1e-15, 0.0, np.clip((target - source[lower]) / span, 0.0, 1.0))
    return lower, upper, w.astype(np.float32), valid


def bilinear(values, rows, cols):
    lr, ur, wy, vr = rows
    lc, uc, wx, vc = cols
    p00 = values[np.ix_(lr, lc)]
    p01 = values[np.ix_(lr, uc)]
    p10 = values[np.ix_(ur, lc)]
    p11 = values[np.ix_(ur, uc)]
    wy = wy[:, None]
    wx = wx[None, :]
    one = np.float32(1.0)
    out = (one - wy) * ((one - wx) * p00 + wx * p01) + wy * ((one - wx) * p10 + wx * p11)
    fin = np.isfinite(p00) & np.isfinite(p01) & np.isfinite(p10) & np.isfinite(p11)
    first = np.where(np.isfinite(p00), p00, np.where(np.isfinite(p01), p01, np.where(np.isfinite(p10), p10, p11)))
    out = np.where(fin, out, first).astype(np.float32)
    out[~(vr[:, None] & vc[None, :])] = np.nan
    return out


def half_axis(var):
    """The 0.5 km packed axis: raw 0..2n-1 with half the scale and the offset moved a quarter cell back."""
    scale = np.float32(var.scale_factor)
    offset = np.float32(var.add_offset)
    return np.float32(scale / np.float32(2)), np.float32(offset - scale / np.float32(4))


def main():
    source_path, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    out_path = os.path.join(out_dir, NAME)
    src = netCDF4.Dataset(source_path)
    src.set_auto_mask(True)
    x1 = src.variables["x"][:]
    y1 = src.variables["y"][:]
    cmi1 = src.variables["CMI"][:].astype(np.float32).filled(np.nan)
    nx, ny = 2 * len(x1), 2 * len(y1)
    xs, xo = half_axis(src.variables["x"])
    ys, yo = half_axis(src.variables["y"])

    dst = netCDF4.Dataset(out_path, "w", format="NETCDF4")
    dst.setncatts({a: src.getncattr(a) for a in src.ncattrs()})
    for name, dim in src.dimensions.items():
        size = {"x": nx, "y": ny}.get(name, len(dim))
        dst.createDimension(name, None if dim.isunlimited() else size)
    for name, var in src.variables.items():
        fill = var.getncattr("_FillValue") if "_FillValue" in var.ncattrs() else None
        filters = var.filters() or {}
        out = dst.createVariable(name, var.dtype, var.dimensions, fill_value=fill,
                                 zlib=bool(filters.get("zlib")), complevel=filters.get("complevel") or 4)
        out.setncatts({a: var.getncattr(a) for a in var.ncattrs() if a != "_FillValue"})
        out.set_auto_maskandscale(False)
        var.set_auto_maskandscale(False)
        if name == "x":
            out.scale_factor, out.add_offset = xs, xo
            out[:] = np.arange(nx, dtype=var.dtype)
        elif name == "y":
            out.scale_factor, out.add_offset = ys, yo
            out[:] = np.arange(ny, dtype=var.dtype)
        elif name not in ("CMI", "DQF", "band_id"):
            out[...] = var[...]
    # The axes as float64 values of raw x scale + offset, as the reader holds them.
    x2 = np.arange(nx, dtype=np.float64) * float(xs) + float(xo)
    y2 = np.arange(ny, dtype=np.float64) * float(ys) + float(yo)
    x1r = np.asarray(src.variables["x"][:], dtype=np.float64) * float(src.variables["x"].scale_factor) + float(src.variables["x"].add_offset)
    y1r = np.asarray(src.variables["y"][:], dtype=np.float64) * float(src.variables["y"].scale_factor) + float(src.variables["y"].add_offset)
    cmi2 = bilinear(cmi1, axis_resample(y1r, y2), axis_resample(x1r, x2))
    cmi_var = dst.variables["CMI"]
    scale = float(cmi_var.scale_factor)
    offset = float(cmi_var.add_offset)
    fill = cmi_var.getncattr("_FillValue") if "_FillValue" in cmi_var.ncattrs() else np.int16(-1)
    raw = np.where(np.isfinite(cmi2), np.clip(np.round((cmi2 - offset) / scale), 0, 4095), fill).astype(np.int16)
    cmi_var[:] = raw
    dqf = np.asarray(src.variables["DQF"][:])
    dst.variables["DQF"][:] = np.repeat(np.repeat(dqf, 2, axis=0), 2, axis=1)
    dst.variables["band_id"][:] = np.array([2], dtype=np.int8)
    dst.close()
    print(out_path)


if __name__ == "__main__":
    main()
