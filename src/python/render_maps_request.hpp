#pragma once
// The render-maps entry behind `render_maps_json` and the `render-maps` command: normalise the
// request, run the plan, return the report text.

#include <string>

#include "python/errors.hpp"
#include "python/render_maps_plan.hpp"

namespace corvane_python {

// Runs a normalised plan and returns the report as a JSON value. Lanes not part of this build are
// refused (RuntimeError "{lane} is not available in this build") before anything is written.
PyResult<nlohmann::json> run_render_maps_plan(RenderMapsPlan plan);

// Normalise, run, and print the report (sorted keys, two-space indentation, no final line feed).
PyResult<std::string> render_maps_json_impl(RenderMapsRequestJson request);

}  // namespace corvane_python
