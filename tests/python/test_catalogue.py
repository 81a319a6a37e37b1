"""The catalogue queries list_models_json and resolve_urls_json through the module."""

import json
from urllib.parse import urlsplit

import pytest

import corvane

MODEL_KEYS = ["id", "description", "default_product", "cycle_hours_utc", "max_forecast_hour",
              "sources", "runtime_family", "ensemble_mode"]
SOURCE_KEYS = ["id", "idx_available", "priority", "max_age_hours", "notes"]


def resolve(*args, **kwargs):
    return json.loads(corvane.resolve_urls_json(*args, **kwargs))


def path_of(url):
    return urlsplit(url).path


def test_list_models_document():
    text = corvane.list_models_json()
    assert text.startswith('[\n  {\n    "id": "Hrrr",\n    "description": ')
    assert not text.endswith("\n")
    models = json.loads(text)
    assert len(models) == 23
    assert all(list(m) == MODEL_KEYS for m in models)
    assert all(list(s) == SOURCE_KEYS for m in models for s in m["sources"])
    first, last = models[0], models[-1]
    assert (first["id"], first["default_product"], first["max_forecast_hour"]) == ("Hrrr", "sfc", 48)
    assert first["cycle_hours_utc"] == list(range(24))
    assert (last["id"], last["runtime_family"]) == ("WrfGdex", "wrf_netcdf_archive")
    assert [(s["id"], s["idx_available"], s["priority"], s["max_age_hours"], s["notes"])
            for s in first["sources"]] == [
        ("Nomads", True, 1, 48, "Operational NOMADS feed"),
        ("Aws", True, 2, None, "AWS open data archive"),
        ("Google", True, 3, None, "Google mirror"),
        ("Azure", False, 4, None, "Azure mirror without .idx coverage"),
    ]
    assert models[1]["sources"] == first["sources"]
    assert [m["id"] for m in models if m["ensemble_mode"] == "member_grib_files"] == [
        "Gefs", "Aigefs", "Hgefs", "Hiresw", "Href", "Sref", "Refs"]
    assert corvane.list_models_json() == text


def test_resolve_hrrr_in_priority_order():
    entries = resolve("hrrr", "20240101", 12, 6, "sfc")
    assert [e["source"] for e in entries] == ["Nomads", "Aws", "Google", "Azure"]
    assert [list(e) for e in entries] == [["source", "grib_url", "idx_url"]] * 4
    assert [path_of(e["grib_url"]) for e in entries] == [
        "/pub/data/nccf/com/hrrr/prod/hrrr.20240101/conus/hrrr.t12z.wrfsfcf06.grib2",
        "/hrrr.20240101/conus/hrrr.t12z.wrfsfcf06.grib2",
        "/high-resolution-rapid-refresh/hrrr.20240101/conus/hrrr.t12z.wrfsfcf06.grib2",
        "/hrrr/hrrr.20240101/conus/hrrr.t12z.wrfsfcf06.grib2",
    ]
    assert [e["idx_url"] for e in entries[:3]] == [e["grib_url"] + ".idx" for e in entries[:3]]
    assert entries[3]["idx_url"] is None
    assert all(e["grib_url"].startswith("https://") for e in entries)


@pytest.mark.parametrize("args, source, path", [
    (("gefs", "20240101", 12, 24, "pgrb2ap5/gep05"), "Nomads",
     "/pub/data/nccf/com/gens/prod/gefs.20240101/12/atmos/pgrb2ap5/gep05.t12z.pgrb2a.0p50.f024"),
    (("nbm", "20240101", 13, 12, "qmd/co"), "Aws", "/blend.20240101/13/qmd/blend.t13z.qmd.f012.co.grib2"),
    (("ecmwf-open-data", "20240101", 12, 6), "Ecmwf",
     "/forecasts/20240101/12z/ifs/0p25/oper/20240101120000-6h-oper-fc.grib2"),
    (("gfs", "20240101", 6, 3, "sflux"), "Google",
     "/global-forecast-system/gfs.20240101/06/atmos/gfs.t06z.sfluxgrbf003.grib2"),
    (("gfs", "20240101", 6, 3), "Ncei",
     "/data/global-forecast-system/access/grid-004-0.5-degree/analysis/202401/20240101/gfs_4_20240101_0600_003.grb2"),
    (("hiresw", "20240101", 0, 12, "arw_mem2/alaska"), "Nomads",
     "/pub/data/nccf/com/hiresw/prod/hiresw.20240101/hiresw.t00z.arw_5km.f12.ak.grib2"),
    (("wrf", "20231231", 22, 5, "d612005_hist3d"), "Gdex",
     "/thredds/fileServer/files/g/d612005/hist3D/202401/wrf3d_d01_2024-01-01_03:00:00.nc"),
    ((" HRRR ", "20240101", 0, 999), "Nomads",
     "/pub/data/nccf/com/hrrr/prod/hrrr.20240101/conus/hrrr.t00z.wrfsfcf999.grib2"),
])
def test_resolve_paths(args, source, path):
    entries = {e["source"]: e for e in resolve(*args)}
    assert path_of(entries[source]["grib_url"]) == path


