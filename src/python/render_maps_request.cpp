#include "python/render_maps_request.hpp"

#include <exception>
#include <utility>

#include "core/free_memory.hpp"
#include "core/json.hpp"

namespace corvane_python {

PyResult<std::string> render_maps_json_impl(RenderMapsRequestJson request) {
  return render_maps_json_impl(std::move(request), default_plan_runner_engines());
}

PyResult<std::string> render_maps_json_impl(RenderMapsRequestJson request, const PlanRunnerEngines& engines) {
  auto plan = normalize_render_maps_request(std::move(request));
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto report = run_render_maps_plan(std::move(*plan), engines);
  // The run's working memory (decoded fields, map buffers of every render thread) is freed by now;
  // what the allocator kept of it goes back, so that a process making call after call does not hold
  // each call's high-water mark as its own.
  corvane_core::release_free_memory();
  if (!report) return std::unexpected(std::move(report.error()));
  try {
    return corvane_core::to_pretty_json(*report);
  } catch (const std::exception& error) {  // the writer refuses text that is not UTF-8
    return std::unexpected(PyError::runtime_error(error.what()));
  }
}

}  // namespace corvane_python
