"""Module registration, argument conventions and exception mapping of `corvane`.

Calls are built so that, once their arguments are accepted, they fail fast in the function's own
validation (unknown model 'nope', empty request documents, ...): the tests stay offline and quick
whether or not a function's work is built yet.
"""

import importlib
import inspect
import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import corvane

SIGNATURES = [
    "workspace_name()",
    "list_models_json()",
    "resolve_urls_json(model, date, hour, forecast_hour, product=None)",
    "latest_run_json(model, date, source=None)",
    "available_forecast_hours_json(model, date, hour, product=None, source=None)",
    "probe_sources_json(model, date, hour, forecast_hour, product=None, source=None, variable_patterns=None)",
    "agent_capabilities_json()",
    "list_domains_json(kind=None, limit=None)",
    "render_maps_json(request_json)",
    "render_glm_lightning_json(request_json)",
    "render_goes_satellite_json(request_json)",
    "render_goes_native_sequence_json(request_json)",
    "sample_point_timeseries_json(request_json)",
    "warm_point_timeseries_store_json(request_json)",
    "sample_point_timeseries_store_json(request_json)",
    "cli_main()",
    "describe_projected_projection_json(spec_json)",
    "describe_projected_projection(spec)",
    "describe_projected_geometry_json(spec_json, lat, lon, *, include_projected_domain=False)",
    "describe_projected_geometry(spec, lat, lon, *, include_projected_domain=False)",
    "build_projected_basemap_overlays_json(spec_json, lat, lon, *, include_geometry=True)",
    "build_projected_basemap_overlays(spec, lat, lon, *, include_geometry=True)",
    "normalize_cross_section_request_json(spec_json)",
    "normalize_cross_section_request(spec)",
    "render_projected_map(spec, lat, lon, field, contour_field=None, overlay_field=None, wind_u=None, wind_v=None)",
    "render_projected_map_json(spec_json, lat, lon, field, contour_field=None, overlay_field=None, wind_u=None, wind_v=None)",
    "render_wrf_map(spec, lat, lon, field, contour_field=None, overlay_field=None, wind_u=None, wind_v=None)",
    "render_wrf_map_json(spec_json, lat, lon, field, contour_field=None, overlay_field=None, wind_u=None, wind_v=None)",
    "render_sounding_column(column, output_path)",
    "render_sounding_column_json(column_json, output_path)",
]
NAMES = [s.split("(", 1)[0] for s in SIGNATURES]
NO_ARGUMENT_FUNCTIONS = ["workspace_name", "list_models_json", "agent_capabilities_json", "cli_main"]

GRID = np.zeros((2, 3))

# Per function: arguments of the right types that fail fast once accepted.
_QUERY = {"model": "nope", "date": "20240101", "hour": 0, "forecast_hour": 0}
BASE_ARGS = {
    "resolve_urls_json": dict(_QUERY),
    "latest_run_json": {"model": "nope", "date": "20240101"},
    "available_forecast_hours_json": {"model": "nope", "date": "20240101", "hour": 0},
    "probe_sources_json": dict(_QUERY),
    "list_domains_json": {"kind": "planet"},
    **{name: {"request_json": ""} for name, signature in zip(NAMES, SIGNATURES) if "(request_json)" in signature},
    "describe_projected_projection_json": {"spec_json": ""},
    "describe_projected_projection": {"spec": ""},
    "normalize_cross_section_request_json": {"spec_json": ""},
    "normalize_cross_section_request": {"spec": ""},
    "describe_projected_geometry_json": {"spec_json": "", "lat": GRID, "lon": GRID},
    "describe_projected_geometry": {"spec": "", "lat": GRID, "lon": GRID},
    "build_projected_basemap_overlays_json": {"spec_json": "", "lat": GRID, "lon": GRID},
    "build_projected_basemap_overlays": {"spec": "", "lat": GRID, "lon": GRID},
    **{name: {"spec": "", "lat": GRID, "lon": GRID, "field": GRID} for name in ("render_projected_map", "render_wrf_map")},
    **{name: {"spec_json": "", "lat": GRID, "lon": GRID, "field": GRID}
       for name in ("render_projected_map_json", "render_wrf_map_json")},
    "render_sounding_column": {"column": "", "output_path": "unused/sounding.png"},
    "render_sounding_column_json": {"column_json": "", "output_path": "unused/sounding.png"},
}
WITH_ARGUMENTS = [name for name in NAMES if name not in NO_ARGUMENT_FUNCTIONS]


