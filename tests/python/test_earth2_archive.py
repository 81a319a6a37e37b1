"""AIFS archive runs through the installed module: the point series of a local archive run reads its
fields by the archive file's path. Fixtures come from tests/support/make_aifs_archive.py; expected
values are read from the same file with netCDF4-python."""
import importlib.util
import json
import math
import os
import shutil

import netCDF4
import pytest

import corvane

SUPPORT = os.path.join(os.path.dirname(__file__), "..", "support", "make_aifs_archive.py")


@pytest.fixture(scope="module")
def fixtures(tmp_path_factory):
    spec = importlib.util.spec_from_file_location("make_aifs_archive", SUPPORT)
    writer = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(writer)
    out = tmp_path_factory.mktemp("aifs")
    writer.main(str(out))
    return out


def archive_with(fixtures, tmp_path, name, relative):
    root = tmp_path / "archive"
    target = root / relative
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(fixtures / name, target)
    return root


def request(tmp_path, **extra):
    doc = {"model": "aifs", "date": "20240101", "cycle_utc": 6, "source": "earth2-archive",
           "point": [40.0, -100.0], "forecast_hours": [12], "cache_dir": str(tmp_path / "cache")}
    doc.update(extra)
    return json.dumps(doc)


def test_point_series_of_an_archive_run(fixtures, tmp_path, monkeypatch):
    root = archive_with(fixtures, tmp_path, "full.nc", "aifs/20240101T06Z/lead012.nc")
    monkeypatch.setenv("CORVANE_EARTH2_ARCHIVE", str(root))
    report = json.loads(corvane.sample_point_timeseries_json(
        request(tmp_path, variables=["t2m", "wind_speed_10m"])))
    hour = report["hours"][0]
    assert report["fetches"][0]["resolved_url"] == "file://" + str(root / "aifs/20240101T06Z/lead012.nc")
    # 40 N is row 5 of 90 ... -90 by 10; 100 W is the file's longitude 260, column 26.
    assert (hour["grid_point"]["lat_deg"], hour["grid_point"]["lon_deg"]) == (40.0, -100.0)
    with netCDF4.Dataset(fixtures / "full.nc") as ds:
        t2m = float(ds["t2m"][5, 26])
        u, v = float(ds["u10m"][5, 26]), float(ds["v10m"][5, 26])
    assert hour["values"]["temperature_2m_c"] == pytest.approx(t2m - 273.15, abs=1e-4)
    assert hour["values"]["wind_speed_10m_ms"] == pytest.approx(math.hypot(u, v), rel=1e-6)


def test_point_series_of_a_classic_archive_file(fixtures, tmp_path, monkeypatch):
    # A NetCDF classic archive file reads through the array-file layer by its path.
    root = archive_with(fixtures, tmp_path, "full_cdf2.nc", "aifs/20240101T06Z/lead012.nc")
    monkeypatch.setenv("CORVANE_EARTH2_ARCHIVE", str(root))
    report = json.loads(corvane.sample_point_timeseries_json(request(tmp_path, variables=["t2m"])))
    with netCDF4.Dataset(fixtures / "full.nc") as ds:
        t2m = float(ds["t2m"][5, 26])
    assert report["hours"][0]["values"]["temperature_2m_c"] == pytest.approx(t2m - 273.15, abs=1e-4)


def test_a_missing_archive_file_is_reported(fixtures, tmp_path, monkeypatch):
    monkeypatch.setenv("CORVANE_EARTH2_ARCHIVE", str(tmp_path / "empty"))
    report = json.loads(corvane.sample_point_timeseries_json(request(tmp_path, variables=["t2m"])))
    text = json.dumps(report)
    assert "archive file is missing: " + str(tmp_path / "empty" / "aifs/20240101T06Z/lead012.nc") in text
