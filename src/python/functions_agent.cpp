// The capabilities document and the request runners behind both the Python functions and the
// agent command line.

#include <fmt/format.h>

#include "products/capabilities.hpp"
#include "products/point_timeseries/documents.hpp"
#include "python/agent_bridge.hpp"
#include "python/functions.hpp"
#include "python/py_ref.hpp"

namespace corvane_python {

PyResult<std::string> agent_capabilities_json_impl() {
  return corvane_products::agent_capabilities_json();
}

PyResult<std::string> render_glm_lightning_json_impl(
    corvane_agent::RenderGlmLightningRequestJson /*request*/) {
  return std::unexpected(PyError::not_available());
}

PyResult<std::string> render_goes_satellite_json_impl(
    corvane_agent::RenderGoesSatelliteRequestJson /*request*/) {
  return std::unexpected(PyError::not_available());
}

// The command line's record, read by the agent's own reader, becomes the point subsystem's request.
PyResult<std::string> sample_point_timeseries_json_impl(
    corvane_agent::SamplePointTimeseriesRequestJson request) {
  corvane_products::point_timeseries::SamplePointTimeseriesRequestJson point;
  point.model = std::move(request.model);
  point.date_yyyymmdd = std::move(request.date_yyyymmdd);
  point.cycle_utc = request.cycle_utc;
  point.source = std::move(request.source);
  point.lat = request.lat;
  point.lon = request.lon;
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
  return sample_point_timeseries_json_impl(point);
}

namespace {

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

std::string exception_display_text(const PyError& error, const char* function) {
  raise_error(error, function);
  PyRef value = take_raised_exception();
  PyRef type = value ? PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value.get()))) : PyRef();
  std::string name = "Exception";
  if (type) {
    PyRef qualname = PyRef::steal(PyObject_GetAttrString(type.get(), "__qualname__"));
    if (qualname) {
      name = text_of(qualname.get());
    } else {
      PyErr_Clear();
    }
  }
  PyRef text = value ? PyRef::steal(PyObject_Str(value.get())) : PyRef();
  if (!text) {
    PyErr_Clear();
    return name + ": <exception str() failed>";
  }
  return fmt::format("{}: {}", name, text_of(text.get()));
}

}  // namespace corvane_python
