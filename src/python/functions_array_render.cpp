#include "python/functions.hpp"
#include "python/wrf_render/cross_section.hpp"
#include "python/wrf_render/spec.hpp"

namespace corvane_python {

namespace spec = wrf_render::spec;

// The render, geometry, projection and overlay operations are not part of this build yet; their
// specs are read first all the same, so a spec that does not read is refused by its own message.

PyResult<std::string> render_projected_map_json(const std::string& spec_json,
                                                const ProjectedRenderArrays& /*arrays*/) {
  if (auto read = spec::parse_json_str<spec::RenderSpec>(spec_json); !read) {
    return std::unexpected(value_error_from(read.error()));
  }
  return std::unexpected(PyError::not_available());
}

PyResult<std::string> describe_projected_geometry_json(const std::string& spec_json,
                                                       const Float64Array& /*lat*/,
                                                       const Float64Array& /*lon*/,
                                                       bool /*include_projected_domain*/) {
  if (auto read = spec::parse_json_str<spec::ProjectedSurfaceSpec>(spec_json); !read) {
    return std::unexpected(value_error_from(read.error()));
  }
  return std::unexpected(PyError::not_available());
}

PyResult<std::string> describe_projected_projection_json(const std::string& spec_json) {
  if (auto read = spec::parse_projection_str(spec_json); !read) {
    return std::unexpected(value_error_from(read.error()));
  }
  return std::unexpected(PyError::not_available());
}

PyResult<std::string> build_projected_basemap_overlays_json(const std::string& spec_json,
                                                            const Float64Array& /*lat*/,
                                                            const Float64Array& /*lon*/,
                                                            bool /*include_geometry*/) {
  if (auto read = spec::parse_json_str<spec::ProjectedSurfaceSpec>(spec_json); !read) {
    return std::unexpected(value_error_from(read.error()));
  }
  return std::unexpected(PyError::not_available());
}

PyResult<std::string> normalize_cross_section_request_json(const std::string& spec_json) {
  auto request = spec::parse_json_str<spec::CrossSectionRequestSpec>(spec_json);
  if (!request) return std::unexpected(value_error_from(request.error()));
  auto validated = wrf_render::cross_section::normalize_cross_section_request_impl(std::move(*request));
  if (!validated) return std::unexpected(value_error_from(validated.error()));
  return wrf_render::cross_section::serialize_pretty(*validated);
}

}  // namespace corvane_python
