#pragma once
// The module's side of the agent command line: the request runners the commands call with the
// typed requests they built, and the display text of a raised exception.

#include <string>

#include "agent/requests.hpp"
#include "python/errors.hpp"

namespace corvane_python {

// Each applies its request's defaults and checks and runs it; the rendering and point lanes are
// not part of this build yet, so each raises the not-available RuntimeError of its Python
// function after the request has been read.
PyResult<std::string> render_maps_json_impl(corvane_agent::RenderMapsRequestJson request);
PyResult<std::string> render_glm_lightning_json_impl(corvane_agent::RenderGlmLightningRequestJson request);
PyResult<std::string> render_goes_satellite_json_impl(corvane_agent::RenderGoesSatelliteRequestJson request);
PyResult<std::string> sample_point_timeseries_json_impl(
    corvane_agent::SamplePointTimeseriesRequestJson request);

// "{type qualified name}: {str(exception)}" of the exception the error raises (raised and
// fetched again, so a pending Python exception reads the same way); ": <exception str() failed>"
// after the name when str() fails. Leaves no exception set.
std::string exception_display_text(const PyError& error, const char* function);

}  // namespace corvane_python
