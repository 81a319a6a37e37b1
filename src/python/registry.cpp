/*
 * Connects the interpreter to the native functions. Each Python call enters through a guard
 * template that runs the body under a CallWatch, turns C++ exceptions into Python ones and checks
 * the returned pointer against the error state. A body with parameters reads them through an
 * ArgReader driven by a constexpr Signature, calls the native function and turns its PyResult into
 * text or Python objects. Expected errors travel as PyError values until raise_error sets the
 * exception and yields the null to return. One static table ties names, guards and signatures
 * together, and register_functions fills the module from it during import.
 */
#include "python/registry.hpp"

#include <exception>
#include <iterator>
#include <mutex>
#include <new>
#include <string>

#include "core/settings.hpp"
#include "products/places/render_environment.hpp"
#include "python/args.hpp"
#include "python/call_stop.hpp"
#include "python/errors.hpp"
#include "python/functions.hpp"
#include "python/py_ref.hpp"
#include "render/font.hpp"

namespace corvane_python {

namespace {

using FastCall = PyObject* (*)(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
using PlainCall = PyObject* (*)();

// ---------------------------------------------------------------------------------------------
// Entry guards: nothing thrown in native code unwinds into the interpreter, and a body that
// breaks the interpreter's calling contract is reported instead of crashing later. How a call stops
// early (signals, the process's end): python/call_stop.hpp.

PyObject* check_contract(PyObject* result) noexcept {
  // The interpreter expects exactly one of two outcomes: an object with no error set, or null with
  // one set. Null alone would otherwise surface as a SystemError far from its cause.
  if (result == nullptr && !PyErr_Occurred()) {
    return raise_internal_fault("a corvane function failed without setting an exception");
  }
  if (result != nullptr && PyErr_Occurred()) {
    // The result is a new reference that will not reach the caller, so it has to be dropped here
    // or it would leak.
    Py_DECREF(result);
    return raise_internal_fault("a corvane function returned a result with an exception set");
  }
  return result;
}

// The map text faces are chosen once per process (the renderer keeps one set of fonts for every
// thread), from the environment as the first call with arguments finds it: the renderer reads no
// environment itself, and importing the module reads none either.
void choose_fonts_once() {
  // call_once also covers the case of several threads making their first call together. If the
  // choice throws, the flag stays unset: that call fails through the guard's handlers and the next
  // one tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    corvane_render::text::use_fonts(corvane_render::text::FontSettings::from(corvane_core::process_settings()));
  });
}

// The body is a template argument because a C function pointer carries no data: each body gets its
// own guard function with the body built in. The guard is noexcept, so an exception that escaped
// the handlers would end the process.
template <FastCall F>
PyObject* fast_entry(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
  try {
    // Stands inside the try block because reading the settings or loading fonts may throw, and
    // before the body so that a renderer finds the fonts chosen.
    choose_fonts_once();
    CallWatch watch;
    // The lambda captures by reference, which is enough because run hands back the body's result
    // before this frame ends. The contract is checked after run, so an exception left set by the
    // watch itself is seen too.
    return check_contract(watch.run([&] { return F(args, nargs, kwnames); }));
  } catch (abi::__forced_unwind&) {
    // A forced unwind is how the C library ends a thread, for instance one that asks for the
    // interpreter lock after finalisation on versions that exit such threads. Swallowing it aborts
    // the process, and rethrowing it from a noexcept function terminates. So the thread is parked,
    // and this call must not return. The handler has to come before catch (...), which would take
    // the unwind as an ordinary exception.
    sleep_for_good();
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler must come first; otherwise running out
    // of memory would be reported as an internal fault instead of a MemoryError.
    return PyErr_NoMemory();
  } catch (const std::exception& fault) {
    return raise_internal_fault(fault.what());
  } catch (...) {
    return raise_internal_fault("unknown native exception");
  }
}

// The same guard for functions declared METH_NOARGS, to which the interpreter passes the module
// and a null. Its handlers must keep the order used in fast_entry, for the same reasons.
template <PlainCall F>
PyObject* noargs_entry(PyObject* /*module*/, PyObject* /*unused*/) noexcept {
  try {
    // The command line (cli_main) takes no arguments and runs whole requests: its waits answer
    // Ctrl-C as every other call's do.
    CallWatch watch;
    return check_contract(watch.run([] { return F(); }));
  } catch (abi::__forced_unwind&) {
    sleep_for_good();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& fault) {
    return raise_internal_fault(fault.what());
  } catch (...) {
    return raise_internal_fault("unknown native exception");
  }
}

// ---------------------------------------------------------------------------------------------
// Results

PyObject* new_text(const std::string& text) {
  // The length is passed explicitly, so text with an embedded NUL is not cut short. The null error
  // mode means strict decoding: a malformed byte fails instead of being replaced.
  PyObject* result = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
  if (result == nullptr) {
    // Our own text that the interpreter cannot take is a broken invariant, not a user error.
    PyErr_Clear();
    return raise_internal_fault("a corvane function produced text that is not valid UTF-8");
  }
  return result;
}

// Final step of the functions that return JSON as a str. The function name goes only into the
// error path, so that raise_error knows which Python function the failure belongs to.
PyObject* text_result(const char* function, const PyResult<std::string>& result) {
  if (!result) {
    return raise_error(result.error(), function);
  }
  return new_text(*result);
}

// Final step of the object forms: the native function still yields JSON text, which is parsed into
// Python objects here. That makes two places of failure, the native work and the conversion, and
// both are raised under the same function name.
PyObject* object_result(const char* function, const PyResult<std::string>& result) {
  if (!result) {
    return raise_error(result.error(), function);
  }
  auto objects = json_to_python(*result);
  if (!objects) {
    return raise_error(objects.error(), function);
  }
  // Gives the reference to the interpreter. Returning get() instead would let the holder drop it
  // on leaving, and the caller would receive an object already released.
  return objects->release();
}

// ---------------------------------------------------------------------------------------------
// Functions without arguments

PyObject* call_workspace_name() {
  return new_text(workspace_name());
}

PyObject* call_list_models_json() {
  return text_result("list_models_json", list_models_json());
}

// The capabilities builder's error is already the exception to raise.
PyObject* call_agent_capabilities_json() {
  return text_result("agent_capabilities_json", agent_capabilities_json_impl());
}

// Reads sys.argv at the time of the call, so changes a program made to it beforehand count. The
// two early null returns need no raise of their own, since the failed API call has already set the
// exception.
PyObject* call_cli_main() {
  PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
  if (!sys) {
    return nullptr;
  }
  PyRef argv = PyRef::steal(PyObject_GetAttrString(sys.get(), "argv"));
  if (!argv) {
    return nullptr;
  }
  auto arguments = convert_text_list(argv.get());
  if (!arguments) {
    const PyError& error = arguments.error();
    // The caller passed no arguments, so a bare type complaint would be puzzling; the prefix says
    // which object was wrong. Errors of other kinds go through unchanged.
    if (error.kind() == PyErrorKind::Type) {
      return raise_error(PyError::type_error("sys.argv: " + error.message()), "cli_main");
    }
    return raise_error(error, "cli_main");
  }
  // The list is handed over as converted: nothing here strips the program name in its first place.
  auto code = cli_main(*arguments);
  if (!code) {
    return raise_error(code.error(), "cli_main");
  }
  // The code is returned as an int and does not end the process; the Python caller has to pass it
  // to sys.exit for it to become the exit status.
  return PyLong_FromLong(*code);
}

// ---------------------------------------------------------------------------------------------
// Catalogue and model-run queries

constexpr Param kResolveUrlsParams[] = {
    {"model"}, {"date"}, {"hour"}, {"forecast_hour"}, optional_param("product")};
// A parameter's place in the array is the index its body reads, so "model" is 0 and "product" is
// 4. Reordering the array means changing those indexes and the text signature in the table as
// well.
constexpr Signature kResolveUrls{"resolve_urls_json", kResolveUrlsParams};

PyObject* call_resolve_urls_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The pattern for the functions below: read each argument in turn, then ask failed() once.
  // Values obtained before that check may be mere placeholders and must not reach the native
  // function. On failure the exception is already set, so null is enough.
  ArgReader in(kResolveUrls, args, nargs, kwnames);
  auto model = in.text(0);
  auto date = in.text(1);
  auto hour = in.u8(2);
  // Read with a wider type than the hour: a forecast hour such as 384 does not fit in eight bits.
  auto forecast_hour = in.u16(3);
  auto product = in.optional_text(4);
  if (in.failed()) {
    return nullptr;
  }
  return text_result(kResolveUrls.function, resolve_urls_json(model, date, hour, forecast_hour, product));
}

