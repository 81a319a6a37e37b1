#include "python/functions.hpp"

namespace corvane_python {

PyResult<std::string> render_projected_map_json(const std::string& /*spec_json*/,
                                                const ProjectedRenderArrays& /*arrays*/) {
  return std::unexpected(PyError::not_available());
}

PyResult<std::string> describe_projected_geometry_json(const std::string& /*spec_json*/,
                                                       const Float64Array& /*lat*/,
                                                       const Float64Array& /*lon*/,
                                                       bool /*include_projected_domain*/) {
  return std::unexpected(PyError::not_available());
}

PyResult<std::string> describe_projected_projection_json(const std::string& /*spec_json*/) {
  return std::unexpected(PyError::not_available());
}

PyResult<std::string> build_projected_basemap_overlays_json(const std::string& /*spec_json*/,
                                                            const Float64Array& /*lat*/,
                                                            const Float64Array& /*lon*/,
                                                            bool /*include_geometry*/) {
  return std::unexpected(PyError::not_available());
}

PyResult<std::string> normalize_cross_section_request_json(const std::string& /*spec_json*/) {
  return std::unexpected(PyError::not_available());
}

}  // namespace corvane_python