def outcome(call):
    """(exception type, args) or ('ok', result) of a call."""
    try:
        return ("ok", call())
    except BaseException as error:  # noqa: BLE001 - internal faults derive from BaseException
        return (type(error), error.args)


def assert_accepted(call):
    """The arguments passed conversion: the call answers, or fails in its own validation or work."""
    try:
        call()
    except (TypeError, OverflowError) as error:
        pytest.fail(f"arguments refused: {type(error).__name__}: {error}")
    except (ValueError, RuntimeError):
        pass


# ---------------------------------------------------------------------------------------------
# Registration


def test_all_lists_the_thirty_functions_in_table_order():
    assert corvane.__all__ == NAMES
    public = {name for name in dir(corvane) if not name.startswith("_")}
    assert public == set(NAMES)  # no classes, constants or exception types of its own
    assert corvane.__doc__ == ""


@pytest.mark.parametrize("signature", SIGNATURES, ids=NAMES)
def test_function_signature_and_binding(signature):
    name = signature.split("(", 1)[0]
    function = getattr(corvane, name)
    assert inspect.isbuiltin(function)
    assert function.__module__ == "corvane"
    assert function.__self__ is corvane
    assert function.__doc__ is None
    assert name + str(inspect.signature(function)) == signature


@pytest.mark.parametrize("name", WITH_ARGUMENTS)
def test_every_parameter_binds_by_keyword_and_by_position(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    function = getattr(corvane, name)
    arguments = BASE_ARGS[name]
    parameters = inspect.signature(function).parameters
    assert set(arguments) <= set(parameters)
    assert_accepted(lambda: function(**arguments))
    positional = [arguments[p] for p, spec in parameters.items() if p in arguments and spec.kind != spec.KEYWORD_ONLY]
    assert outcome(lambda: function(*positional)) == outcome(lambda: function(**arguments))


def test_workspace_name():
    assert corvane.workspace_name() == "corvane"
    assert type(corvane.workspace_name()) is str


def test_reimport_returns_the_same_module_object():
    first = sys.modules["corvane"]
    del sys.modules["corvane"]
    try:
        again = importlib.import_module("corvane")
    finally:
        sys.modules["corvane"] = first
    assert again is first
    assert importlib.reload(first) is first
    assert first.__all__ == NAMES  # nothing registered twice


def test_sub_interpreter_import_is_refused():
    script = textwrap.dedent(
        """
        import sys
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        path = sys.path
        def try_import():
            interp = interpreters.create()
            try:
                failure = interpreters.run_string(interp, f"import sys; sys.path[:] = {path!r}; import corvane")
            except Exception as error:
                failure = error
            finally:
                interpreters.destroy(interp)
            return failure
        first = try_import()          # before the main interpreter imported it
        import corvane
        second = try_import()         # after
        print(repr(first)); print(repr(second)); print(corvane.workspace_name())
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    first, second, name = result.stdout.splitlines()
    assert "ImportError" in first and "ImportError" in second
    assert name == "corvane"


# ---------------------------------------------------------------------------------------------
# The argument sorter


@pytest.mark.parametrize("name", NO_ARGUMENT_FUNCTIONS)
@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((None,), {}), ((), {"x": 1})])
def test_functions_without_arguments_refuse_any(name, args, kwargs):
    with pytest.raises(TypeError):
        getattr(corvane, name)(*args, **kwargs)


@pytest.mark.parametrize(
    "call, words",
    [
        (lambda: corvane.latest_run_json("hrrr"), ["latest_run_json", "date"]),
        (lambda: corvane.resolve_urls_json(), ["resolve_urls_json", "model"]),
        (lambda: corvane.latest_run_json("hrrr", "20240101", None, None), ["latest_run_json", "positional"]),
        (lambda: corvane.build_projected_basemap_overlays_json("{}", None, None, True), ["positional"]),
        (lambda: corvane.describe_projected_geometry("{}", GRID, GRID, False), ["positional"]),
        (lambda: corvane.render_maps_json(request="{}"), ["'request'", "render_maps_json"]),
        (lambda: corvane.render_maps_json("{}", request_json="{}"), ["request_json", "render_maps_json"]),
        (lambda: corvane.probe_sources_json("nope", "20240101", 0, 0, patterns=[]), ["'patterns'"]),
        (lambda: corvane.list_domains_json(None, None, None), ["list_domains_json"]),
        (lambda: corvane.render_sounding_column_json(column_json="{}"), ["output_path"]),
        (lambda: corvane.render_maps_json(**{"\ud800": 1}), ["render_maps_json"]),
    ],
)
def test_binding_errors_name_the_function_or_parameter(call, words):
    with pytest.raises(TypeError) as raised:
        call()
    for word in words:
        assert word in str(raised.value)


def test_none_means_omitted_for_optional_parameters():
    # A real model with a date that can never resolve: the calls end before any request, and only
    # an optional argument that is read can tell None from a given value (an unknown source would
    # raise its own error).
    base = ("hrrr", "2024-03-01")
    assert outcome(lambda: corvane.latest_run_json(model="hrrr", date="2024-03-01", source=None)) == outcome(
        lambda: corvane.latest_run_json(*base)
    )
    assert outcome(lambda: corvane.latest_run_json(*base, source="bogus")) != outcome(
        lambda: corvane.latest_run_json(*base)
    )
    assert outcome(lambda: corvane.probe_sources_json(*base, 0, 0, None, None, None)) == outcome(
        lambda: corvane.probe_sources_json(*base, 0, 0)
    )
    assert outcome(lambda: corvane.available_forecast_hours_json(*base, 0, None, None)) == outcome(
        lambda: corvane.available_forecast_hours_json(*base, 0)
    )


# ---------------------------------------------------------------------------------------------
# Conversions

TEXT_PARAMETERS = [
    (name, parameter)
    for name in WITH_ARGUMENTS
    for parameter in BASE_ARGS[name]
    if parameter in ("model", "date", "request_json", "spec_json", "column_json", "output_path")
]


@pytest.mark.parametrize("name, parameter", TEXT_PARAMETERS)
@pytest.mark.parametrize("value", [1, b"hrrr", None])
def test_text_parameters_accept_only_str(name, parameter, value):
    arguments = dict(BASE_ARGS[name], **{parameter: value})
    with pytest.raises(TypeError) as raised:
        getattr(corvane, name)(**arguments)
    assert str(raised.value).startswith(f"argument '{parameter}': ")


def test_model_given_as_int_names_the_argument():
    with pytest.raises(TypeError, match=r"^argument 'model': "):
        corvane.latest_run_json(1, "20240101")


@pytest.mark.parametrize(
    "name, parameter",
    [("latest_run_json", "source"), ("resolve_urls_json", "product"), ("list_domains_json", "kind"),
     ("probe_sources_json", "source"), ("available_forecast_hours_json", "product")],
)
def test_optional_text_parameters_refuse_other_types(name, parameter):
    arguments = dict(BASE_ARGS[name], **{parameter: 3})
    with pytest.raises(TypeError, match=rf"^argument '{parameter}': "):
        getattr(corvane, name)(**arguments)


class Text(str):
    pass


@pytest.mark.parametrize("value", ["", "a\x00b", "é" * 10, Text("nope"), "x" * 1_000_000])
def test_any_str_is_text(value):
    assert_accepted(lambda: corvane.latest_run_json(value, "20240101"))


def test_lone_surrogate_text_raises_the_encoding_error_unchanged():
    with pytest.raises(UnicodeEncodeError):
        corvane.latest_run_json("\ud800", "20240101")
    with pytest.raises(UnicodeEncodeError):
        corvane.render_maps_json("{\"model\": \"\udcff\"}")


@pytest.mark.parametrize(
    "name, parameter, value",
    [
        ("resolve_urls_json", "hour", 256),
        ("resolve_urls_json", "hour", -1),
        ("resolve_urls_json", "hour", 10**30),
        ("resolve_urls_json", "hour", -(10**30)),
        ("resolve_urls_json", "forecast_hour", 65536),
        ("resolve_urls_json", "forecast_hour", -1),
        ("available_forecast_hours_json", "hour", 1000),
        ("probe_sources_json", "forecast_hour", 2**64),
        ("list_domains_json", "limit", -1),
        ("list_domains_json", "limit", 2**64),
    ],
)
def test_integers_outside_their_unsigned_range_overflow(name, parameter, value):
    arguments = dict(BASE_ARGS[name], **{parameter: value})
    with pytest.raises(OverflowError):
        getattr(corvane, name)(**arguments)


@pytest.mark.parametrize(
    "name, parameter, value",
    [("resolve_urls_json", "hour", 1.0), ("resolve_urls_json", "hour", "0"), ("resolve_urls_json", "hour", None),
     ("probe_sources_json", "forecast_hour", float("nan")), ("list_domains_json", "limit", 1.5)],
)
def test_integer_parameters_refuse_other_types(name, parameter, value):
    arguments = dict(BASE_ARGS[name], **{parameter: value})
    with pytest.raises(TypeError, match=rf"^argument '{parameter}': "):
        getattr(corvane, name)(**arguments)


@pytest.mark.parametrize(
    "name, parameter, value",
    [("resolve_urls_json", "hour", 255), ("resolve_urls_json", "forecast_hour", 65535),
     ("list_domains_json", "limit", 2**64 - 1), ("list_domains_json", "limit", 0), ("resolve_urls_json", "hour", np.uint8(7))],
)
def test_integer_range_edges_are_accepted(name, parameter, value):
    assert_accepted(lambda: getattr(corvane, name)(**dict(BASE_ARGS[name], **{parameter: value})))


@pytest.mark.parametrize("patterns", ["TMP", ["TMP", 2], [b"TMP"], {"TMP": 1}, {"TMP"}, 5, iter(["TMP"])])
def test_variable_patterns_refuses_a_str_and_non_str_items(patterns):
    with pytest.raises(TypeError, match=r"^argument 'variable_patterns': "):
        corvane.probe_sources_json("hrrr", "20240101", 0, 0, variable_patterns=patterns)


@pytest.mark.parametrize("patterns", [("TMP", "UGRD"), ["TMP:2 m above ground"], [], ()])
def test_variable_patterns_accepts_sequences_of_str(patterns):
    # Accepted by the conversion, then refused by the model check that follows it.
    with pytest.raises(ValueError, match=r"^unknown model 'nope'$"):
        corvane.probe_sources_json("nope", "20240101", 0, 0, variable_patterns=patterns)


@pytest.mark.parametrize("name", ["describe_projected_geometry_json", "build_projected_basemap_overlays"])
@pytest.mark.parametrize("value", [None, 0, 1, "true", np.array(True)])
def test_flags_accept_only_bool(name, value):
    flag = "include_projected_domain" if "geometry" in name else "include_geometry"
    with pytest.raises(TypeError, match=rf"^argument '{flag}': "):
        getattr(corvane, name)(**BASE_ARGS[name], **{flag: value})


@pytest.mark.parametrize("value", [True, False, np.True_, np.False_])
def test_flags_accept_bool_and_numpy_bool(value):
    assert_accepted(lambda: corvane.describe_projected_geometry_json("", GRID, GRID, include_projected_domain=value))
    assert_accepted(lambda: corvane.build_projected_basemap_overlays("", GRID, GRID, include_geometry=value))


class Grid(np.ndarray):
    pass


ACCEPTED_ARRAYS = {
    "c_order": np.arange(6.0).reshape(2, 3),
    "transposed": np.arange(6.0).reshape(3, 2).T,
    "negative_strides": np.arange(12.0).reshape(3, 4)[::-1, ::-2],
    "read_only": np.frombuffer(bytes(48), dtype=np.float64).reshape(2, 3),
    "subclass": np.zeros((2, 3)).view(Grid),
    "empty": np.zeros((0, 3)),
    "broadcast": np.broadcast_to(np.arange(3.0), (2, 3)),
}
REFUSED_ARRAYS = {
    "list": [[0.0, 1.0], [2.0, 3.0]],
    "float32": np.zeros((2, 3), dtype=np.float32),
    "int64": np.zeros((2, 3), dtype=np.int64),
    "one_dim": np.zeros(6),
    "three_dim": np.zeros((1, 2, 3)),
    "big_endian": np.zeros((2, 3), dtype=">f8"),
    "complex": np.zeros((2, 3), dtype=np.complex128),
    "object": np.full((2, 3), 1.0, dtype=object),
    "datetime": np.zeros((2, 3), dtype="M8[s]"),
    "structured": np.zeros((2, 3), dtype=[("v", "f8")]),
    "memoryview": memoryview(np.zeros((2, 3))),
    "scalar": np.float64(1.0),
}
ARRAY_FUNCTIONS = ["describe_projected_geometry_json", "build_projected_basemap_overlays", "render_wrf_map_json",
                   "render_projected_map"]


@pytest.mark.parametrize("name", ARRAY_FUNCTIONS)
@pytest.mark.parametrize("array", ACCEPTED_ARRAYS.values(), ids=ACCEPTED_ARRAYS.keys())
def test_float64_arrays_of_any_layout_are_accepted(name, array):
    assert_accepted(lambda: getattr(corvane, name)(**dict(BASE_ARGS[name], lon=array)))


@pytest.mark.parametrize("name", ARRAY_FUNCTIONS)
@pytest.mark.parametrize("array", REFUSED_ARRAYS.values(), ids=REFUSED_ARRAYS.keys())
def test_arrays_must_be_2d_float64_numpy_arrays(name, array):
    with pytest.raises(TypeError, match=r"^argument 'lon': "):
        getattr(corvane, name)(**dict(BASE_ARGS[name], lon=array))


@pytest.mark.parametrize("parameter", ["contour_field", "overlay_field", "wind_u", "wind_v"])
def test_optional_arrays(parameter):
    assert_accepted(lambda: corvane.render_projected_map_json("", GRID, GRID, GRID, **{parameter: None}))
    assert_accepted(lambda: corvane.render_projected_map_json("", GRID, GRID, GRID, **{parameter: GRID.T.copy()}))
    with pytest.raises(TypeError, match=rf"^argument '{parameter}': "):
        corvane.render_projected_map_json("", GRID, GRID, GRID, **{parameter: [[1.0]]})


def test_arrays_are_released_on_every_way_out():
    lat, lon = np.zeros((2, 3)), np.zeros((2, 3))
    before = sys.getrefcount(lat), sys.getrefcount(lon)
    for _ in range(3):
        outcome(lambda: corvane.describe_projected_geometry_json("", lat, lon))  # past conversion
        outcome(lambda: corvane.describe_projected_geometry_json("", lat, [1]))  # lon refused, lat held
        outcome(lambda: corvane.describe_projected_geometry({1}, lat, lon))  # dumps refuses the spec
        outcome(lambda: corvane.render_wrf_map_json("", lat, lat, lat, lon, lon, lon, 5))  # wind_v refused
    assert (sys.getrefcount(lat), sys.getrefcount(lon)) == before


# ---------------------------------------------------------------------------------------------
# Object parameters (spec, column): converted after every typed argument


def test_conversion_order_typed_arguments_before_the_spec_text():
    with pytest.raises(TypeError, match=r"^argument 'lat': "):
        corvane.describe_projected_geometry({1, 2}, [1], GRID)
    with pytest.raises(TypeError, match=r"^argument 'output_path': "):
        corvane.render_sounding_column({1, 2}, 1)


@pytest.mark.parametrize(
    "call",
    [lambda spec: corvane.describe_projected_projection(spec),
     lambda spec: corvane.normalize_cross_section_request(spec),
     lambda spec: corvane.build_projected_basemap_overlays(spec, GRID, GRID),
     lambda spec: corvane.render_wrf_map(spec, GRID, GRID, GRID),
     lambda spec: corvane.render_sounding_column(spec, "unused/sounding.png")],
)
def test_object_specs_go_through_json_dumps(call, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    class Marker(Exception):
        pass

    seen = []

    def dumps(value):
        seen.append(value)
        raise Marker("from dumps")

    monkeypatch.setattr(json, "dumps", dumps)  # looked up anew at every call
    spec = {"projection": {"map_proj": 1}}
    with pytest.raises(Marker, match="^from dumps$"):
        call(spec)
    assert seen == [spec]
    seen.clear()
    assert_accepted(lambda: call('{"a": 1}'))  # a str is already the JSON text
    assert seen == []
    with pytest.raises(Marker):
        call("\ud800")  # not valid UTF-8 text: dumps writes it as an escaped JSON string


def test_unserialisable_specs_raise_the_json_modules_error_unchanged():
    with pytest.raises(TypeError, match="not JSON serializable"):
        corvane.describe_projected_projection({"a": b"bytes"})
    with pytest.raises(TypeError, match="not JSON serializable"):
        corvane.render_sounding_column(GRID, "unused/sounding.png")


# ---------------------------------------------------------------------------------------------
# Argument parsing of the catalogue and model-run queries


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: corvane.resolve_urls_json("hrrr", "20240101", 24, 0), "invalid cycle hour 24, expected 0..23"),
        (lambda: corvane.resolve_urls_json("hrrr", "20230229", 0, 0), "invalid cycle date '20230229', expected YYYYMMDD"),
        (lambda: corvane.resolve_urls_json("gfs", "20240230", 0, 6), "invalid cycle date '20240230', expected YYYYMMDD"),
        (lambda: corvane.resolve_urls_json("gfs", "2024010", 0, 6), "invalid cycle date '2024010', expected YYYYMMDD"),
        (lambda: corvane.resolve_urls_json("gfs", "2024O101", 99, 6), "invalid cycle date '2024O101', expected YYYYMMDD"),
        (lambda: corvane.resolve_urls_json("hrrr", "20240101", 0, 1000), "invalid forecast hour 1000"),
        (lambda: corvane.resolve_urls_json("aifs", "20240101", 0, 43849), "invalid forecast hour 43849"),
        (lambda: corvane.resolve_urls_json("nope", "bad", 99, 65535), "unknown model 'nope'"),
        (lambda: corvane.resolve_urls_json(" FOO ", "20240101", 0, 0), "unknown model 'foo'"),
        (lambda: corvane.latest_run_json("nope", "20240101"), "unknown model 'nope'"),
        (lambda: corvane.latest_run_json("hrrr", "20240101", "zz"), "unknown source 'zz'"),
        (lambda: corvane.latest_run_json("hrrr", "20240101", "  "), "unknown source ''"),
        (lambda: corvane.latest_run_json("nope", "x", "zz"), "unknown model 'nope'"),
        (lambda: corvane.available_forecast_hours_json("hrrr", "20240101", 0, source="zz"), "unknown source 'zz'"),
        (lambda: corvane.probe_sources_json("hrrr", "bad", 99, 0, source="zz"), "unknown source 'zz'"),
        (lambda: corvane.probe_sources_json("hrrr", "bad", 99, 0), "invalid cycle date 'bad', expected YYYYMMDD"),
        (lambda: corvane.probe_sources_json("hrrr", "20240101", 99, 1000), "invalid cycle hour 99, expected 0..23"),
        (lambda: corvane.probe_sources_json("hrrr", "20240101", 0, 1000, source="aws"), "invalid forecast hour 1000"),
    ],
)
def test_query_argument_values_raise_value_error_with_the_core_text(call, message):
    with pytest.raises(ValueError) as raised:
        call()
    assert type(raised.value) is ValueError
    assert raised.value.args == (message,)  # exactly one argument, the display text


@pytest.mark.parametrize(
    "call",
    [
        lambda: corvane.resolve_urls_json("hrrr", "20240101", 0, 999),
        lambda: corvane.resolve_urls_json(" HRRR\n", "20240229", 23, 0, product="prs"),
        lambda: corvane.latest_run_json("hrrr", "not a date", source="AWS "),
        lambda: corvane.available_forecast_hours_json("hrrr", "20241301", 24),
    ],
)
def test_query_arguments_that_pass_the_checks(call):
    try:
        call()
    except RuntimeError:
        pass  # the work itself may fail (no network, not built); the arguments were accepted


# ---------------------------------------------------------------------------------------------
# Exceptions


# Arguments that pass every check of the function's own and need no network once its work is
# built (sources a model does not list, dates no run has, empty documents).
VALID_ARGS = {
    **BASE_ARGS,
    "resolve_urls_json": {"model": "hrrr", "date": "20240101", "hour": 0, "forecast_hour": 0},
    "latest_run_json": {"model": "hrrr", "date": "not a date"},
    "available_forecast_hours_json": {"model": "hrrr", "date": "not a date", "hour": 0},
    "probe_sources_json": {"model": "hrrr", "date": "20240101", "hour": 0, "forecast_hour": 0, "source": "ecmwf"},
    "list_domains_json": {},
}


# What each function calls the document it reads, in the ValueError an unreadable one raises.
DOCUMENT_KINDS = {
    **{name.removesuffix("_json"): name.removesuffix("_json").replace("_", "-") + " request"
       for name, signature in zip(NAMES, SIGNATURES) if "(request_json)" in signature},
    "describe_projected_projection": "projection spec",
    "describe_projected_geometry": "projected surface spec",
    "build_projected_basemap_overlays": "projected surface spec",
    "normalize_cross_section_request": "cross-section request spec",
    "render_projected_map": "projected map render spec",
    "render_wrf_map": "projected map render spec",
    "render_sounding_column": "sounding column",
}
DOCUMENT_FUNCTIONS = [name for name in NAMES if name.removesuffix("_json") in DOCUMENT_KINDS]


@pytest.mark.parametrize("name", DOCUMENT_FUNCTIONS)
def test_an_empty_document_is_refused_by_its_own_name(name, tmp_path, monkeypatch):
    # Every function that reads a JSON document refuses an empty one with one ValueError whose only
    # argument names the document and where reading stopped; the object and text twins say the same.
    monkeypatch.chdir(tmp_path)
    kind = DOCUMENT_KINDS[name.removesuffix("_json")]
    with pytest.raises(ValueError) as raised:
        getattr(corvane, name)(**BASE_ARGS[name])
    assert type(raised.value) is ValueError
    assert raised.value.args == (f"Invalid {kind}: EOF while parsing a value at line 1 column 0",)
    assert not (tmp_path / "unused").exists()


@pytest.mark.parametrize("argv", ["corvane", ["corvane", 1], ("corvane", b"x"), None, 5])
def test_cli_main_refuses_an_argv_that_is_not_a_sequence_of_str(argv, monkeypatch):
    monkeypatch.setattr(sys, "argv", argv)
    with pytest.raises(TypeError):
        corvane.cli_main()


def test_cli_main_passes_on_argv_encoding_errors_unchanged(monkeypatch):
    monkeypatch.setattr(sys, "argv", ["corvane", "\udcff"])  # an undecodable byte of the command line
    with pytest.raises(UnicodeEncodeError):
        corvane.cli_main()


class Unconvertible:
    def __index__(self):
        raise ZeroDivisionError("no index")

    def __len__(self):
        raise MemoryError("no length")


class BadSequence:
    def __len__(self):
        return 10**18

    def __getitem__(self, index):
        if index > 3:
            raise IndexError(index)
        return "TMP" if index < 3 else ZeroDivisionError


class StrWithBadStr(str):
    def __str__(self):
        raise RuntimeError("no str")


ODD_VALUES = [
    None, 0, -1, 255, 65535, 2**63, 2**64, 10**100, -(10**100), True, 1.5, float("nan"), float("inf"),
    b"hrrr", bytearray(b"x"), "", "hrrr", "x" * 1_000_000, "a\x00b", "\ud800", "\U0010ffff" * 3,
    StrWithBadStr("hrrr"), [], ["a"], ["a", 1], ("TMP",), [["nested"]], {}, {"a": 1}, {1, 2}, object(),
    Unconvertible(), BadSequence(), iter([1]), np.zeros((2, 3)), np.zeros(3), np.zeros((2, 2), dtype=object),
    np.float64(1.0), np.True_, np.int64(-5), slice(1), type, sys, Ellipsis, NotImplemented,
]


@pytest.mark.parametrize("name", WITH_ARGUMENTS)
def test_odd_arguments_never_crash_or_fault(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    function = getattr(corvane, name)
    base = BASE_ARGS[name]
    parameters = list(inspect.signature(function).parameters)
    for parameter in parameters:
        for value in ODD_VALUES:
            arguments = dict(base, **{parameter: value})
            try:
                function(**arguments)
            except Exception:  # noqa: BLE001 - any ordinary exception is a proper answer
                pass
    # Every positional count and a keyword that is not there.
    for count in range(len(parameters) + 2):
        try:
            function(*([None] * count))
        except Exception:  # noqa: BLE001
            pass


@pytest.mark.parametrize("name", NO_ARGUMENT_FUNCTIONS[:3])
def test_no_argument_functions_answer_or_raise_an_ordinary_exception(name):
    try:
        result = getattr(corvane, name)()
    except Exception:  # noqa: BLE001
        return
    assert isinstance(result, str)
