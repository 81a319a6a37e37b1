#pragma once
// The bodies of the module's 30 Python functions. The registry (registry.cpp) binds and converts
// each call's arguments, calls the body with plain C++ values, and turns its result into the
// Python result: JSON text becomes a str, or, for the object forms, the objects json.loads makes
// of it. Each body returns its text or the PyError to raise.
//
// Object forms (describe_projected_projection, render_sounding_column, ...) share the body of
// their _json form: the registry first turns the object into JSON text (python_value_to_json)
// and afterwards the text into objects (json_to_python).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/args.hpp"
#include "python/errors.hpp"
#include "render/settings.hpp"

namespace corvane_python {

// functions_workspace.cpp
std::string workspace_name();
PyResult<std::string> agent_capabilities_json_impl();

// functions_catalogue.cpp: the catalogue and model-run queries.
PyResult<std::string> list_models_json();
PyResult<std::string> resolve_urls_json(const std::string& model, const std::string& date, std::uint8_t hour,
                                        std::uint16_t forecast_hour,
                                        const std::optional<std::string>& product);
PyResult<std::string> latest_run_json(const std::string& model, const std::string& date,
                                      const std::optional<std::string>& source);
PyResult<std::string> available_forecast_hours_json(const std::string& model, const std::string& date,
                                                    std::uint8_t hour,
                                                    const std::optional<std::string>& product,
                                                    const std::optional<std::string>& source);
PyResult<std::string> probe_sources_json(const std::string& model, const std::string& date, std::uint8_t hour,
                                         std::uint16_t forecast_hour,
                                         const std::optional<std::string>& product,
                                         const std::optional<std::string>& source,
                                         const std::optional<std::vector<std::string>>& variable_patterns);

// functions_domains.cpp
PyResult<std::string> list_domains_json(const std::optional<std::string>& kind,
                                        std::optional<std::uint64_t> limit);

// functions_requests.cpp: the request-document functions (one JSON text each).
PyResult<std::string> render_maps_json(const std::string& request_json);
PyResult<std::string> render_glm_lightning_json(const std::string& request_json);
PyResult<std::string> render_goes_satellite_json(const std::string& request_json);
PyResult<std::string> render_goes_native_sequence_json(const std::string& request_json);
PyResult<std::string> sample_point_timeseries_json(const std::string& request_json);
PyResult<std::string> warm_point_timeseries_store_json(const std::string& request_json);
PyResult<std::string> sample_point_timeseries_store_json(const std::string& request_json);

// functions_cli.cpp: the command line; `argv` is sys.argv as read at the call.
PyResult<int> cli_main(const std::vector<std::string>& argv);

// functions_array_render.cpp: the array rendering API (spec as JSON text).
struct ProjectedRenderArrays {
  Float64Array lat;
  Float64Array lon;
  Float64Array field;
  std::optional<Float64Array> contour_field;
  std::optional<Float64Array> overlay_field;
  std::optional<Float64Array> wind_u;
  std::optional<Float64Array> wind_v;
};
// The renderer's settings are the entry's, read once per call.
PyResult<std::string> render_projected_map_json(const std::string& spec_json, const ProjectedRenderArrays& arrays,
                                                const corvane_render::RenderSettings& settings);
PyResult<std::string> describe_projected_geometry_json(const std::string& spec_json, const Float64Array& lat,
                                                       const Float64Array& lon, bool include_projected_domain,
                                                       const corvane_render::RenderSettings& settings);
PyResult<std::string> describe_projected_projection_json(const std::string& spec_json);
PyResult<std::string> build_projected_basemap_overlays_json(const std::string& spec_json,
                                                            const Float64Array& lat, const Float64Array& lon,
                                                            bool include_geometry,
                                                            const corvane_render::RenderSettings& settings);
PyResult<std::string> normalize_cross_section_request_json(const std::string& spec_json);

// functions_sounding.cpp
PyResult<std::string> render_sounding_column_json(const std::string& column_json,
                                                  const std::string& output_path);

}  // namespace corvane_python