constexpr Param kLatestRunParams[] = {{"model"}, {"date"}, optional_param("source")};
constexpr Signature kLatestRun{"latest_run_json", kLatestRunParams};

PyObject* call_latest_run_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ArgReader in(kLatestRun, args, nargs, kwnames);
  auto model = in.text(0);
  auto date = in.text(1);
  auto source = in.optional_text(2);
  if (in.failed()) {
    return nullptr;
  }
  return text_result(kLatestRun.function, latest_run_json(model, date, source));
}

constexpr Param kAvailableHoursParams[] = {
    {"model"}, {"date"}, {"hour"}, optional_param("product"), optional_param("source")};
constexpr Signature kAvailableHours{"available_forecast_hours_json", kAvailableHoursParams};

// product and source are both optional text, so exchanging indexes 3 and 4 would still compile and
// would silently pass one as the other.
PyObject* call_available_forecast_hours_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ArgReader in(kAvailableHours, args, nargs, kwnames);
  auto model = in.text(0);
  auto date = in.text(1);
  auto hour = in.u8(2);
  auto product = in.optional_text(3);
  auto source = in.optional_text(4);
  if (in.failed()) {
    return nullptr;
  }
  return text_result(kAvailableHours.function,
                     available_forecast_hours_json(model, date, hour, product, source));
}

