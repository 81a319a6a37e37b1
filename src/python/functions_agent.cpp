// The capabilities document and the request runners behind both the Python functions and the
// agent command line.

#include <fmt/format.h>

#include <filesystem>

#include "core/settings.hpp"
#include "products/capabilities.hpp"
#include "products/lightning/lightning_map.hpp"
#include "products/places/domains.hpp"
#include "products/places/render_environment.hpp"
#include "products/point_timeseries/documents.hpp"
#include "python/agent_bridge.hpp"
#include "python/functions.hpp"
#include "python/py_ref.hpp"
#include "python/satellite_request.hpp"

namespace corvane_python {

PyResult<std::string> agent_capabilities_json_impl() {
  return corvane_products::agent_capabilities_json();
}

// Defaults filled, the domain resolved and the canvas checked before any GLM file is read.
PyResult<std::string> render_glm_lightning_json_impl(corvane_agent::RenderGlmLightningRequestJson request) {
  namespace lightning = corvane_products::lightning;
  // With bounds, the domain text goes along with the given box and defaults to "custom". Without
  // them, the text is a name to resolve, "california" by default.
  auto domain = request.bounds
                    ? corvane_products::bounds_domain(request.domain.value_or("custom"), *request.bounds)
                    : corvane_products::resolve_named_domain(request.domain.value_or("california"));
  if (!domain) return std::unexpected(PyError::value_error(domain.error().message()));
  lightning::GlmLightningRenderRequest job;
  job.domain = domain->slug;
  job.domain_label = request.label ? *request.label : corvane_products::domain_label_for_slug(domain->slug);
  // The order is west, east, south, north: both longitudes first, then both latitudes, not corner
  // pairs.
  job.bounds = {domain->west, domain->east, domain->south, domain->north};
  job.data_dir = request.data_dir ? std::filesystem::path(*request.data_dir) : lightning::default_glm_data_dir(corvane_core::process_settings());
  job.out_dir = request.out_dir.value_or("corvane_outputs");
  // Each size has its own default, so a request giving only width 800 is drawn at 800 by 1300; the
  // aspect ratio is not kept.
  job.width = request.width.value_or(1500);
  job.height = request.height.value_or(1300);
  job.max_age_min = request.max_age_min.value_or(30.0);
  job.high_speed_png = request.high_speed_png.value_or(false);
  job.render_settings = corvane_products::render_settings_from_environment();
  // A zero or unbounded canvas would reach the renderer's allocation: refused as bad input.
  if (auto bad = lightning::check_lightning_canvas(job.width, job.height)) {
    return std::unexpected(PyError::value_error(bad->message()));
  }
  // Failures up to here concern the request and become ValueError. From here on they come from the
  // work itself and become RuntimeError.
  auto report = lightning::render_glm_lightning_map(job);
  if (!report) return std::unexpected(PyError::runtime_error(report.error().message()));
  auto text = lightning::glm_lightning_report_json(*report);
  if (!text) return std::unexpected(PyError::runtime_error(text.error().message()));
  return std::move(*text);
}

// One batch run on the calling thread; its failure reaches the caller with its text unchanged.
PyResult<std::string> render_goes_satellite_json_impl(corvane_agent::RenderGoesSatelliteRequestJson request) {
  namespace batch = corvane_products::satellite::batch;
  auto job = goes_satellite_batch_request(request);
  // The conversion already reports a PyError, so its kind and text pass through as they are,
  // unlike the batch failures below, which are wrapped as RuntimeError.
  if (!job) return std::unexpected(job.error());
  auto report = batch::run_goes_satellite_batch(*job);
  if (!report) return std::unexpected(PyError::runtime_error(report.error().message));
  auto text = batch::goes_satellite_report_text(*report);
  if (!text) return std::unexpected(PyError::runtime_error(text.error().message));
  return std::move(*text);
}

// The command line's record, read by the agent's own reader, becomes the point subsystem's request.
PyResult<std::string> sample_point_timeseries_json_impl(
    corvane_agent::SamplePointTimeseriesRequestJson request) {
  // The two request types share a name but live in different namespaces. Fields are copied one by
  // one, so a field added to both must be added here too, or its value is silently dropped.
  corvane_products::point_timeseries::SamplePointTimeseriesRequestJson point;
  point.model = std::move(request.model);
  point.date_yyyymmdd = std::move(request.date_yyyymmdd);
  point.cycle_utc = request.cycle_utc;
  point.source = std::move(request.source);
  point.lat = request.lat;
  point.lon = request.lon;
  // The point is still JSON at this stage and is the one field parsed here, which makes it the one
  // conversion that can fail. lat and lon are copied independently of it.
  if (request.point) {
    auto geo = corvane_products::point_timeseries::geo_point_from_json(*request.point);
    if (!geo) {
      return std::unexpected(
          PyError::value_error(fmt::format("Invalid sample-point-timeseries request: {}", geo.error())));
    }
    point.point = *geo;
  }
  point.forecast_hour_start = request.forecast_hour_start;
  point.forecast_hour_end = request.forecast_hour_end;
  point.forecast_hours = std::move(request.forecast_hours);
  point.variables = std::move(request.variables);
  point.cache_dir = std::move(request.cache_dir);
  point.use_cache = request.use_cache;
  point.no_cache = request.no_cache;
  point.method = std::move(request.method);
  // The argument's type selects the overload for the point subsystem's request, not this function
  // again.
  return sample_point_timeseries_json_impl(point);
}

namespace {

// Copies a str object's UTF-8 text, since the buffer belongs to the object. Null, a non-str object
// or text that UTF-8 cannot encode, such as a lone surrogate, gives an empty string with the
// interpreter's error cleared, so callers need no error check.
std::string text_of(PyObject* object) {
  if (object == nullptr) {
    return {};
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// Raises the error for real and takes the exception back at once, so the text follows the same
// kind-to-type mapping as a Python caller would see. A Value error with message "bad hour" gives
// "ValueError: bad hour". The caller must hold the interpreter lock.
std::string exception_display_text(const PyError& error, const char* function) {
  raise_error(error, function);
  PyRef value = take_raised_exception();
  PyRef type = value ? PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value.get()))) : PyRef();
  // Stands in when there is no exception object or its type's name cannot be read.
  std::string name = "Exception";
  if (type) {
    // __qualname__ carries no module prefix, so the internal fault shows as "InternalFault".
    PyRef qualname = PyRef::steal(PyObject_GetAttrString(type.get(), "__qualname__"));
    if (qualname) {
      name = text_of(qualname.get());
    } else {
      PyErr_Clear();
    }
  }
  PyRef text = value ? PyRef::steal(PyObject_Str(value.get())) : PyRef();
  // Reached both when there is no exception object and when str() itself raised; clearing with
  // nothing set is harmless.
  if (!text) {
    PyErr_Clear();
    return name + ": <exception str() failed>";
  }
  return fmt::format("{}: {}", name, text_of(text.get()));
}

}  // namespace corvane_python
