"""Draws the four real WRF maps of the projected map render tests, as a WRF user would call
render_wrf_map on arrays read with netCDF4.

Usage: python wrf_reference_maps.py FIXTURE_FOLDER OUT_FOLDER. Run in a process of its own, so the
basemap layers it loads follow the environment its caller fixed.
"""

import sys
from pathlib import Path

import netCDF4
import numpy as np

import corvane

MS_TO_KT = 1.943844


def read(path, *names, time=0):
    with netCDF4.Dataset(path) as nc:
        out = []
        for name in names:
            var = nc.variables[name]
            out.append(np.asarray(var[time] if var.ndim == 3 else var[:], dtype=np.float64))
        projection = {"map_proj": int(nc.MAP_PROJ)}
        for key in ("TRUELAT1", "TRUELAT2", "STAND_LON", "CEN_LAT", "CEN_LON"):
            projection[key.lower()] = float(nc.getncattr(key))
        return projection, out


def levels(lo, hi, step):
    return [float(v) for v in np.arange(lo, hi + step / 2, step)]


def temperature(lo, hi, step):
    return {"kind": "palette", "palette": "temperature", "levels": levels(lo, hi, step), "extend": "Both"}


def main():
    data, out = Path(sys.argv[1]), Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)

    tip = data / "wrf_tip_d1_t2.nc"
    projection, (lat, lon, t2) = read(tip, "XLAT", "XLONG", "T2", time=0)
    corvane.render_wrf_map({
        "output_path": str(out / "tip_t2_filled.png"), "product_key": "T2", "field_units": "K",
        "scale": temperature(258, 310, 2), "tick_step": 4, "projection": projection,
        "title": "WRF 2 m temperature (K)", "subtitle_left": "d01 30 km",
        "subtitle_center": "Valid 2005-09-21 00 UTC", "subtitle_right": "K", "basemap_style": "filled",
    }, lat, lon, t2)

    projection, (lat, lon, t2) = read(data / "wrf_cropped_t2.nc", "XLAT", "XLONG", "T2", time=0)
    corvane.render_wrf_map({
        "output_path": str(out / "cropped_t2_contours_white.png"), "product_key": "T2", "field_units": "K",
        "scale": temperature(256, 298, 2), "tick_step": 4, "projection": projection,
        "title": "WRF 2 m temperature, 2 K contours", "subtitle_center": "Valid 2008-10-26 12 UTC",
        "basemap_style": "white",
        "contour": {"levels": levels(256, 298, 2),
                    "style": {"color": {"r": 20, "g": 20, "b": 20, "a": 255}, "width": 1, "labels": True,
                              "show_extrema": False, "pattern": "Solid"}},
    }, lat, lon, t2, contour_field=t2)

    projection, (lat, lon, t2, u, v) = read(data / "wrf_d01_wind.nc", "XLAT", "XLONG", "T2", "U10", "V10")
    corvane.render_wrf_map({
        "output_path": str(out / "d01_t2_barbs.png"), "product_key": "T2", "field_units": "K",
        "scale": temperature(266, 276, 0.5), "tick_step": 1, "projection": projection,
        "title": "WRF 2 m temperature and 10 m wind (kt)", "subtitle_center": "Valid 2005-09-21 00 UTC",
        "basemap_style": "filled",
        "wind_barbs": {"stride_x": 1, "stride_y": 1, "color": {"r": 0, "g": 0, "b": 0, "a": 255}, "width": 1,
                       "length_px": 26},
    }, lat, lon, t2, wind_u=u * MS_TO_KT, wind_v=v * MS_TO_KT)

    projection, (lat, lon, before) = read(tip, "XLAT", "XLONG", "T2", time=0)
    _, (after,) = read(tip, "T2", time=1)
    corvane.render_wrf_map({
        "output_path": str(out / "tip_t2_change_overlay.png"), "product_key": "T2", "field_units": "K",
        "scale": temperature(258, 310, 2), "tick_step": 4, "projection": projection,
        "title": "WRF 2 m temperature (K), shaded where it rose 4 K or more in 3 h",
        "subtitle_center": "Valid 2005-09-21 03 UTC", "basemap_style": "filled",
        # The shade of the shaded_overlay palette, (0, 0, 0, 96), as a one-colour scale: the renderer's
        # default plot styles interpolate palettes into opaque colours, which would paint it solid black.
        "overlay": {"scale": {"kind": "discrete", "levels": [4, 40], "colors": [{"r": 0, "g": 0, "b": 0, "a": 96}],
                              "extend": "Max"}},
        "contour": {"levels": levels(260, 308, 4),
                    "style": {"color": {"r": 0, "g": 0, "b": 0, "a": 255}, "width": 1, "labels": True,
                              "show_extrema": False, "pattern": "Solid"}},
    }, lat, lon, after, contour_field=after, overlay_field=after - before)


if __name__ == "__main__":
    main()
