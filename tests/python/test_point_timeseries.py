"""Point time-series functions through the installed module, offline: the fetch cache is seeded
with real GFS messages (tests/data/products/gfs_hour_f00N.grib2, gfs pgrb2.0p25 run 2017-03-22 00z
from aws), so nothing is downloaded."""
import hashlib
import json
import os
import threading
import time

import pytest

import corvane

DATA = os.path.join(os.path.dirname(__file__), "..", "data")


def seed(root, hour, path):
    data = open(path, "rb").read()
    entry = os.path.join(root, "gfs", "20170322", "00z", f"f{hour:03}", "pgrb2_0p25", "aws", "full")
    os.makedirs(entry, exist_ok=True)
    with open(os.path.join(entry, "fetch.grib2"), "wb") as f:
        f.write(data)
    meta = {
        "schema_version": 2,
        "payload": {
            "request": {"model": "Gfs", "cycle": {"date_yyyymmdd": "20170322", "hour_utc": 0},
                        "forecast_hour": hour, "product": "pgrb2.0p25"},
            "source_override": "Aws",
            "variable_patterns": [],
            "resolved_source": "Aws",
            "resolved_url": f"https://seeded/f{hour:03}",
            "resolved_family": "pgrb2.0p25",
            "bytes_len": len(data),
            "bytes_sha256": hashlib.sha256(data).hexdigest(),
        },
    }
    with open(os.path.join(entry, "fetch_meta.json"), "w") as f:
        json.dump(meta, f, indent=2)


@pytest.fixture()
def cache(tmp_path):
    root = str(tmp_path / "cache")
    for hour in range(4):
        seed(root, hour, os.path.join(DATA, "products", f"gfs_hour_f{hour:03}.grib2"))
    return root


def request(cache, **extra):
    doc = {"model": "gfs", "date": "20170322", "cycle_utc": 0, "source": "aws", "point": [35.2, -97.4],
           "forecast_hours": [0, 1, 2, 3], "cache_dir": cache}
    doc.update(extra)
    return json.dumps(doc)


def test_point_report_from_the_seeded_cache(cache):
    text = corvane.sample_point_timeseries_json(request(cache, variables=["precip_hourly_mm", "t2m", "gust"]))
    assert not text.endswith("\n")
    report = json.loads(text)
    assert list(report) == ["schema_version", "run", "point", "method", "variables", "hours", "fetches",
                            "blockers", "total_ms"]
    assert report["run"] == {"model": "Gfs", "date_yyyymmdd": "20170322", "cycle_utc": 0, "source": "Aws",
                             "surface_product": "pgrb2.0p25"}
    hourly = [h["values"]["precip_hourly_mm"] for h in report["hours"]]
    assert hourly == pytest.approx([0.5, 0.5, 2.5, 0.0])
    assert [h["grid_point"]["grid_index"] for h in report["hours"]] == [3200] * 4
    assert report["hours"][0]["values"]["temperature_2m_c"] == pytest.approx(298.32 - 273.15, abs=1e-3)
    assert report["hours"][0]["missing"] == ["wind_gust_10m_ms"]
    assert list(report["hours"][0]["values"]) == sorted(report["hours"][0]["values"])
    assert report["blockers"][0] == {"forecast_hour": 0, "variable": None,
                                     "reason": "missing GRIB message for selector wind_gust_10m_agl"}
    assert [f["fetch_cache_hit"] for f in report["fetches"]] == [True] * 4


def test_surface_thermodynamics_come_from_the_calculation_kernels(tmp_path):
    # A real GFS analysis hour with 2 m temperature and dewpoint, 10 m wind and sea-level pressure (the
    # pressure the derived variables fall back to without a surface pressure).
    root = str(tmp_path / "cache")
    seed(root, 0, os.path.join(DATA, "io", "gfs_2p50_f000_subset.grib2"))
    report = json.loads(corvane.sample_point_timeseries_json(request(
        root, forecast_hours=[0],
        variables=["t2m", "dewpoint_2m_c", "wetbulb_2m_c", "vpd", "hdw", "fire_weather_composite", "mslp"])))
    v = report["hours"][0]["values"]
    # Td <= Tw <= T, a non-negative deficit, HDW = VPD x 10 m wind speed.
    assert v["dewpoint_2m_c"] <= v["wetbulb_2m_c"] <= v["temperature_2m_c"]
    assert v["vpd_2m_hpa"] >= 0.0
    assert v["hdw"] >= 0.0 and v["fire_weather_composite"] is not None
    assert "missing" not in report["hours"][0]
    assert v["wetbulb_2m_c"] == pytest.approx(18.73, abs=0.05)  # 25.2 C over 15.1 C at 1013 hPa


