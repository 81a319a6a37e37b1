"""render_maps_json: the request document's refusals and the exact ValueError / TypeError /
RuntimeError texts, all raised before any folder is made or any request leaves the process.

Every case runs with CORVANE_URL_REWRITE pointing every host at a loopback server and the working
directory in an empty folder; afterwards the server's request log and the folder must be empty.
"""

import json
import urllib.request

import pytest

import corvane
from loopback_server import serving

INVALID = "Invalid render-maps request: "
GATE = ("; HRRR supports the full windowed family, while the v0.5 cross-model GRIB path supports "
        "qpf_total only")


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    with serving(tmp_path_factory.mktemp("www")) as base:
        yield base


@pytest.fixture
def quiet(server, tmp_path, monkeypatch):
    """Every host goes to the loopback server; checks afterwards that nothing was asked or written."""
    urllib.request.urlopen(urllib.request.Request(server + "/__reset", data=b"", method="POST")).read()
    monkeypatch.setenv("CORVANE_URL_REWRITE", f"https://={server}/,http://={server}/")
    monkeypatch.delenv("CORVANE_CACHE_DIR", raising=False)
    monkeypatch.delenv("CORVANE_EARTH2_ARCHIVE", raising=False)
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    yield
    log = urllib.request.urlopen(server + "/__log").read().decode()
    assert log == "", log
    assert list(work.iterdir()) == []


def raised(request, kind=ValueError):
    with pytest.raises(Exception) as info:
        corvane.render_maps_json(request)
    assert type(info.value) is kind, (type(info.value), info.value)
    return str(info.value)


@pytest.mark.parametrize(
    "request_text, message",
    [
        ("", INVALID + "EOF while parsing a value at line 1 column 0"),
        ('{"date":"20240101","date_yyyymmdd":"20240101"}',
         INVALID + "duplicate field `date_yyyymmdd` at line 1 column 34"),
        ('{"date":null,"date":"x"}', INVALID + "duplicate field `date_yyyymmdd` at line 1 column 19"),
        ('{"date":"20240101","forecast_hour":6.0}',
         INVALID + "invalid type: floating point `6.0`, expected u16 at line 1 column 38"),
        ('{"cycle_utc":300}', INVALID + "invalid value: integer `300`, expected u8 at line 1 column 16"),
        ("{} x", INVALID + "trailing characters at line 1 column 4"),
        ('{"x":' + "[" * 128 + "]" * 128 + "}", INVALID + "recursion limit exceeded at line 1 column 133"),
        ('{"bounds":[1e400,0,0,1]}', INVALID + "number out of range at line 1 column 16"),
        ('{"model":"\\ud800"}', INVALID + "unexpected end of hex escape at line 1 column 17"),
        ("[" * 100000, INVALID + "invalid type: sequence, expected a string at line 1 column 1"),
        ('{"x":' + "[" * 100000, INVALID + "recursion limit exceeded at line 1 column 133"),
    ],
)
def test_unreadable_documents(quiet, request_text, message):
    assert raised(request_text) == message


@pytest.mark.parametrize(
    "request_doc, message",
    [
        ({}, "render-maps request requires date_yyyymmdd"),
        ({"model": "Nope"}, "unknown model 'nope'"),
        ({"date": "20240101", "domains": []}, "domains must not be empty"),
        ({"date": "20240101", "source_mode": " fastest"},
         "unsupported source_mode ' fastest'; expected canonical or fastest"),
        ({"date": "20240101", "place_label_density": "major_aux"}, "unsupported place_label_density 'major-aux'"),
        ({"date": "20240101", "model": "gfs", "ensemble": {"member_index": 1}},
         "ensemble selectors currently apply only to model=aifs"),
        ({"date": "20240101", "model": "aifs", "ensemble": {}}, "ensemble selector=stat requires stat"),
        ({"date": "20240101", "windowed_products": ["2m_temp"]}, "unsupported windowed product '2m_temp'"),
        ({"date": "20240101", "model": "gfs", "windowed_products": ["qpf_total", "qpf_6h"]},
         "windowed product 'qpf_6h' is not supported for model gfs" + GATE),
        ({"date": "20240101", "model": "href", "products": ["sbcape"]},
         "unknown or unsupported product 'sbcape' for model href"),
        ({"date": "20240101", "direct_recipes": ["no_such_map"]}, "unknown recipe 'no_such_map'"),
        ({"date": "20240101", "bounds": [-100, -90, 30, 40], "domain": "../../escape"},
         "domain slug \"../../escape\" cannot name an output folder; use letters, digits and underscores"),
        ({"date": "20240101", "width": 0}, "output_width must be between 1 and 16384 pixels, got 0"),
        ({"date": "20240101", "output_height": 100000},
         "output_height must be between 1 and 16384 pixels, got 100000"),
    ],
)
def test_refused_requests(quiet, request_doc, message):
    assert raised(json.dumps(request_doc)) == message


# The one domain-folder rule, as the Python entry answers it (the lanes ask the same function). An
# accepted name lets the request go on to its next refusal, the zero width. A name refused for its
# length alone is told so; one that also holds what no folder name may hold is told that first.
@pytest.mark.parametrize(
    "label, refused",
    [
        (".hidden", "form"), ("a..b", "form"), ("..", "form"), ("...", "form"), ("a/b", "form"), ("", "form"),
        ("a" * 101, "length"), ("\u00fc" * 51, "length"), ("a" * 100 + "/", "form"), ("conus", None),
        ("south_texas", None), ("a.b", None), ("a" * 100, None), ("\u00fc" * 50, None), ("s\u00fcdtirol", None),
    ],
)
def test_domain_folder_names(quiet, label, refused):
    request = {"date": "20240101", "bounds": [-100, -90, 30, 40], "domain": label, "width": 0}
    quoted = json.dumps(label, ensure_ascii=False)
    expected = {
        "form": f"domain slug {quoted} cannot name an output folder; use letters, digits and underscores",
        "length": f"domain slug {quoted} is too long to name an output folder: "
                  f"{len(label.encode())} bytes, at most 100",
        None: "output_width must be between 1 and 16384 pixels, got 0",
    }[refused]
    assert raised(json.dumps(request)) == expected


def test_archive_lookup_fails_without_the_archive_variable(quiet):
    message = raised(json.dumps({"date": "20240101", "model": "aifs"}), RuntimeError)
    assert message == "earth2 archive error: CORVANE_EARTH2_ARCHIVE is not set"


def test_keyword_and_positional_calls_agree(quiet):
    assert raised("{}") == raised_keyword("{}") == "render-maps request requires date_yyyymmdd"


def raised_keyword(text):
    with pytest.raises(ValueError) as info:
        corvane.render_maps_json(request_json=text)
    return str(info.value)


@pytest.mark.parametrize("args, kwargs", [((5,), {}), ((), {}), (("{}", "{}"), {}), ((), {"request": "{}"}),
                                          ((b"{}",), {})])
def test_argument_faults_are_type_errors(quiet, args, kwargs):
    with pytest.raises(TypeError):
        corvane.render_maps_json(*args, **kwargs)


def test_hostile_texts_end_in_an_exception(quiet):
    huge = "a" * (10 * 1024 * 1024)
    assert raised(json.dumps({"model": huge, "date": "20240101"})) == f"unknown model '{huge}'"
    assert raised(json.dumps({"date": "20240101", "products": [huge]})) == (
        f"unknown or unsupported product '{huge}' for model hrrr")
    with pytest.raises(UnicodeEncodeError):
        corvane.render_maps_json('{"date":"20240101","model":"\ud800"}')
