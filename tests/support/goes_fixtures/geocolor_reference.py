"""numpy's GeoColor of the real mesoscale scene on the 0.5 km grid of the derived channel-2 stand-in.

Values are read with netCDF4 (raw integers, fill and valid_range tested on the raw values, scaled in
float64 and rounded to float32), C01 and C03 bilinearly resampled onto the C02 axes in float32, then
coloured with the GeoColor rule. Writes geocolor_rgba.bin (height x width x 4 bytes) to OUT_DIR.

Usage: geocolor_reference.py C01.nc C02.nc C03.nc OUT_DIR
"""

import os
import sys

import netCDF4
import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from make_goes_c02_standin import axis_resample, bilinear  # noqa: E402


def scaled(ds, name):
    v = ds.variables[name]
    v.set_auto_maskandscale(False)
    raw = np.asarray(v[:]).astype(np.float64)
    bad = ~np.isfinite(raw)
    if "_FillValue" in v.ncattrs():
        bad |= np.abs(raw - float(v.getncattr("_FillValue"))) < 0.5
    if "valid_range" in v.ncattrs():
        lo, hi = (float(x) for x in v.getncattr("valid_range"))
        bad |= (raw < lo) | (raw > hi)
    scale = float(v.scale_factor) if "scale_factor" in v.ncattrs() else 1.0
    offset = float(v.add_offset) if "add_offset" in v.ncattrs() else 0.0
    out = (raw * scale + offset).astype(np.float32)
    out[bad] = np.nan
    return out


def axis(ds, name):
    v = ds.variables[name]
    v.set_auto_maskandscale(False)
    # Scaled like every variable (float64, then float32) and widened again, as the scene holds its axes.
    return (np.asarray(v[:]).astype(np.float64) * float(v.scale_factor) + float(v.add_offset)).astype(
        np.float32).astype(np.float64)


def nearest(v):
    return np.where(v >= 0, np.floor(v + 0.5), -np.floor(-v + 0.5))


def gamma(v, e):
    return np.clip(nearest(np.minimum(np.maximum(v, 0.0), 1.0) ** e * 255.0), 0, 255)


def main():
    c01p, c02p, c03p, out_dir = sys.argv[1:5]
    c02 = netCDF4.Dataset(c02p)
    bx, by = axis(c02, "x"), axis(c02, "y")
    chans = {2: scaled(c02, "CMI")}
    for ch, path in ((1, c01p), (3, c03p)):
        ds = netCDF4.Dataset(path)
        chans[ch] = bilinear(scaled(ds, "CMI"), axis_resample(axis(ds, "y"), by), axis_resample(axis(ds, "x"), bx))
    with np.errstate(invalid="ignore"):
        r = chans[2].astype(np.float64) * 100.0
        b = chans[1].astype(np.float64) * 100.0
        g = 0.45 * b + (0.1 * (chans[3].astype(np.float64) * 100.0) + 0.45 * r)
        ok = np.isfinite(r) & np.isfinite(b) & np.isfinite(g)
        e = 0.45454545454545453
        rgba = np.stack([gamma(r / 100, e), gamma(g / 100, e), gamma(b / 100, e), np.full(r.shape, 255.0)], -1)
    rgba[~ok] = 0
    rgba.astype(np.uint8).tofile(os.path.join(out_dir, "geocolor_rgba.bin"))


if __name__ == "__main__":
    main()