@pytest.mark.parametrize("doc,message", [
    ({"model": "nope"}, "unknown model 'nope'"),
    ({"model": "gfs", "source": "nope"}, "sample-point-timeseries request requires date_yyyymmdd"),
    ({"date": "20240101", "source": "nope"}, "unknown source 'nope'"),
    ({"date": "20240101"}, "sample-point-timeseries request requires point={lat_deg,lon_deg} or lat/lon"),
    ({"date": "20240101", "lat": 1, "lon": 2, "forecast_hour_start": 10, "forecast_hour_end": 5},
     "forecast_hour_start must be <= forecast_hour_end"),
    ({"date": "20240101", "lat": 1, "lon": 2, "method": " nearest"},
     "unsupported point sample method ' nearest'; expected nearest or inverse-distance-4"),
    ({"date": "20240101", "lat": 1, "lon": 2, "method": "Inverse_Distance"},
     None),
])
def test_request_checks_in_order(doc, message, tmp_path):
    doc = dict(doc, cache_dir=str(tmp_path), forecast_hours=doc.get("forecast_hours", [1000]), cycle_utc=0)
    if message is None:  # accepted: fails later, per hour, as a blocker
        report = json.loads(corvane.sample_point_timeseries_json(json.dumps(doc)))
        assert report["method"] == "inverse_distance4"
        return
    if "forecast_hour_start" in doc:
        del doc["forecast_hours"]
    with pytest.raises(ValueError) as err:
        corvane.sample_point_timeseries_json(json.dumps(doc))
    assert str(err.value) == message


def test_reader_errors_and_argument_types():
    with pytest.raises(ValueError) as err:
        corvane.sample_point_timeseries_json('{"date": "a", "date_yyyymmdd": "b"}')
    assert str(err.value) == "Invalid sample-point-timeseries request: duplicate field `date_yyyymmdd` at line 1 column 29"
    with pytest.raises(ValueError) as err:
        corvane.sample_point_timeseries_json('{"point": [1]}')
    assert str(err.value).endswith("invalid length 1, expected struct GeoPoint with 2 elements at line 1 column 13")
    with pytest.raises(ValueError):
        corvane.sample_point_timeseries_json("[" * 200)
    with pytest.raises(ValueError):
        corvane.sample_point_timeseries_json('{"cycle_utc": 300}')
    with pytest.raises(TypeError):
        corvane.sample_point_timeseries_json(b"{}")
    with pytest.raises(TypeError):
        corvane.warm_point_timeseries_store_json(None)


def test_hour_1000_is_a_blocker_with_every_key_missing(cache):
    report = json.loads(corvane.sample_point_timeseries_json(request(cache, forecast_hours=[1000], variables=["t2m"])))
    assert report["blockers"] == [{"forecast_hour": 1000, "variable": None, "reason": "invalid forecast hour 1000"}]
    assert report["hours"][0]["grid_point"] is None
    assert report["hours"][0]["missing"] == ["temperature_2m_c"]
    assert "fetches" not in report


def test_store_registry(cache):
    # Before any warm (the registry is process-wide; nothing else warms a store before this test).
    with pytest.raises(RuntimeError) as err:
        corvane.sample_point_timeseries_store_json('{"lat": 1, "lon": 2}')
    assert str(err.value) == "no point timeseries store is warmed"
    with pytest.raises(RuntimeError) as err:
        corvane.sample_point_timeseries_store_json('{"store_id": "x", "lat": 1, "lon": 2}')
    assert str(err.value) == "point timeseries store 'x' is not warmed"
    warm = {"model": "gfs", "date": "20170322", "cycle": 0, "source": "aws", "bounds": [-100, -95, 30, 40],
            "forecast_hours": [1, 3], "variables": ["precip_hourly_mm", "t2m"], "cache_dir": cache}
    first = json.loads(corvane.warm_point_timeseries_store_json(json.dumps(warm)))
    second = json.loads(corvane.warm_point_timeseries_store_json(json.dumps(warm)))
    assert first["store_id"] == second["store_id"] == \
        "gfs:20170322:00:aws:-100.000:-95.000:30.000:40.000:f001-f003:temperature_2m_c,precip_hourly_mm"
    assert first["grid_points"] == 15
    assert first["loaded_forecast_hours"] == [0, 1, 2, 3]
    sampled = json.loads(corvane.sample_point_timeseries_store_json(json.dumps({"point": {"lat_deg": 35.2,
                                                                                      "lon_deg": -97.4}})))
    assert len(sampled["hours"]) == 49
    assert sampled["hours"][1]["values"]["precip_hourly_mm"] == pytest.approx(0.5)
    assert sampled["hours"][10]["missing"] == ["temperature_2m_c", "precip_hourly_mm"]
    assert "fetches" not in sampled and "blockers" not in sampled
    with pytest.raises(RuntimeError) as err:
        corvane.sample_point_timeseries_store_json(json.dumps({"store_id": first["store_id"], "lat": 1, "lon": 2,
                                                               "method": "idw"}))
    assert str(err.value) == "point timeseries grid store currently supports nearest sampling only"
    with pytest.raises(RuntimeError) as err:
        corvane.warm_point_timeseries_store_json(json.dumps(dict(warm, bounds=[10, 11, 0.5, 1])))
    assert str(err.value) == "point timeseries grid store bounds selected no grid points"
    with pytest.raises(ValueError) as err:
        corvane.warm_point_timeseries_store_json(json.dumps(dict(warm, bounds=[1, 2, 3])))
    assert str(err.value) == "bounds must be [west,east,south,north]"