constexpr Param kProbeSourcesParams[] = {{"model"},
                                         {"date"},
                                         {"hour"},
                                         {"forecast_hour"},
                                         optional_param("product"),
                                         optional_param("source"),
                                         optional_param("variable_patterns")};
constexpr Signature kProbeSources{"probe_sources_json", kProbeSourcesParams};

PyObject* call_probe_sources_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ArgReader in(kProbeSources, args, nargs, kwnames);
  auto model = in.text(0);
  auto date = in.text(1);
  auto hour = in.u8(2);
  auto forecast_hour = in.u16(3);
  auto product = in.optional_text(4);
  auto source = in.optional_text(5);
  // The only list argument among these queries; leaving it out stays distinct from passing an
  // empty list as far as the reader's optional result goes.
  auto variable_patterns = in.optional_text_list(6);
  if (in.failed()) {
    return nullptr;
  }
  return text_result(kProbeSources.function, probe_sources_json(model, date, hour, forecast_hour, product,
                                                                source, variable_patterns));
}

// Both parameters are optional, so a call without arguments is valid and hands two absent values
// to the native function.
constexpr Param kListDomainsParams[] = {optional_param("kind"), optional_param("limit")};
constexpr Signature kListDomains{"list_domains_json", kListDomainsParams};

PyObject* call_list_domains_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ArgReader in(kListDomains, args, nargs, kwnames);
  auto kind = in.optional_text(0);
  auto limit = in.optional_u64(1);
  if (in.failed()) {
    return nullptr;
  }
  return text_result(kListDomains.function, list_domains_json(kind, limit));
}

// ---------------------------------------------------------------------------------------------
// Request-document functions

constexpr Param kRequestParams[] = {{"request_json"}};
using RequestBody = PyResult<std::string> (*)(const std::string&);

// Shared by the functions that take one JSON document. The text is passed on unparsed: here it
// only has to be a string, and errors in its content come back from the body as a PyError.
PyObject* call_request(const Signature& signature, RequestBody body, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  ArgReader in(signature, args, nargs, kwnames);
  auto request_json = in.text(0);
  if (in.failed()) {
    return nullptr;
  }
  return text_result(signature.function, body(request_json));
}

