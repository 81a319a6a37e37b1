#include "agent/requests.hpp"
#include "python/agent_bridge.hpp"
#include "python/functions.hpp"

namespace corvane_python {

PyResult<std::string> render_maps_json(const std::string& request_json) {
  auto request = corvane_agent::read_render_maps_request(request_json);
  if (!request) {
    return std::unexpected(invalid_request_error("render-maps", request.error().message()));
  }
  return render_maps_json_impl(std::move(*request));
}

PyResult<std::string> render_glm_lightning_json(const std::string& request_json) {
  auto request = corvane_agent::read_render_glm_lightning_request(request_json);
  if (!request) {
    return std::unexpected(invalid_request_error("render-glm-lightning", request.error().message()));
  }
  return render_glm_lightning_json_impl(std::move(*request));
}

PyResult<std::string> render_goes_satellite_json(const std::string& request_json) {
  auto request = corvane_agent::read_render_goes_satellite_request(request_json);
  if (!request) {
    return std::unexpected(invalid_request_error("render-goes-satellite", request.error().message()));
  }
  return render_goes_satellite_json_impl(std::move(*request));
}

PyResult<std::string> render_goes_native_sequence_json(const std::string& /*request_json*/) {
  return std::unexpected(PyError::not_available());
}

// The point time-series functions live in functions_point_timeseries.cpp.

}  // namespace corvane_python
