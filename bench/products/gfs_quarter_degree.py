"""Writes a 0.25-degree GFS file from the real 2.5-degree analysis: every message regridded bilinearly
with numpy (longitude wrapping round the globe) and written with ecCodes under the same keys, so the
file looks to the decoders like the operational pgrb2.0p25 (1440 x 721 points per message).

    python gfs_quarter_degree.py SOURCE_2P50_GRIB2 OUTPUT_GRIB2

Needs the ecCodes Python bindings and numpy (a benchmark-only virtual environment).
"""

import sys

import eccodes
import numpy as np

STEP = 0.25


def regrid(values, ni, nj, lat0, dlat_src):
    """Bilinear from the source rows and columns (rows in the source's order) to the quarter grid."""
    src = values.reshape(nj, ni)
    dlon_src = 360.0 / ni
    out_ni = int(round(360.0 / STEP))
    out_nj = int(round((nj - 1) * abs(dlat_src) / STEP)) + 1
    # Fractional source positions of the target columns and rows.
    x = np.arange(out_ni) * STEP / dlon_src
    y = np.arange(out_nj) * STEP / abs(dlat_src)
    x0 = np.floor(x).astype(int)
    y0 = np.minimum(np.floor(y).astype(int), nj - 2)
    fx = x - x0
    fy = y - y0
    x1 = (x0 + 1) % ni
    x0 = x0 % ni
    a = src[np.ix_(y0, x0)]
    b = src[np.ix_(y0, x1)]
    c = src[np.ix_(y0 + 1, x0)]
    d = src[np.ix_(y0 + 1, x1)]
    fx = fx[None, :]
    fy = fy[:, None]
    top = a * (1 - fx) + b * fx
    bottom = c * (1 - fx) + d * fx
    return (top * (1 - fy) + bottom * fy), out_ni, out_nj


def main():
    source, target = sys.argv[1], sys.argv[2]
    count = 0
    with open(source, "rb") as fin, open(target, "wb") as fout:
        while True:
            gid = eccodes.codes_grib_new_from_file(fin)
            if gid is None:
                break
            try:
                ni = eccodes.codes_get(gid, "Ni")
                nj = eccodes.codes_get(gid, "Nj")
                lat0 = eccodes.codes_get(gid, "latitudeOfFirstGridPointInDegrees")
                lat1 = eccodes.codes_get(gid, "latitudeOfLastGridPointInDegrees")
                values = eccodes.codes_get_values(gid)
                grid, out_ni, out_nj = regrid(values, ni, nj, lat0, (lat1 - lat0) / (nj - 1))
                clone = eccodes.codes_clone(gid)
                try:
                    eccodes.codes_set(clone, "Ni", out_ni)
                    eccodes.codes_set(clone, "Nj", out_nj)
                    eccodes.codes_set(clone, "iDirectionIncrementInDegrees", STEP)
                    eccodes.codes_set(clone, "jDirectionIncrementInDegrees", STEP)
                    eccodes.codes_set(clone, "longitudeOfLastGridPointInDegrees", 360.0 - STEP)
                    eccodes.codes_set_values(clone, grid.ravel())
                    eccodes.codes_write(clone, fout)
                finally:
                    eccodes.codes_release(clone)
                count += 1
            finally:
                eccodes.codes_release(gid)
    print(f"{count} messages written to {target}")


if __name__ == "__main__":
    main()
