/*
 * Turns the JSON text of a render call into a typed request and passes it to the code that does
 * the work. Text that cannot be read ends the call with an error naming the command, before any
 * rendering starts. Three of the calls then move their request into an implementation that the
 * command line also uses; the native sequence call carries out its remaining steps here.
 */
#include "agent/requests.hpp"
#include "python/agent_bridge.hpp"
#include "python/functions.hpp"
#include "python/native_sequence_request.hpp"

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

// Works in two stages before the run: the text is read into a document, then the document is
// converted into the request the run takes. A conversion error is passed on with its own kind,
// while a failed run or a report that cannot be made into JSON becomes a RuntimeError.
PyResult<std::string> render_goes_native_sequence_json(const std::string& request_json) {
  namespace native = corvane_products::satellite::native_sequence;
  auto document = read_render_goes_native_sequence_request(request_json);
  if (!document) {
    return std::unexpected(invalid_request_error("render-goes-native-sequence", document.error().message()));
  }
  auto request = native_sequence_request(*document);
  if (!request) return std::unexpected(std::move(request.error()));
  auto report = native::run_goes_native_sequence(*request);
  if (!report) return std::unexpected(PyError::runtime_error(report.error().message));
  auto answer = native::native_sequence_report_json(*report);
  if (!answer) return std::unexpected(PyError::runtime_error(answer.error().message()));
  return corvane_core::to_pretty_json(*answer);
}

// The point time-series functions live in functions_point_timeseries.cpp.

}  // namespace corvane_python