// NAME serves three times: as the Python name in the signature, as the native function whose
// address is taken, and as the suffix of the generated k_ and call_ names. The native function
// must match RequestBody exactly. A new function needs a line here, a row in the table and a
// higher row count.
#define CORVANE_REQUEST_FUNCTION(NAME)                                                \
  constexpr Signature k_##NAME{#NAME, kRequestParams};                                \
  PyObject* call_##NAME(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
    return call_request(k_##NAME, &NAME, args, nargs, kwnames);                       \
  }

// Expands to the constant k_render_maps_json and the function call_render_maps_json, which passes
// &render_maps_json to call_request; the table refers to the call_ name.
CORVANE_REQUEST_FUNCTION(render_maps_json)
CORVANE_REQUEST_FUNCTION(render_glm_lightning_json)
CORVANE_REQUEST_FUNCTION(render_goes_satellite_json)
CORVANE_REQUEST_FUNCTION(render_goes_native_sequence_json)
CORVANE_REQUEST_FUNCTION(sample_point_timeseries_json)
CORVANE_REQUEST_FUNCTION(warm_point_timeseries_store_json)
CORVANE_REQUEST_FUNCTION(sample_point_timeseries_store_json)

#undef CORVANE_REQUEST_FUNCTION

// ---------------------------------------------------------------------------------------------
// Array rendering API. Arguments are converted first (arrays held until the call returns), then
// an object form turns its spec into JSON text.

constexpr Param kSpecParams[] = {{"spec"}};
// Differs from kSpecParams in the parameter's name alone. The name matters to callers who pass it
// by keyword, so the two forms cannot share one array.
constexpr Param kSpecJsonParams[] = {{"spec_json"}};

// Text in, text out: the spec string goes to Body as it came. The template argument is the native
// function, so one wrapper serves the projection and the cross-section calls.
template <PyResult<std::string> (*Body)(const std::string&)>
PyObject* call_spec_json_form(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  ArgReader in(signature, args, nargs, kwnames);
  auto spec_json = in.text(0);
  if (in.failed()) {
    return nullptr;
  }
  return text_result(signature.function, Body(spec_json));
}

// Objects in, objects out, around the same Body as the text form: the spec is written as JSON,
// Body runs, and its JSON answer is parsed back. Validation and defaults therefore live in one
// place for both forms.
template <PyResult<std::string> (*Body)(const std::string&)>
PyObject* call_spec_object_form(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  ArgReader in(signature, args, nargs, kwnames);
  // A plain pointer that is not released here; it relies on the caller's arguments staying alive
  // for the length of the call.
  PyObject* spec = in.object(0);
  if (in.failed()) {
    return nullptr;
  }
  auto spec_json = python_value_to_json(spec);
  // A spec that cannot be expressed as JSON stops here, before the native function runs, and is
  // reported under the name of the object form.
  if (!spec_json) {
    return raise_error(spec_json.error(), signature.function);
  }
  return object_result(signature.function, Body(*spec_json));
}

constexpr Signature kDescribeProjectionJson{"describe_projected_projection_json", kSpecJsonParams};
constexpr Signature kDescribeProjection{"describe_projected_projection", kSpecParams};
constexpr Signature kNormalizeCrossSectionJson{"normalize_cross_section_request_json", kSpecJsonParams};
constexpr Signature kNormalizeCrossSection{"normalize_cross_section_request", kSpecParams};

PyObject* call_describe_projected_projection_json(PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames) {
  return call_spec_json_form<&describe_projected_projection_json>(kDescribeProjectionJson, args, nargs,
                                                                  kwnames);
}
PyObject* call_describe_projected_projection(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Takes the native function with the _json suffix although the Python name has none: there is no
  // separate native object version.
  return call_spec_object_form<&describe_projected_projection_json>(kDescribeProjection, args, nargs,
                                                                    kwnames);
}
PyObject* call_normalize_cross_section_request_json(PyObject* const* args, Py_ssize_t nargs,
                                                    PyObject* kwnames) {
  return call_spec_json_form<&normalize_cross_section_request_json>(kNormalizeCrossSectionJson, args, nargs,
                                                                    kwnames);
}
PyObject* call_normalize_cross_section_request(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_spec_object_form<&normalize_cross_section_request_json>(kNormalizeCrossSection, args, nargs,
                                                                      kwnames);
}

