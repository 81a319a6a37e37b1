"""A NUL in any path text of a request is refused when the request is read, before any folder is
made or any file is fetched: the operating system would read the name only up to the NUL and so
reach another file."""

import json
import re

import numpy as np
import pytest

import corvane

NUL = "file name contained an unexpected NUL byte"
BAD = "cache\x00/../elsewhere"
GRID = np.zeros((2, 3))
RENDER = {"product_key": "T2", "field_units": "K", "scale": {"kind": "palette", "palette": "temperature",
          "levels": [250, 260]}, "projection": {"map_proj": 1, "truelat1": 30, "truelat2": 60,
                                                "stand_lon": -98, "cen_lat": 39}}
CROSS = {"path": {"start": {"lat": 40, "lon": -100}, "end": {"lat": 35, "lon": -90}}, "field": {"product_key": "T"}}
COLUMN = json.dumps({"pressure_hpa": [1000, 500], "height_m": [100, 5500], "temperature_c": [20, -10],
                     "dewpoint_c": [10, -20], "wind_direction_deg": [180, 270], "wind_speed_kt": [10, 40]})


def request(member, extra=None):
    """The path member first, so its refusal is the document's earliest."""
    return json.dumps({member: BAD, "date_yyyymmdd": "20240101", **(extra or {})})


@pytest.mark.parametrize(
    "call, prefix",
    [
        (lambda: corvane.render_maps_json(request("out_dir")), "Invalid render-maps request: "),
        (lambda: corvane.render_maps_json(request("out")), "Invalid render-maps request: "),
        (lambda: corvane.render_maps_json(request("cache_dir")), "Invalid render-maps request: "),
        (lambda: corvane.render_glm_lightning_json(request("data_dir")), "Invalid render-glm-lightning request: "),
        (lambda: corvane.render_glm_lightning_json(request("out_dir")), "Invalid render-glm-lightning request: "),
        (lambda: corvane.render_goes_satellite_json(request("out_dir")), "Invalid render-goes-satellite request: "),
        (lambda: corvane.render_goes_satellite_json(request("cache_dir")), "Invalid render-goes-satellite request: "),
        (lambda: corvane.sample_point_timeseries_json(request("cache_dir", {"lat": 35, "lon": -97})),
         "Invalid sample-point-timeseries request: "),
        (lambda: corvane.warm_point_timeseries_store_json(request("cache_dir", {"bounds": [-98, -97, 35, 36]})),
         "Invalid warm-point-timeseries-store request: "),
        (lambda: corvane.normalize_cross_section_request_json(
            json.dumps({"render": {"output_path": BAD}, **CROSS})), "Invalid cross-section request spec: "),
        (lambda: corvane.render_projected_map_json(json.dumps({"output_path": BAD, **RENDER}), GRID, GRID, GRID),
         "Invalid projected map render spec: "),
    ],
)
def test_nul_in_a_request_path_is_refused_when_read(call, prefix, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("CORVANE_URL_REWRITE", "https://=http://127.0.0.1:9/,http://=http://127.0.0.1:9/")
    with pytest.raises(Exception) as info:
        call()
    assert type(info.value) is ValueError, (type(info.value), info.value)
    text = str(info.value)
    assert re.fullmatch(re.escape(prefix + NUL) + r" at line 1 column \d+", text), text
    assert list(tmp_path.iterdir()) == []


def test_nul_in_the_sounding_chart_path_is_refused_before_its_folder_is_made(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for render in (corvane.render_sounding_column_json, corvane.render_sounding_column):
        with pytest.raises(Exception) as info:
            render(COLUMN if render is corvane.render_sounding_column_json else json.loads(COLUMN),
                   "charts\x00evil/x.png")
        assert type(info.value) is ValueError and str(info.value) == NUL, (type(info.value), info.value)
    assert list(tmp_path.iterdir()) == []
