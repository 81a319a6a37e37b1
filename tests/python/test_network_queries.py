"""latest_run_json, available_forecast_hours_json and probe_sources_json.

The network cases run against the loopback server of tests/support: CORVANE_URL_REWRITE sends
every public host the queries ask to its own folder on 127.0.0.1, so the logical URLs (and with
them NOMADS pacing) are those of the real hosts.
"""

import json
import shutil
import urllib.request
from urllib.parse import urlsplit

import pytest

import corvane
from loopback_server import serving

DAY = "20240301"
DAY_BEFORE = "20240229"


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    root = tmp_path_factory.mktemp("www")
    with serving(root) as base:
        yield root, base


@pytest.fixture
def loopback(server, tmp_path, monkeypatch):
    """Publishes files under their logical URLs; every host used is rewritten to the server."""
    root, base = server
    for child in root.iterdir():
        shutil.rmtree(child)
    urllib.request.urlopen(urllib.request.Request(base + "/__reset", data=b"", method="POST")).read()
    monkeypatch.setenv("CORVANE_NOMADS_MIN_INTERVAL_MS", "1")
    monkeypatch.setenv("CORVANE_NOMADS_COOLDOWN_MS", "20")
    monkeypatch.setenv("CORVANE_NOMADS_RATE_STATE", str(tmp_path / "nomads.state"))
    monkeypatch.delenv("CORVANE_NOMADS_REQUEST_LOG", raising=False)

    class Loopback:
        hosts = set()

        def route(self, *urls):
            for url in urls:
                parts = urlsplit(url)
                self.hosts.add(f"{parts.scheme}://{parts.netloc}")
            rules = ",".join(f"{h}={base}/{urlsplit(h).netloc}" for h in sorted(self.hosts))
            monkeypatch.setenv("CORVANE_URL_REWRITE", rules)

        def publish(self, url, content=b"GRIB"):
            parts = urlsplit(url)
            path = root / parts.netloc / parts.path.lstrip("/")
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)

    return Loopback()


def locations(model, date, hour, forecast_hour, product=None):
    return json.loads(corvane.resolve_urls_json(model, date, hour, forecast_hour, product))


def by_source(entries, source):
    return next(e for e in entries if e["source"] == source)


def route_model(loopback, model, date=DAY):
    """Routes every host the model's URLs use."""
    entries = locations(model, date, 12, 0)
    loopback.route(*[u for e in entries for u in (e["grib_url"], e["idx_url"]) if u])


@pytest.mark.parametrize(
    "args",
    [("hrrr", "2024-03-01"), ("hrrr", "20240301", "ecmwf"), ("href", "20240301")],
)
def test_latest_run_without_a_cycle_to_probe(args):
    with pytest.raises(RuntimeError) as excinfo:
        corvane.latest_run_json(*args)
    assert str(excinfo.value) == (
        f"no working source found for model '{args[0]}' while probing latest availability"
    )


@pytest.mark.parametrize(
    "call",
    [
        lambda: corvane.available_forecast_hours_json("gfs", "20240230", 0),
        lambda: corvane.available_forecast_hours_json("hrrr", "20240101", 24),
        lambda: corvane.available_forecast_hours_json("gfs", "20241301", 0),
        lambda: corvane.probe_sources_json("hrrr", "20240101", 0, 0, source="ecmwf"),
    ],
)
def test_queries_with_nothing_to_probe_answer_an_empty_list(call):
    assert call() == "[]"


@pytest.mark.parametrize("published_day", [DAY, DAY_BEFORE])
def test_latest_run_finds_the_newest_published_cycle(loopback, published_day):
    route_model(loopback, "hrrr")
    nomads = by_source(locations("hrrr", published_day, 12, 0), "Nomads")
    loopback.publish(nomads["grib_url"])
    assert corvane.latest_run_json("hrrr", DAY) == (
        "{\n"
        '  "model": "Hrrr",\n'
        '  "cycle": {\n'
        f'    "date_yyyymmdd": "{published_day}",\n'
        '    "hour_utc": 12\n'
        "  },\n"
        '  "source": "Nomads"\n'
        "}"
    )


def test_available_forecast_hours_lists_the_published_hours(loopback):
    route_model(loopback, "hrrr")
    for fh in range(4):
        aws = by_source(locations("hrrr", DAY, 12, fh), "Aws")
        loopback.publish(aws["grib_url"])
        loopback.publish(aws["idx_url"], b"1:0:d=2024030112:TMP:2 m above ground:anl:\n")
    assert corvane.available_forecast_hours_json("hrrr", DAY, 12) == "[\n  0,\n  1,\n  2,\n  3\n]"


def test_available_forecast_hours_reports_an_outage(loopback, monkeypatch):
    aws = by_source(locations("rrfs-firewx", DAY, 12, 0), "Aws")
    host = urlsplit(aws["idx_url"])
    monkeypatch.setenv("CORVANE_URL_REWRITE", f"{host.scheme}://{host.netloc}=http://127.0.0.1:1")
    with pytest.raises(RuntimeError) as excinfo:
        corvane.available_forecast_hours_json("rrfs-firewx", DAY, 12)
    assert str(excinfo.value).startswith(
        f"download client error: aws: HTTP error: HTTP request failed for {aws['idx_url']}: "
    )


def test_probe_sources_reports_every_source(loopback):
    route_model(loopback, "hrrr")
    expected = locations("hrrr", DAY, 12, 0)
    aws = by_source(expected, "Aws")
    loopback.publish(aws["grib_url"])
    loopback.publish(aws["idx_url"], b"1:0:d=2024030112:TMP:2 m above ground:anl:\n")

    text = corvane.probe_sources_json("hrrr", DAY, 12, 0)
    probes = json.loads(text)
    assert [p["source"] for p in probes] == ["Nomads", "Aws", "Google", "Azure"]
    for probe, location in zip(probes, expected):
        assert list(probe) == ["source", "available", "grib_url", "idx_url"]
        assert probe["available"] == (probe["source"] == "Aws")
        assert (probe["grib_url"], probe["idx_url"]) == (location["grib_url"], location["idx_url"])
    assert probes[3]["idx_url"] is None
    assert text.startswith('[\n  {\n    "source": "Nomads",\n    "available": false,\n')
    # An empty pattern list is the whole file, as when the argument is left out.
    assert corvane.probe_sources_json("hrrr", DAY, 12, 0, variable_patterns=[]) == text