// (spec or spec_json, lat, lon, *, flag): geometry description and basemap overlays.
using LatLonBody = PyResult<std::string> (*)(const std::string&, const Float64Array&, const Float64Array&,
                                             bool, const corvane_render::RenderSettings&);

// object_form decides both ends at once: how argument 0 is read and whether the answer is returned
// as objects or as text. flag_default is the value of the keyword-only argument when it is left
// out, and must agree with the default printed in the table's signature.
PyObject* call_lat_lon_function(const Signature& signature, bool object_form, LatLonBody body,
                                bool flag_default, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  ArgReader in(signature, args, nargs, kwnames);
  std::string spec_text;
  PyObject* spec = nullptr;
  // Just one of spec and spec_text is filled; the same test further down must pick the same one,
  // or a null spec would be converted.
  if (object_form) {
    spec = in.object(0);
  } else {
    spec_text = in.text(0);
  }
  // Both arrays are named locals, not temporaries, so they outlive the native call that reads them
  // through references.
  Float64Array lat = in.array(1);
  Float64Array lon = in.array(2);
  const bool flag = in.flag(3, flag_default);
  if (in.failed()) {
    return nullptr;
  }
  if (object_form) {
    auto converted = python_value_to_json(spec);
    if (!converted) {
      return raise_error(converted.error(), signature.function);
    }
    // The settings are built afresh for each call, so a changed environment takes effect on the
    // next one. The temporary lives until the end of the full return expression, which covers the
    // whole native call.
    return object_result(signature.function,
                         body(*converted, lat, lon, flag, corvane_products::render_settings_from_environment()));
  }
  return text_result(signature.function,
                     body(spec_text, lat, lon, flag, corvane_products::render_settings_from_environment()));
}

// The keyword-only marker goes with the "*" in the text signature; the two have to be changed
// together.
constexpr Param kGeometryJsonParams[] = {
    {"spec_json"}, {"lat"}, {"lon"}, keyword_only_param("include_projected_domain")};
constexpr Param kGeometryParams[] = {
    {"spec"}, {"lat"}, {"lon"}, keyword_only_param("include_projected_domain")};
constexpr Param kOverlaysJsonParams[] = {
    {"spec_json"}, {"lat"}, {"lon"}, keyword_only_param("include_geometry")};
constexpr Param kOverlaysParams[] = {{"spec"}, {"lat"}, {"lon"}, keyword_only_param("include_geometry")};
constexpr Signature kGeometryJson{"describe_projected_geometry_json", kGeometryJsonParams};
constexpr Signature kGeometry{"describe_projected_geometry", kGeometryParams};
constexpr Signature kOverlaysJson{"build_projected_basemap_overlays_json", kOverlaysJsonParams};
constexpr Signature kOverlays{"build_projected_basemap_overlays", kOverlaysParams};

PyObject* call_describe_projected_geometry_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The first false selects the text form, the second is the default of include_projected_domain.
  return call_lat_lon_function(kGeometryJson, false, &describe_projected_geometry_json, false, args, nargs,
                               kwnames);
}
PyObject* call_describe_projected_geometry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_lat_lon_function(kGeometry, true, &describe_projected_geometry_json, false, args, nargs,
                               kwnames);
}
PyObject* call_build_projected_basemap_overlays_json(PyObject* const* args, Py_ssize_t nargs,
                                                     PyObject* kwnames) {
  // Here the flag defaults to true, unlike the geometry functions: geometry is included unless the
  // caller declines it.
  return call_lat_lon_function(kOverlaysJson, false, &build_projected_basemap_overlays_json, true, args,
                               nargs, kwnames);
}
PyObject* call_build_projected_basemap_overlays(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_lat_lon_function(kOverlays, true, &build_projected_basemap_overlays_json, true, args, nargs,
                               kwnames);
}

