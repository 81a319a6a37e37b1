#include "python/render_maps_request.hpp"

#include <utility>

#include "core/json.hpp"

namespace corvane_python {

PyResult<nlohmann::json> run_render_maps_plan(RenderMapsPlan plan) {
  if (!plan.derived_recipe_slugs.empty() || !plan.heavy_derived_recipe_slugs.empty()) {
    return std::unexpected(PyError::runtime_error("derived products is not available in this build"));
  }
  if (!plan.windowed_products.empty()) {
    return std::unexpected(PyError::runtime_error("windowed products is not available in this build"));
  }
  return std::unexpected(PyError::not_available());
}

PyResult<std::string> render_maps_json_impl(RenderMapsRequestJson request) {
  auto plan = normalize_render_maps_request(std::move(request));
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto report = run_render_maps_plan(std::move(*plan));
  if (!report) return std::unexpected(std::move(report.error()));
  return corvane_core::to_pretty_json(*report);
}

}  // namespace corvane_python