def test_product_default_and_keyword_forms():
    default = resolve("gfs", "20240101", 0, 6)
    assert default == resolve("gfs", "20240101", 0, 6, None)
    assert default == resolve(model="gfs", date="20240101", hour=0, forecast_hour=6, product="PGRB2.0p25")
    assert path_of(default[0]["grib_url"]).endswith("/gfs.t00z.pgrb2.0p25.f006")
    assert path_of(resolve("gfs", "20240101", 0, 6, "1p00")[0]["grib_url"]).endswith("/gfs.t00z.pgrb2.1p00.f006")


@pytest.mark.parametrize("args, message", [
    (("gefs", "20240101", 12, 7),
     "unsupported forecast hour '7' for model 'gefs' cycle '12z': "
     "GEFS pgrb2ap5 fields are expected every 3 hours through f384"),
    (("gdas", "20240101", 0, 6, "pgrb2.0p50"), "unsupported product 'pgrb2_0p50' for model 'gdas'"),
    (("gfs", "20240101", 0, 6, ""), "unsupported product '' for model 'gfs'"),
    (("refs", "20240101", 0, 6, "ffri/ak"), "unsupported product 'ffri/ak' for model 'refs'"),
    (("wrf", "20231231", 22, 4, "d612005_hist3d"),
     "unsupported forecast hour '4' for model 'wrf' cycle '22z': WRF GDEX product 'hist3D' is published "
     "every 3 hours; requested valid time 02Z is off cadence"),
    (("wrf", "20240101", 0, 0, "Hist-3D"), "unsupported product 'Hist-3D' for model 'wrf'"),
])
def test_catalogue_refusals_raise_runtime_error(args, message):
    with pytest.raises(RuntimeError) as info:
        corvane.resolve_urls_json(*args)
    assert info.type is RuntimeError
    assert info.value.args == (message,)


@pytest.mark.parametrize("args, message", [
    ((" Nope ", "2024O101", 99, 1000), "unknown model 'nope'"),
    (("gfs", "20240230", 99, 1000), "invalid cycle date '20240230', expected YYYYMMDD"),
    (("gfs", "2024010", 0, 6), "invalid cycle date '2024010', expected YYYYMMDD"),
    (("gfs", "20240101", 24, 1000), "invalid cycle hour 24, expected 0..23"),
    (("hrrr", "20240101", 0, 1000), "invalid forecast hour 1000"),
    (("aifs", "20240101", 0, 43849), "invalid forecast hour 43849"),
])
def test_argument_checks_in_order(args, message):
    with pytest.raises(ValueError) as info:
        corvane.resolve_urls_json(*args)
    assert info.value.args == (message,)


def test_aifs_without_archive_root_is_refused(monkeypatch):
    monkeypatch.delenv("CORVANE_EARTH2_ARCHIVE", raising=False)
    monkeypatch.setenv("CORVANE_AIFS_INFERENCE_ARCHIVE", "/elsewhere")
    for hour in (6, 7):
        with pytest.raises(RuntimeError) as info:
            corvane.resolve_urls_json("aifs", "20240101", 0, hour)
        assert info.value.args == ("earth2 archive error: CORVANE_EARTH2_ARCHIVE is not set",)


def test_aifs_lists_the_archive_file_only(monkeypatch, tmp_path):
    monkeypatch.setenv("CORVANE_EARTH2_ARCHIVE", str(tmp_path))
    run = tmp_path / "aifs" / "20240101T00Z"
    expected = [{"source": "Earth2Archive", "grib_url": f"file://{run}/lead43848.nc", "idx_url": None}]
    assert resolve("aifs", "20240101", 0, 43848) == expected
    run.mkdir(parents=True)
    (run / "lead006.nc").write_bytes(b"x")
    assert resolve("aifs", "20240101", 0, 6, "oper") == [
        {"source": "Earth2Archive", "grib_url": f"file://{run}/lead006.nc", "idx_url": None}]