// The four map renderers: render_wrf_map* are the same operation as render_projected_map*.
PyObject* call_map_renderer(const Signature& signature, bool object_form, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames) {
  // Works for both parameter arrays because they differ only in the name of the first entry;
  // positions 1 to 7 mean the same in each.
  ArgReader in(signature, args, nargs, kwnames);
  std::string spec_text;
  PyObject* spec = nullptr;
  if (object_form) {
    spec = in.object(0);
  } else {
    spec_text = in.text(0);
  }
  ProjectedRenderArrays arrays;
  arrays.lat = in.array(1);
  arrays.lon = in.array(2);
  arrays.field = in.array(3);
  // From here on the arrays may be left out. The indexes must follow kRenderParams: wind_u and
  // wind_v have the same type, so a swap would compile and draw wrong winds.
  arrays.contour_field = in.optional_array(4);
  arrays.overlay_field = in.optional_array(5);
  arrays.wind_u = in.optional_array(6);
  arrays.wind_v = in.optional_array(7);
  // One check covers the spec and the seven arrays; until it passes, arrays may be incomplete.
  if (in.failed()) {
    return nullptr;
  }
  if (object_form) {
    auto converted = python_value_to_json(spec);
    if (!converted) {
      return raise_error(converted.error(), signature.function);
    }
    return object_result(signature.function, render_projected_map_json(
                                                 *converted, arrays, corvane_products::render_settings_from_environment()));
  }
  return text_result(signature.function,
                     render_projected_map_json(spec_text, arrays, corvane_products::render_settings_from_environment()));
}

constexpr Param kRenderParams[] = {{"spec"},
                                   {"lat"},
                                   {"lon"},
                                   {"field"},
                                   optional_param("contour_field"),
                                   optional_param("overlay_field"),
                                   optional_param("wind_u"),
                                   optional_param("wind_v")};
constexpr Param kRenderJsonParams[] = {{"spec_json"},
                                       {"lat"},
                                       {"lon"},
                                       {"field"},
                                       optional_param("contour_field"),
                                       optional_param("overlay_field"),
                                       optional_param("wind_u"),
                                       optional_param("wind_v")};
constexpr Signature kRenderProjectedMap{"render_projected_map", kRenderParams};
constexpr Signature kRenderProjectedMapJson{"render_projected_map_json", kRenderJsonParams};
// Shares the parameter array with render_projected_map and differs in the name alone, so an error
// names the function the user actually called.
constexpr Signature kRenderWrfMap{"render_wrf_map", kRenderParams};
constexpr Signature kRenderWrfMapJson{"render_wrf_map_json", kRenderJsonParams};

PyObject* call_render_projected_map(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_map_renderer(kRenderProjectedMap, true, args, nargs, kwnames);
}
PyObject* call_render_projected_map_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_map_renderer(kRenderProjectedMapJson, false, args, nargs, kwnames);
}
PyObject* call_render_wrf_map(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_map_renderer(kRenderWrfMap, true, args, nargs, kwnames);
}
PyObject* call_render_wrf_map_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_map_renderer(kRenderWrfMapJson, false, args, nargs, kwnames);
}

// ---------------------------------------------------------------------------------------------
// Sounding charts

constexpr Param kSoundingParams[] = {{"column"}, {"output_path"}};
constexpr Param kSoundingJsonParams[] = {{"column_json"}, {"output_path"}};
constexpr Signature kSounding{"render_sounding_column", kSoundingParams};
constexpr Signature kSoundingJson{"render_sounding_column_json", kSoundingJsonParams};

// The object form of the sounding call. output_path is read along with the column, so a bad path
// argument is refused before the work of converting the column begins.
PyObject* call_render_sounding_column(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ArgReader in(kSounding, args, nargs, kwnames);
  PyObject* column = in.object(0);
  auto output_path = in.text(1);
  if (in.failed()) {
    return nullptr;
  }
  auto column_json = python_value_to_json(column);
  if (!column_json) {
    return raise_error(column_json.error(), kSounding.function);
  }
  return object_result(kSounding.function, render_sounding_column_json(*column_json, output_path));
}

