/*
 * Turns one scan's channel files into a map request that is ready to render. The base channel is
 * read first and its scene sets the target grid; other channels are used as read when their grid
 * matches and are otherwise interpolated through per-axis lookup tables. The coloured pixels
 * travel as an RGBA layer over an invisible placeholder field, both on the same latitude/longitude
 * mesh. Flash markers, when asked for, are projected about the same centre as the map. The first
 * step that fails ends the build with its error.
 */
#include "products/satellite/composite.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/interrupt.hpp"
#include "products/goes/glm_collect.hpp"
#include "products/goes/lightning_overlays.hpp"
#include "products/goes/netcdf.hpp"
#include "products/goes/scan.hpp"
#include "render/layout.hpp"
#include "render/projected_map.hpp"
#include "render/settings.hpp"

namespace corvane_products::satellite::rgb {

namespace {

// std::fmod keeps the sign of x, so negative results are lifted by one turn: -100 stays -100 after
// fmod and becomes 260.
double positive_mod360(double x) {
  double r = std::fmod(x, 360.0);
  if (r < 0.0) r += 360.0;
  return r;
}

// The sizes are compared first, so the loops can index both scenes with one counter. The negated
// <= makes a NaN coordinate count as a difference, which sends that channel through resampling.
bool same_grid(const abi::GoesAbiScene& a, const abi::GoesAbiScene& b) {
  if (a.width != b.width || a.height != b.height || a.x.size() != b.x.size() || a.y.size() != b.y.size())
    return false;
  for (std::size_t i = 0; i < a.x.size(); ++i)
    if (!(std::fabs(a.x[i] - b.x[i]) <= 1e-12)) return false;
  for (std::size_t i = 0; i < a.y.size(); ++i)
    if (!(std::fabs(a.y[i] - b.y[i]) <= 1e-12)) return false;
  return true;
}

BoxedError render_error(const corvane_render::CorvaneRenderError& e) { return batch::boxed_error(e.message()); }

}  // namespace

// Finds, for each target coordinate, the two source neighbours and the weight between them. The
// source must be monotonic, in either direction. With source {4, 2, 0} and target 1, the search
// ends at lower 1 and upper 2, and the weight is (1 - 2) / (0 - 2) = 0.5.
std::vector<AxisSample> build_axis_resample(std::span<const double> source, std::span<const double> target) {
  std::vector<AxisSample> out(target.size());
  const std::size_t n = source.size();
  for (std::size_t i = 0; i < target.size(); ++i) {
    const double t = target[i];
    AxisSample& s = out[i];
    // Skipped targets keep the default invalid sample, which resample_onto_grid leaves as NaN.
    if (n == 0 || !std::isfinite(t)) continue;
    // A single source point has no interval to search, so only a target practically on it is
    // valid, with both indices 0 and weight 0.
    if (n == 1) {
      s.valid = std::fabs(t - source[0]) <= 1e-10;
      continue;
    }
    const bool ascending = source[n - 1] >= source[0];
    const bool inside = ascending ? (source[0] <= t && t <= source[n - 1]) : (source[n - 1] <= t && t <= source[0]);
    // Nothing is extrapolated: a target beyond either end stays invalid, while one exactly on an
    // end is accepted.
    if (!inside) continue;
    std::size_t lower = 0, upper = n - 1;
    // The target stays between source[lower] and source[upper] throughout, and the loop stops once
    // the two are adjacent.
    while (upper - lower > 1) {
      const std::size_t mid = (lower + upper) / 2;
      const bool below = ascending ? source[mid] <= t : source[mid] >= t;
      (below ? lower : upper) = mid;
    }
    const double span = source[upper] - source[lower];
    // Coinciding neighbours would mean a division by zero, so the lower one is taken whole.
    const double w = std::fabs(span) <= 1e-15 ? 0.0 : std::clamp((t - source[lower]) / span, 0.0, 1.0);
    s = AxisSample{true, lower, upper, static_cast<float>(w)};
  }
  return out;
}

double bounds_center_lon(double west, double east) {
  // Has to look at the raw ends: -180 and 180 both reduce to 180, which would leave a span of 0.
  if (east - west >= 359.0) return 0.0;
  const double w = positive_mod360(west);
  const double e = positive_mod360(east);
  // An east end below west after reduction means the box crosses the 0/360 seam, so it gets one
  // more turn. From -10 to 20: w = 350, e = 20, span = 30, and the centre comes out as 5.
  const double span = (e >= w ? e : e + 360.0) - w;
  if (span >= 359.0) return 0.0;
  double c = std::fmod(w + span * 0.5 + 180.0, 360.0);
  if (c < 0.0) c += 360.0;
  c -= 180.0;
  // The date line is reported as 180, never as -180: west 170 and east -170 give a span of 20 and
  // c = -180 here.
  return c == -180.0 ? 180.0 : c;
}

corvane_render::ColorScale transparent_scale() {
  corvane_render::DiscreteColorScale scale;
  // Two levels enclose a single interval, hence the single colour.
  scale.levels = {0.0, 1.0};
  scale.colors = {corvane_render::Rgba{0, 0, 0, 0}};
  scale.extend = corvane_render::ExtendMode::Neither;
  return corvane_render::ColorScale{scale};
}

std::vector<float> resample_onto_grid(std::span<const float> source, std::size_t source_width,
                                      std::span<const AxisSample> rows, std::span<const AxisSample> columns) {
  const std::size_t width = columns.size();
  // Starting from NaN lets the loops skip invalid rows and columns and still leave those cells
  // marked as missing.
  std::vector<float> out(rows.size() * width, std::numeric_limits<float>::quiet_NaN());
  // Each task writes only its own rows of out and reads shared input, so no locking is needed. The
  // interrupt check runs once per block of rows.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows.size()), [&](const tbb::blocked_range<std::size_t>& r) {
    corvane_core::stop_if_interrupted();
    for (std::size_t row = r.begin(); row != r.end(); ++row) {
      const AxisSample& ys = rows[row];
      if (!ys.valid) continue;
      for (std::size_t col = 0; col < width; ++col) {
        const AxisSample& xs = columns[col];
        if (!xs.valid) continue;
        const float p00 = source[ys.lower * source_width + xs.lower];
        const float p01 = source[ys.lower * source_width + xs.upper];
        const float p10 = source[ys.upper * source_width + xs.lower];
        const float p11 = source[ys.upper * source_width + xs.upper];
        float v = std::numeric_limits<float>::quiet_NaN();
        // One non-finite corner would spoil the whole sum, even at weight 0. With corners 10, 20,
        // 30, 40, wx = 0.25 and wy = 0.5, the rows give 12.5 and 32.5 and the cell 22.5.
        if (std::isfinite(p00) && std::isfinite(p01) && std::isfinite(p10) && std::isfinite(p11)) {
          const float wx = xs.weight, wy = ys.weight;
          v = (1.0f - wy) * ((1.0f - wx) * p00 + wx * p01) + wy * ((1.0f - wx) * p10 + wx * p11);
        } else {
          // The weights play no part here; a cell stays NaN only when all four corners are
          // missing.
          for (const float p : {p00, p01, p10, p11}) {
            if (std::isfinite(p)) {
              v = p;
              break;
            }
          }
        }
        out[row * width + col] = v;
      }
    }
  });
  return out;
}

