#include "python/functions.hpp"

namespace corvane_python {

PyResult<std::string> render_maps_json(const std::string& /*request_json*/) {
  return std::unexpected(PyError::not_available());
}

PyResult<std::string> render_glm_lightning_json(const std::string& /*request_json*/) {
  return std::unexpected(PyError::not_available());
}

PyResult<std::string> render_goes_satellite_json(const std::string& /*request_json*/) {
  return std::unexpected(PyError::not_available());
}

PyResult<std::string> render_goes_native_sequence_json(const std::string& /*request_json*/) {
  return std::unexpected(PyError::not_available());
}

PyResult<std::string> sample_point_timeseries_json(const std::string& /*request_json*/) {
  return std::unexpected(PyError::not_available());
}

PyResult<std::string> warm_point_timeseries_store_json(const std::string& /*request_json*/) {
  return std::unexpected(PyError::not_available());
}

PyResult<std::string> sample_point_timeseries_store_json(const std::string& /*request_json*/) {
  return std::unexpected(PyError::not_available());
}

}  // namespace corvane_python