PyObject* call_render_sounding_column_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ArgReader in(kSoundingJson, args, nargs, kwnames);
  auto column_json = in.text(0);
  auto output_path = in.text(1);
  if (in.failed()) {
    return nullptr;
  }
  // Calls the same native function as the object form, but returns its JSON answer as text without
  // parsing it.
  return text_result(kSoundingJson.function, render_sounding_column_json(column_json, output_path));
}

// ---------------------------------------------------------------------------------------------
// The table. The documentation of each function is its text signature followed by "--" and an
// empty line, from which the interpreter derives __text_signature__ (and no further __doc__).

template <FastCall F>
PyMethodDef fast(const char* name, const char* doc) {
  // fast_entry takes four parameters, not the two of PyCFunction, so the pointer is stored under a
  // false type. The detour through void (*)() keeps compilers from warning about the mismatched
  // cast. The flags tell the interpreter the real signature to call with: changing them without
  // changing fast_entry would make it pass the wrong arguments.
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_entry<F>)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}

template <PlainCall F>
PyMethodDef noargs(const char* name, const char* doc) {
  // No cast is needed, since noargs_entry already has the two-parameter shape of PyCFunction.
  return PyMethodDef{name, &noargs_entry<F>, METH_NOARGS, doc};
}

// Joins string literals at compile time: SIG("cli_main()") becomes "cli_main()\n--\n\n". The text
// must begin with the function's own name, or the interpreter does not recognise it as a
// signature.
#define SIG(TEXT) TEXT "\n--\n\n"