def deep_folder(size):
    """A relative folder path of `size` bytes made of 199-byte names."""
    names = []
    while size > 200:
        names.append("d" * 199)
        size -= 200
    return "/".join(names + ["e" * size])


# Caches the call cannot write, judged before the run is looked for or any hour is fetched: the folder
# that cannot be made, or the longest file of an hour's entry (a field record, written through a hidden
# temporary beside it) too long for the system. Under 3,976 bytes the record's temporary is refused by
# the system once the hour is downloaded; from 4,034 bytes the entry's folders were refused part way.
# With a cycle left open, the run's widest name (the model's latest cycle) is judged.
ENTRY = "gfs/20170322/{cycle}/f001/pgrb2_0p25/aws/full"
RECORD = ENTRY + "/fields/pressure_reduced_to_mean_sea_level_mean_sea_level.bin"
UNWRITABLE = {
    "under a file": ("plain/cache", 0, "cannot create cache folder plain/cache: Not a directory (os error 20)"),
    "record too long": (deep_folder(3976), 0,
                        f"cannot write cache file {deep_folder(3976)}/{RECORD.format(cycle='00z')}: "
                        "File name too long (os error 36)"),
    "entry too long": (deep_folder(4040), 0,
                       f"cannot write cache file {deep_folder(4040)}/{RECORD.format(cycle='00z')}: "
                       "File name too long (os error 36)"),
    "cycle left open": (deep_folder(3976), None,
                        f"cannot write cache file {deep_folder(3976)}/{RECORD.format(cycle='18z')}: "
                        "File name too long (os error 36)"),
}


@pytest.fixture(scope="module")
def served_hour(tmp_path_factory):
    """The loopback server with the GFS hours 0 and 1 at their AWS URLs, and its request log."""
    from urllib.parse import urlsplit
    import urllib.request

    from loopback_server import serving

    root = tmp_path_factory.mktemp("www")
    for hour in (0, 1):
        url = next(u["grib_url"] for u in json.loads(corvane.resolve_urls_json("gfs", "20170322", 0, hour, "pgrb2.0p25"))
                   if u["source"] == "Aws")
        target = root / urlsplit(url).netloc / urlsplit(url).path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(open(os.path.join(DATA, "products", f"gfs_hour_f{hour:03}.grib2"), "rb").read())
    with serving(root) as base:
        def log():
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            return opener.open(base + "/__log", timeout=20).read().decode().splitlines()
        yield base, log


@pytest.mark.parametrize("case", list(UNWRITABLE))
@pytest.mark.parametrize("call", ["sample", "warm"])
def test_a_cache_the_call_cannot_write_is_refused_before_anything_is_fetched(case, call, served_hour, tmp_path,
                                                                             monkeypatch):
    base, log = served_hour
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("CORVANE_URL_REWRITE", f"https://={base}/,http://={base}/")
    (tmp_path / "plain").write_bytes(b"a file")
    folder, cycle, message = UNWRITABLE[case]
    doc = {"model": "gfs", "date": "20170322", "cycle_utc": cycle, "source": "aws", "forecast_hours": [0, 1],
           "cache_dir": folder}
    requests_before = len(log())
    with pytest.raises(RuntimeError) as err:
        if call == "sample":
            corvane.sample_point_timeseries_json(json.dumps(dict(doc, lat=35.2, lon=-97.4)))
        else:
            corvane.warm_point_timeseries_store_json(json.dumps(dict(doc, bounds=[-100, -95, 30, 40])))
    assert str(err.value) == message
    assert len(log()) == requests_before
    assert [p.name for p in tmp_path.iterdir()] == ["plain"]


