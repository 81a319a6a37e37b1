#pragma once
// The module's side of the agent command line: the request runners the commands call with the
// typed requests they built, and the display text of a raised exception.

#include <string>

#include "agent/requests.hpp"
#include "products/point_timeseries/documents.hpp"
#include "python/errors.hpp"
#include "python/render_maps_request.hpp"  // render_maps_json_impl

namespace corvane_python {

// Each applies its request's defaults and checks and runs it; the rendering lanes are not part of
// this build yet, so those raise the not-available RuntimeError of their Python function after the
// request has been read.
PyResult<std::string> render_glm_lightning_json_impl(corvane_agent::RenderGlmLightningRequestJson request);
PyResult<std::string> render_goes_satellite_json_impl(corvane_agent::RenderGoesSatelliteRequestJson request);
PyResult<std::string> sample_point_timeseries_json_impl(
    corvane_agent::SamplePointTimeseriesRequestJson request);
// The point subsystem's own request (functions_point_timeseries.cpp).
PyResult<std::string> sample_point_timeseries_json_impl(
    const corvane_products::point_timeseries::SamplePointTimeseriesRequestJson& request);

// "{type qualified name}: {str(exception)}" of the exception the error raises (raised and
// fetched again, so a pending Python exception reads the same way); ": <exception str() failed>"
// after the name when str() fails. Leaves no exception set.
std::string exception_display_text(const PyError& error, const char* function);

}  // namespace corvane_python