// Must have static storage, because function objects keep a pointer to their row instead of
// copying it. There is no null row at the end: the table is walked by its size, so it cannot be
// given to an API that expects a terminator. Row order is also the order of __all__.
PyMethodDef kFunctionTable[] = {
    noargs<call_workspace_name>("workspace_name", SIG("workspace_name()")),
    noargs<call_list_models_json>("list_models_json", SIG("list_models_json()")),
    fast<call_resolve_urls_json>("resolve_urls_json",
                                 SIG("resolve_urls_json(model, date, hour, forecast_hour, product=None)")),
    fast<call_latest_run_json>("latest_run_json", SIG("latest_run_json(model, date, source=None)")),
    fast<call_available_forecast_hours_json>(
        "available_forecast_hours_json",
        SIG("available_forecast_hours_json(model, date, hour, product=None, source=None)")),
    fast<call_probe_sources_json>("probe_sources_json",
                                  SIG("probe_sources_json(model, date, hour, forecast_hour, product=None, "
                                      "source=None, variable_patterns=None)")),
    noargs<call_agent_capabilities_json>("agent_capabilities_json", SIG("agent_capabilities_json()")),
    fast<call_list_domains_json>("list_domains_json", SIG("list_domains_json(kind=None, limit=None)")),
    fast<call_render_maps_json>("render_maps_json", SIG("render_maps_json(request_json)")),
    fast<call_render_glm_lightning_json>("render_glm_lightning_json",
                                         SIG("render_glm_lightning_json(request_json)")),
    fast<call_render_goes_satellite_json>("render_goes_satellite_json",
                                          SIG("render_goes_satellite_json(request_json)")),
    fast<call_render_goes_native_sequence_json>("render_goes_native_sequence_json",
                                                SIG("render_goes_native_sequence_json(request_json)")),
    fast<call_sample_point_timeseries_json>("sample_point_timeseries_json",
                                            SIG("sample_point_timeseries_json(request_json)")),
    fast<call_warm_point_timeseries_store_json>("warm_point_timeseries_store_json",
                                                SIG("warm_point_timeseries_store_json(request_json)")),
    fast<call_sample_point_timeseries_store_json>("sample_point_timeseries_store_json",
                                                  SIG("sample_point_timeseries_store_json(request_json)")),
    noargs<call_cli_main>("cli_main", SIG("cli_main()")),
    fast<call_describe_projected_projection_json>("describe_projected_projection_json",
                                                  SIG("describe_projected_projection_json(spec_json)")),
    fast<call_describe_projected_projection>("describe_projected_projection",
                                             SIG("describe_projected_projection(spec)")),
    fast<call_describe_projected_geometry_json>(
        "describe_projected_geometry_json",
        SIG("describe_projected_geometry_json(spec_json, lat, lon, *, include_projected_domain=False)")),
    fast<call_describe_projected_geometry>(
        "describe_projected_geometry",
        SIG("describe_projected_geometry(spec, lat, lon, *, include_projected_domain=False)")),
    fast<call_build_projected_basemap_overlays_json>(
        "build_projected_basemap_overlays_json",
        SIG("build_projected_basemap_overlays_json(spec_json, lat, lon, *, include_geometry=True)")),
    fast<call_build_projected_basemap_overlays>(
        "build_projected_basemap_overlays",
        SIG("build_projected_basemap_overlays(spec, lat, lon, *, include_geometry=True)")),
    fast<call_normalize_cross_section_request_json>("normalize_cross_section_request_json",
                                                    SIG("normalize_cross_section_request_json(spec_json)")),
    fast<call_normalize_cross_section_request>("normalize_cross_section_request",
                                               SIG("normalize_cross_section_request(spec)")),
    fast<call_render_projected_map>("render_projected_map",
                                    SIG("render_projected_map(spec, lat, lon, field, contour_field=None, "
                                        "overlay_field=None, wind_u=None, wind_v=None)")),
    fast<call_render_projected_map_json>(
        "render_projected_map_json",
        SIG("render_projected_map_json(spec_json, lat, lon, field, "
            "contour_field=None, overlay_field=None, wind_u=None, wind_v=None)")),
    fast<call_render_wrf_map>("render_wrf_map",
                              SIG("render_wrf_map(spec, lat, lon, field, contour_field=None, "
                                  "overlay_field=None, wind_u=None, wind_v=None)")),
    fast<call_render_wrf_map_json>("render_wrf_map_json",
                                   SIG("render_wrf_map_json(spec_json, lat, lon, field, contour_field=None, "
                                       "overlay_field=None, wind_u=None, wind_v=None)")),
    fast<call_render_sounding_column>("render_sounding_column",
                                      SIG("render_sounding_column(column, output_path)")),
    fast<call_render_sounding_column_json>("render_sounding_column_json",
                                           SIG("render_sounding_column_json(column_json, output_path)")),
};

#undef SIG

// Catches a row lost or added by accident; a deliberate change to the table has to change this
// number too.
static_assert(std::size(kFunctionTable) == 30);

}  // namespace

// A view of the table itself, not a copy: a write through it would change the rows that the live
// function objects use.
std::span<PyMethodDef> function_table() {
  return kFunctionTable;
}

// Returns false with a Python exception set. The module may then hold some of the functions;
// initialise drops it in that case, so it must not be cached before this has succeeded.
bool register_functions(PyObject* module) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) {
    return false;
  }
  PyRef all;
  // The loop variable has to be a reference. With a copy, the address passed below would point to
  // a local that is gone after each pass.
  for (PyMethodDef& definition : kFunctionTable) {
    // The module becomes the function's self and its name the function's __module__. The function
    // holds its own references to both.
    PyRef function = PyRef::steal(PyCFunction_NewEx(&definition, module, module_name.get()));
    if (!function) {
      return false;
    }
    // Taken from the finished function as a Python string, so that the entry in __all__ and the
    // attribute name are one and the same object.
    PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) {
      return false;
    }
    if (!all) {
      all = PyRef::steal(PyList_New(0));
      // The list is attached while still empty; the module and this holder share one object, so
      // later appends show in __all__. After the first pass it reads ["workspace_name"].
      if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) {
        return false;
      }
    }
    // Neither call steals a reference: list and module take their own, and the holders release
    // theirs at the end of the pass.
    if (PyList_Append(all.get(), name.get()) != 0 ||
        PyObject_SetAttr(module, name.get(), function.get()) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace corvane_python