std::expected<corvane_render::MapRenderRequest, BoxedError> build_goes_abi_rgb_composite_render_request(
    const GoesAbiRgbCompositeRequest& request) {
  const std::string_view slug = recipe_slug(request.recipe);
  const auto path_of = [&](std::uint8_t channel) -> std::expected<std::string, BoxedError> {
    const auto it = request.channel_paths.find(channel);
    if (it == request.channel_paths.end())
      return std::unexpected(
          batch::boxed_error(fmt::format("missing GOES ABI channel C{:02} path for {}", channel, slug)));
    return it->second;
  };

  const std::uint8_t base_channel = recipe_base_channel(request.recipe);
  auto base_path = path_of(base_channel);
  if (!base_path) return std::unexpected(base_path.error());
  auto base = abi::read_goes_abi_field(*base_path, "CMI");
  if (!base) return std::unexpected(batch::boxed_error(base.error().message()));
  // A reference into base, which therefore has to live to the end of the function; only its values
  // are moved out below.
  const abi::GoesAbiScene& scene = base->scene;

  std::map<std::uint8_t, std::vector<float>> values;
  values.emplace(base_channel, std::move(base->values));
  for (const std::uint8_t channel : recipe_channels(request.recipe)) {
    // The base channel is already stored, so a recipe that lists it does not read its file twice.
    if (values.contains(channel)) continue;
    auto path = path_of(channel);
    if (!path) return std::unexpected(path.error());
    auto field = abi::read_goes_abi_field(*path, "CMI");
    if (!field) return std::unexpected(batch::boxed_error(field.error().message()));
    if (same_grid(field->scene, scene)) {
      values.emplace(channel, std::move(field->values));
      continue;
    }
    // The base scene's axes are the targets, so the result has the base grid's width and height
    // whatever the channel's own resolution.
    const auto columns = build_axis_resample(field->scene.x, scene.x);
    const auto rows = build_axis_resample(field->scene.y, scene.y);
    values.emplace(channel, resample_onto_grid(field->values, field->scene.width, rows, columns));
  }

  ChannelGrids grids;
  for (const auto& [channel, v] : values) grids.emplace(channel, v);
  // Pixels, placeholder field and mesh all describe this many cells in the same row-major order.
  const std::size_t cells = scene.width * scene.height;
  auto packed = compose_rgb_image(request.recipe, grids, cells);
  if (!packed) return std::unexpected(packed.error());
  // Releases the full-size channel arrays before the mesh and projection allocate theirs.
  values.clear();
  std::vector<corvane_render::Rgba> pixels(cells);
  for (std::size_t i = 0; i < cells; ++i) {
    // The lowest byte is Rgba's first component and the highest its last: 0xFF102030 unpacks to
    // 0x30, 0x20, 0x10, 0xFF.
    const std::uint32_t p = (*packed)[i];
    pixels[i] = corvane_render::Rgba{static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8),
                                     static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 24)};
  }
  packed->clear();
  // clear() alone keeps the vector's capacity.
  packed->shrink_to_fit();

  abi::LatLonMesh mesh = scene.lat_lon_mesh();
  const double west = request.bounds.west, east = request.bounds.east;
  const double south = request.bounds.south, north = request.bounds.north;
  // This centre serves both the map projection and the flash projector; if the two differed,
  // markers would be drawn away from their place on the image.
  const double lon0 = bounds_center_lon(west, east);
  const double lat0 = (south + north) / 2.0;

  corvane_render::ChromeScale frame_chrome;  // automatic: 1200 x 900, 1.0 to 3.0
  // Visual mode, width and height must agree with those set on map_request below, or the map would
  // be fitted to a different frame shape.
  const double aspect = corvane_render::map_frame_aspect_ratio_for_mode_with_domain_frame_and_chrome_scale(
      corvane_render::ProductVisualMode::OverlayAnalysis, request.width, request.height, false, true, frame_chrome,
      true, request.render_settings.plot_style);
  // South and north are put in order here, but west and east are passed as given, since west
  // greater than east can mean a box across the date line.
  const auto options = scene_map_options(
      lat0, lon0, corvane_render::GeographicBounds{west, east, std::min(south, north), std::max(south, north)},
      aspect, request.render_settings);
  auto map = corvane_render::build_projected_map_with_options(mesh.lat, mesh.lon, options);
  if (!map) return std::unexpected(batch::boxed_error(std::string(map.error())));

  auto layer_grid = corvane_render::LatLonGrid::make(scene.width, scene.height, mesh.lat, mesh.lon);
  if (!layer_grid) return std::unexpected(render_error(layer_grid.error()));
  auto layer = corvane_render::RgbaGridField::make(std::move(*layer_grid), std::move(pixels));
  if (!layer) return std::unexpected(render_error(layer.error()));
  // Last use of the mesh, which gives its arrays away here; the projection and the layer grid have
  // to be built before this.
  auto field_grid =
      corvane_render::LatLonGrid::make(scene.width, scene.height, std::move(mesh.lat), std::move(mesh.lon));
  if (!field_grid) return std::unexpected(render_error(field_grid.error()));
  // The zeros fall inside the transparent scale's 0 to 1 range, so this field draws nothing over
  // the RGBA layer.
  auto field = corvane_render::Field2D::make(std::string(slug), "rgba", std::move(*field_grid),
                                             std::vector<float>(cells, 0.0f));
  if (!field) return std::unexpected(render_error(field.error()));

  auto map_request = corvane_render::MapRenderRequest::base(std::move(*field), transparent_scale());
  map_request.width = request.width;
  map_request.height = request.height;
  map_request.chrome_scale.value = corvane_render::ChromeScale::Auto{1500, 1300, 1.0f, 2.3f};
  map_request.supersample_factor = 2;
  map_request.show_colorbar = false;
  map_request.supersample_sharpen = true;
  map_request.visual_mode = corvane_render::ProductVisualMode::OverlayAnalysis;
  map_request.title = std::string(recipe_title(request.recipe));
  // The time is cut, not rounded: a scan starting at 18:01:59 is labelled 18:01Z.
  const auto start = std::chrono::floor<std::chrono::seconds>(scene.start);
  map_request.subtitle_left = fmt::format("{} | {:%Y-%m-%d %H:%M}Z", request.domain_label, start);
  map_request.subtitle_right = fmt::format("{} {}", scene.satellite.as_str(), scene.product);
  corvane_render::apply_projected_map(map_request, *map);
  map_request.set_rgba_grid(std::move(*layer));

  if (request.glm_dir) {
    auto collected = lightning::collect_glm_lightning_flashes(*request.glm_dir);
    if (!collected) return std::unexpected(batch::boxed_error(collected.error().message()));
    // Only flashes inside the requested bounds become markers, but the reference time comes from
    // the whole collection, so a flash's age does not depend on the box chosen.
    std::vector<lightning::GlmFlash> retained;
    for (const auto& flash : collected->flashes)
      if (batch::flash_in_bounds(flash.lat, flash.lon, request.bounds)) retained.push_back(flash);
    // A successful collection always dates at least one flash.
    const goes::UtcTime reference = collected->last_time.value_or(scene.end);
    const auto projector = lightning::flash_projector(lat0, lon0);
    map_request.point_markers = lightning::cased_markers(
        lightning::lightning_point_overlays(retained, reference, projector, request.glm_max_age_min));
    map_request.subtitle_right = fmt::format("{} {} | GLM {} flashes <= {:.0f} min", scene.satellite.as_str(),
                                             scene.product, retained.size(), request.glm_max_age_min);
  }
  return map_request;
}

}  // namespace corvane_products::satellite::rgb
