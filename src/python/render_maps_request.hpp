#pragma once
// The render-maps entry behind `render_maps_json` and the `render-maps` command: normalise the
// request, run the plan, return the report text.

#include <string>

#include "python/errors.hpp"
#include "python/render_maps_plan.hpp"
#include "python/render_maps_runner.hpp"

namespace corvane_python {

// Normalise, run, and print the report (sorted keys, two-space indentation, no final line feed).
// Lanes that are not part of this build are refused (RuntimeError "{lane} products is not available
// in this build") before anything is written.
PyResult<std::string> render_maps_json_impl(RenderMapsRequestJson request);
PyResult<std::string> render_maps_json_impl(RenderMapsRequestJson request, const PlanRunnerEngines& engines);

}  // namespace corvane_python
