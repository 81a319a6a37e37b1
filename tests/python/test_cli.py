"""The agent command line through cli_main, the domain list and the capabilities document."""

import json
import os
import shutil
import subprocess
import sys

import pytest

import corvane


def run_cli(monkeypatch, capfd, *args):
    monkeypatch.setattr(sys, "argv", ["corvane", *args])
    code = corvane.cli_main()
    out, err = capfd.readouterr()
    return code, out, err


MAIN_USAGE_FIRST = "corvane 0.5.10\n\nUSAGE:\n  corvane capabilities\n"


@pytest.mark.parametrize("args", [[], ["help"], ["-h"], ["--help", "render-maps", "--bogus"]])
def test_main_usage(monkeypatch, capfd, args):
    code, out, err = run_cli(monkeypatch, capfd, *args)
    assert (code, err) == (0, "")
    assert out.startswith(MAIN_USAGE_FIRST)
    assert out.count("\n") == 12 and out.endswith("corvane.sample_point_timeseries_json(request_json).\n")


@pytest.mark.parametrize("word", ["-V", "version", "--version"])
def test_version(monkeypatch, capfd, word):
    assert run_cli(monkeypatch, capfd, word, "x") == (0, "corvane 0.5.10\n", "")


@pytest.mark.parametrize(
    "args, message",
    [
        (["Render-Maps"], "unknown command 'Render-Maps'"),
        (["list-domains", "--kind", "planet"], "ValueError: unsupported domain kind 'planet'"),
        (["domains", "--limit", "-1"], "invalid --limit value '-1': invalid digit found in string"),
        (["render-maps", "--forecast-hour", "70000"],
         "invalid --forecast-hour value '70000': number too large to fit in target type"),
        (["render-maps", "--width", "-5"], "invalid --width value '-5': invalid digit found in string"),
        (["render-maps", "--bounds", "1,x"], "invalid --bounds component 'x': invalid float literal"),
        (["sample-point-timeseries", "--forecast-hours", "1,2,"],
         "invalid --forecast-hours component '': cannot parse integer from empty string"),
        (["render-map", "--frobnicate"], "unknown render-maps option '--frobnicate'"),
        (["render-maps", "--domain"], "--domain requires a value"),
        (["lightning", "--max-age-min", "soon"], "invalid --max-age-min value 'soon': invalid float literal"),
        (["satellite", "--request-json", '{"png_compression":"Fast"}'],
         "invalid request JSON: unknown variant `Fast`, expected one of `default`, `fast`, `fastest` at line 1 column 25"),
        (["render-maps", "--date", "2024-01-01"], "ValueError: invalid cycle date '2024-01-01', expected YYYYMMDD"),
        (["render-maps", "--date", "2024-01-01", "--model", "aifs"],
         "ValueError: invalid cycle date '2024-01-01', expected YYYYMMDD"),
        (["render-maps", "--date", "20240101", "--model", "aifs"],
         "RuntimeError: earth2 archive error: CORVANE_EARTH2_ARCHIVE is not set"),
        (["render-lightning", "--data-dir", "/nonexistent/glm"], "RuntimeError: GLM data dir not found: /nonexistent/glm"),
        (["render-satellite", "--sector", "meso1", "--product", "nope"],
         "RuntimeError: unknown GOES satellite product: nope"),
        (["meteogram-data", "--lat", "40", "--lon", "-100"],
         "ValueError: sample-point-timeseries request requires date_yyyymmdd"),
    ],
)
def test_failures_print_one_line_on_stderr_and_exit_2(monkeypatch, capfd, args, message):
    assert run_cli(monkeypatch, capfd, *args) == (2, "", f"corvane: {message}\n")


def test_help_word_wins_even_where_a_value_is_expected(monkeypatch, capfd):
    code, out, err = run_cli(monkeypatch, capfd, "render-maps", "--date", "20240101", "--model", "-h")
    assert (code, err) == (0, "")
    assert out.startswith("USAGE:\n  corvane render-maps --date YYYYMMDD")
    assert out.endswith("Default cache: corvane_outputs/cache, or CORVANE_CACHE_DIR when set.\n")
    code, out, _ = run_cli(monkeypatch, capfd, "list-domains", "--kind", "--help")
    assert out == ("USAGE:\n  corvane list-domains [--kind country|region|metro|watch-area] [--limit N]\n")


def test_capabilities_ignores_help_and_prints_the_document(monkeypatch, capfd):
    code, out, err = run_cli(monkeypatch, capfd, "capabilities", "--help")
    assert (code, err) == (0, "")
    assert out == corvane.agent_capabilities_json() + "\n"


