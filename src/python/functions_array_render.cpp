/*
 * Bodies of the array rendering functions: each reads a JSON spec, does its work and answers with
 * pretty JSON text. The spec is parsed before an array is touched, so a malformed one is refused
 * without copying the grids. Caller arrays are then checked and copied into plain row-major data,
 * with lat as the shape the others are compared to. Spec and array errors become ValueError; the
 * map renderer alone can also report RuntimeError.
 */
#include "python/functions.hpp"
#include "products/arraymap/cross_section.hpp"
#include "products/arraymap/projection.hpp"
#include "products/arraymap/render.hpp"
#include "products/arraymap/results.hpp"
#include "products/arraymap/spec.hpp"

namespace corvane_python {

namespace arraymap = corvane_products::arraymap;
namespace spec = arraymap::spec;
namespace projection = arraymap::projection;

namespace {

// The caller's array copied in the order NumPy indexes it (any layout).
PyResult<projection::Array2Data> extract_array(std::string_view name, const Float64Array& view) {
  // Checked on the view's dimensions before the copy; the name goes to the check so that its error
  // can tell the arrays apart.
  if (auto ok = projection::ensure_non_empty(name, view.rows(), view.cols()); !ok) {
    return std::unexpected(value_error_from(ok.error()));
  }
  return projection::Array2Data{view.copy_row_major(), view.rows(), view.cols()};
}

// Owned copies of the two grids. extract_lat_lon_arrays, which builds the pair, lets it out only
// when both are non-empty and of the same shape.
struct LatLon {
  projection::Array2Data lat;
  projection::Array2Data lon;
};

// Emptiness of lat is checked first, then of lon, then the shapes, so two empty arrays are
// reported as a problem with lat.
PyResult<LatLon> extract_lat_lon_arrays(const Float64Array& lat_view, const Float64Array& lon_view) {
  auto lat = extract_array("lat", lat_view);
  if (!lat) return std::unexpected(lat.error());
  auto lon = extract_array("lon", lon_view);
  if (!lon) return std::unexpected(lon.error());
  if (auto ok = projection::ensure_same_shape("lon", *lat, *lon); !ok) {
    return std::unexpected(value_error_from(ok.error()));
  }
  return LatLon{std::move(*lat), std::move(*lon)};
}

// lat, lon, field (each shape against lat), then the optional arrays that were given, in this
// order: the first failure is the one reported.
PyResult<projection::ProjectedRenderArrays> extract_projected_render_arrays(
    const ProjectedRenderArrays& views) {
  auto lat_lon = extract_lat_lon_arrays(views.lat, views.lon);
  if (!lat_lon) return std::unexpected(lat_lon.error());
  auto field = extract_array("field", views.field);
  if (!field) return std::unexpected(field.error());
  // Must come before the moves below, which leave lat_lon without its data.
  if (auto ok = projection::ensure_same_shape("field", lat_lon->lat, *field); !ok) {
    return std::unexpected(value_error_from(ok.error()));
  }
  // Filled by position: lat, lon, field, then the four optional arrays, which start absent.
  projection::ProjectedRenderArrays arrays{
      std::move(lat_lon->lat), std::move(lat_lon->lon), std::move(*field), {}, {}, {}, {}};
  // This table and targets below run in parallel: entry k of one names and supplies the source for
  // entry k of the other. An array added to just one of them, or in another order, would land in
  // the wrong place. The loop's count of 4 must follow as well.
  const std::pair<const char*, const std::optional<Float64Array>*> optional_views[] = {
      {"contour_field", &views.contour_field},
      {"overlay_field", &views.overlay_field},
      {"wind_u", &views.wind_u},
      {"wind_v", &views.wind_v}};
  std::optional<projection::Array2Data>* targets[] = {&arrays.contour_field, &arrays.overlay_field,
                                                      &arrays.wind_u, &arrays.wind_v};
  for (std::size_t k = 0; k < 4; ++k) {
    // An array that was not given is no error; its target stays empty.
    if (!optional_views[k].second->has_value()) continue;
    // The first dereference goes through the table's pointer to the optional, the second through
    // the optional to the view.
    auto copy = extract_array(optional_views[k].first, **optional_views[k].second);
    if (!copy) return std::unexpected(copy.error());
    *targets[k] = std::move(*copy);
  }
  return arrays;
}

}  // namespace

PyResult<std::string> render_projected_map_json(const std::string& spec_json, const ProjectedRenderArrays& views,
                                                const corvane_render::RenderSettings& settings) {
  // The local variable may share its name with the namespace alias: before "::" the lookup ignores
  // variables, so spec::RenderSpec still names the type.
  auto spec = spec::parse_json_str<spec::RenderSpec>(spec_json);
  if (!spec) return std::unexpected(value_error_from(spec.error()));
  auto arrays = extract_projected_render_arrays(views);
  if (!arrays) return std::unexpected(arrays.error());
  // The copied grids are moved in, so arrays must not be read after this call.
  auto record = arraymap::render::render_projected_map_impl(*spec, std::move(*arrays), settings);
  if (!record) {
    const auto& failure = record.error();
    // The failure's own kind decides: Value becomes ValueError, whatever else RuntimeError.
    return std::unexpected(failure.kind == arraymap::render::RenderFailure::Kind::Value
                               ? PyError::value_error(failure.message)
                               : PyError::runtime_error(failure.message));
  }
  return arraymap::render::serialize_pretty(*record);
}

// Needs only the coordinate grids. They are lent to the description, not moved, and of the
// settings just the plot style is used.
PyResult<std::string> describe_projected_geometry_json(const std::string& spec_json, const Float64Array& lat,
                                                       const Float64Array& lon, bool include_projected_domain,
                                                       const corvane_render::RenderSettings& settings) {
  auto surface = spec::parse_json_str<spec::ProjectedSurfaceSpec>(spec_json);
  if (!surface) return std::unexpected(value_error_from(surface.error()));
  auto arrays = extract_lat_lon_arrays(lat, lon);
  if (!arrays) return std::unexpected(arrays.error());
  auto record = projection::geometry_description(*surface, arrays->lat, arrays->lon, include_projected_domain,
                                                settings.plot_style);
  if (!record) return std::unexpected(value_error_from(record.error()));
  return arraymap::render::serialize_pretty(*record);
}

// Works from the spec alone, with its own parser instead of parse_json_str. Both a spec that does
// not read and a projection that cannot be described end as ValueError.
PyResult<std::string> describe_projected_projection_json(const std::string& spec_json) {
  auto read = spec::parse_projection_str(spec_json);
  if (!read) return std::unexpected(value_error_from(read.error()));
  auto record = projection::projection_description(*read);
  if (!record) return std::unexpected(value_error_from(record.error()));
  return arraymap::render::serialize_pretty(*record);
}

// Follows the same steps as describe_projected_geometry_json, but passes on the whole settings,
// not just the plot style.
PyResult<std::string> build_projected_basemap_overlays_json(const std::string& spec_json,
                                                            const Float64Array& lat, const Float64Array& lon,
                                                            bool include_geometry,
                                                            const corvane_render::RenderSettings& settings) {
  auto surface = spec::parse_json_str<spec::ProjectedSurfaceSpec>(spec_json);
  if (!surface) return std::unexpected(value_error_from(surface.error()));
  auto arrays = extract_lat_lon_arrays(lat, lon);
  if (!arrays) return std::unexpected(arrays.error());
  auto record =
      projection::projected_overlay_description(*surface, arrays->lat, arrays->lon, include_geometry, settings);
  if (!record) return std::unexpected(value_error_from(record.error()));
  return arraymap::render::serialize_pretty(*record);
}

PyResult<std::string> normalize_cross_section_request_json(const std::string& spec_json) {
  auto request = spec::parse_json_str<spec::CrossSectionRequestSpec>(spec_json);
  if (!request) return std::unexpected(value_error_from(request.error()));
  // Consumes the parsed request; only the validated result is used from here on.
  auto validated = arraymap::cross_section::normalize_cross_section_request_impl(std::move(*request));
  if (!validated) return std::unexpected(value_error_from(validated.error()));
  // This serializer is the cross_section namespace's own, not the one from render used by the
  // functions above.
  return arraymap::cross_section::serialize_pretty(*validated);
}

}  // namespace corvane_python