def test_a_cache_just_short_of_the_limit_is_written(served_hour, tmp_path, monkeypatch):
    # 3,950 bytes leave room for the longest record's temporary: the hours are fetched and cached.
    base, _ = served_hour
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("CORVANE_URL_REWRITE", f"https://={base}/,http://={base}/")
    folder = deep_folder(3950)
    report = json.loads(corvane.sample_point_timeseries_json(json.dumps({
        "model": "gfs", "date": "20170322", "cycle_utc": 0, "source": "aws", "lat": 35.2, "lon": -97.4,
        "forecast_hours": [0, 1], "cache_dir": folder})))
    assert [f["forecast_hour"] for f in report["fetches"]] == [0, 1]
    # Relative paths: the whole ones are too long for the system.
    entry = f"{folder}/{ENTRY.format(cycle='00z')}"
    assert os.path.isfile(f"{entry}/fetch.grib2") and os.listdir(f"{entry}/fields")


def test_warm_releases_the_interpreter_lock(cache):
    counter = [0]
    stop = threading.Event()
    running = threading.Event()

    def count():
        running.set()
        while not stop.is_set():
            counter[0] += 1

    worker = threading.Thread(target=count)
    worker.start()
    running.wait()
    warm = {"model": "gfs", "date": "20170322", "cycle": 0, "source": "aws", "bounds": [-180, 180, -90, 90],
            "forecast_hours": [0, 1, 2, 3], "variables": ["t2m", "wspd10m"], "cache_dir": cache, "no_cache": False}
    before = counter[0]
    start = time.monotonic()
    corvane.warm_point_timeseries_store_json(json.dumps(warm))
    elapsed = time.monotonic() - start
    during = counter[0] - before
    stop.set()
    worker.join()
    assert elapsed > 0
    assert during > 1000, (during, elapsed)


@pytest.mark.parametrize("method", ["nearest", "inverse-distance-4"])
def test_real_gfs_points_against_the_ecCodes_oracle(tmp_path, method):
    """The four points of tests/data/products/point_oracle.json (numpy's argmin over ecCodes'
    coordinates) on the GFS 2.5 degree analysis served as hour 0."""
    root = str(tmp_path / "cache")
    seed(root, 0, os.path.join(DATA, "io", "gfs_2p50_f000_subset.grib2"))
    oracle = json.load(open(os.path.join(DATA, "products", "point_oracle.json")))
    for case in oracle["cases"]:
        doc = {"model": "gfs", "date": "20170322", "cycle_utc": 0, "source": "aws",
               "point": {"lat_deg": case["lat"], "lon_deg": case["lon"]}, "forecast_hours": [0],
               "variables": ["t2m", "td2m", "rh2m", "wspd10m", "wdir10m", "mslp"], "cache_dir": root,
               "method": method}
        hour = json.loads(corvane.sample_point_timeseries_json(json.dumps(doc)))["hours"][0]
        point = hour["grid_point"]
        assert point["grid_index"] == case["index"] and (point["i"], point["j"]) == (case["i"], case["j"])
        assert point["distance_score"] == pytest.approx(case["distance_score"], rel=1e-6, abs=1e-9)
        values = hour["values"]
        if method != "nearest":
            assert values["dewpoint_2m_c"] <= values["temperature_2m_c"]
            continue
        v = case["values"]
        assert values["temperature_2m_c"] == pytest.approx(v["2t"] - 273.15, abs=1e-3)
        assert values["dewpoint_2m_c"] == pytest.approx(v["2d"] - 273.15, abs=1e-3)
        assert values["relative_humidity_2m_pct"] == pytest.approx(v["2r"], abs=1e-3)
        assert values["wind_speed_10m_ms"] == pytest.approx((v["10u"] ** 2 + v["10v"] ** 2) ** 0.5, abs=1e-3)
        import math
        direction = math.degrees(math.atan2(-v["10u"], -v["10v"])) % 360.0
        assert values["wind_direction_10m_deg"] == pytest.approx(direction, abs=1e-2)
        assert 0 <= values["wind_direction_10m_deg"] < 360
        assert values["mslp_hpa"] == pytest.approx(v["mslet"] / 100, abs=1e-3)  # MSLET, not PRMSL


def test_hostile_numbers_are_value_errors():
    for text in ['{"lat": 1e999, "lon": 1}', '{"forecast_hours": [70000]}', '{"cycle": -1}',
                 '{"point": {"lat_deg": "x", "lon_deg": 1}}', '{' * 5000]:
        with pytest.raises(ValueError) as err:
            corvane.sample_point_timeseries_json(text)
        assert " at line " in str(err.value)