def test_request_file_is_read_as_the_whole_document(monkeypatch, capfd, tmp_path):
    good = tmp_path / "f.json"
    good.write_text('{"model": "aifs", "date": "20240101", "unknown": {"nested": [1]}}')
    monkeypatch.delenv("CORVANE_EARTH2_ARCHIVE", raising=False)
    code, _, err = run_cli(monkeypatch, capfd, "render-maps", "--model", "x", "--request", str(good), "--bogus")
    assert (code, err) == (2, "corvane: RuntimeError: earth2 archive error: CORVANE_EARTH2_ARCHIVE is not set\n")
    bad = tmp_path / "bad.json"
    bad.write_text('{"forecast_hour": 1.5}')
    code, _, err = run_cli(monkeypatch, capfd, "render-maps", "--request", str(bad))
    assert err == (f"corvane: invalid request JSON in '{bad}': invalid type: floating point `1.5`, "
                   "expected u16 at line 1 column 21\n")
    missing = tmp_path / "missing.json"
    code, _, err = run_cli(monkeypatch, capfd, "render-maps", "--request", str(missing))
    assert err == f"corvane: failed to read request file '{missing}': No such file or directory\n"


def test_request_functions_read_their_documents_first():
    with pytest.raises(ValueError) as error:
        corvane.render_maps_json('{"model":"hrrr"} {}')
    assert str(error.value).startswith("Invalid render-maps request: trailing characters at line 1 column ")
    with pytest.raises(ValueError, match="^Invalid render-maps request: duplicate field `model` at line 1 column"):
        corvane.render_maps_json('{"model":"hrrr","model":"gfs"}')
    with pytest.raises(ValueError, match="^Invalid render-goes-satellite request: unknown variant `Fast`"):
        corvane.render_goes_satellite_json('{"png_compression":"Fast"}')
    with pytest.raises(ValueError, match="^Invalid render-glm-lightning request: invalid value: integer `-1`"):
        corvane.render_glm_lightning_json('{"width":-1}')
    with pytest.raises(ValueError, match="^Invalid sample-point-timeseries request: "):
        corvane.sample_point_timeseries_json("[" * 200)
    # Documents that read reach the run, which refuses the satellite before touching anything.
    for document in ['{"png_compression":{"fast":null},"satellite":"G20"}', '{"png_compression":null,"satellite":"G20"}',
                     '{"zzz":[1,{"a":2}],"satellite":"G20"}\n', '["G20"]']:
        with pytest.raises(RuntimeError, match="^unsupported GOES satellite: G20$"):
            corvane.render_goes_satellite_json(document)


def test_list_domains_document():
    assert corvane.list_domains_json(limit=0) == '{\n  "count": 0,\n  "domains": []\n}'
    with pytest.raises(ValueError) as error:
        corvane.list_domains_json(kind="  ")
    assert error.value.args == ("unsupported domain kind ''",)
    with pytest.raises(OverflowError):
        corvane.list_domains_json(limit=-1)
    everything = json.loads(corvane.list_domains_json())
    rows = everything["domains"]
    assert everything["count"] == len(rows) > 100
    assert [row["slug"] for row in rows] == sorted(row["slug"] for row in rows)
    assert all(list(row) == ["bounds", "groups", "kind", "label", "slug", "tags"] for row in rows)
    assert not any(row["kind"] == "route" for row in rows)
    assert json.loads(corvane.list_domains_json(limit=10**6)) == everything
    metros = json.loads(corvane.list_domains_json(kind="City"))
    assert metros["count"] == 58 and {row["kind"] for row in metros["domains"]} == {"metro"}
    assert json.loads(corvane.list_domains_json(kind="watch-area"))["count"] == 0
    countries = json.loads(corvane.list_domains_json(kind="country"))["domains"]
    usa = next(row for row in countries if row["slug"] == "usa")
    assert usa["label"] == "United States" and "iso_a2:us" in usa["tags"]
    russia = next(row for row in countries if row["slug"] == "rus")
    west, east, south, north = russia["bounds"]
    assert west > east and south < north  # across the antimeridian


def test_capabilities_document():
    text = corvane.agent_capabilities_json()
    assert text == corvane.agent_capabilities_json()
    doc = json.loads(text)
    assert (list(doc)[0], list(doc)[-1], doc["agent_api"], doc["version"]) == (
        "agent_api", "version", "corvane-agent-v1", "0.5.10")
    hrrr = doc["models"][0]
    counts = [len(hrrr[k]) for k in
              ("direct_recipes", "derived_recipes", "light_derived_recipes", "heavy_derived_recipes",
               "windowed_products")]
    assert (hrrr["id"], counts, hrrr["default_render_product"]) == ("hrrr", [52, 45, 29, 16, 49],
                                                                     "2m_temperature_10m_winds")
    href = next(m for m in doc["models"] if m["id"] == "href")
    assert href["direct_recipes"] == [] and href["derived_recipes"] == []
    assert '"windowed_products": []' in text
    assert doc["domains"]["count"] == json.loads(corvane.list_domains_json())["count"] + 6  # routes


@pytest.mark.skipif(shutil.which("corvane", path=os.path.dirname(sys.executable)) is None,
                    reason="missing tool: the corvane console script beside this interpreter")
def test_console_script():
    script = shutil.which("corvane", path=os.path.dirname(sys.executable))
    done = subprocess.run([script, "--version"], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "corvane 0.5.10\n", "")
    done = subprocess.run([script, "list-domains", "--kind", "country", "--limit", "3"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and json.loads(done.stdout)["count"] == 3
    done = subprocess.run([script, "render-maps", "--width", "-5"], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == "corvane: invalid --width value '-5': invalid digit found in string\n"
