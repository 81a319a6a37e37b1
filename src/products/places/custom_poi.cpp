/*
 * Turns points of interest and cluster boxes into projected line overlays appended to a map
 * request. Latitude/longitude pairs go through project_geographic_points, the positions become
 * annotations or outlines, aligned_to_map shifts them onto the request's own grid, and
 * annotation_line_overlays splits each annotation into segments. apply_custom_poi_overlay runs
 * these steps, first for points, then for clusters. The request's projected domain and canvas size
 * must be set before that call, since the offset and the size of a pixel in map units come from
 * them. Pairs are (latitude, longitude) before projection and (x, y) after it, in the same C++
 * type, so the compiler cannot catch a mix-up.
 */
#include "products/places/custom_poi.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/grid.hpp"
#include "render/projected_map.hpp"

namespace corvane_products {
namespace cr = corvane_render;

std::string AnnotationError::message() const {
  return visit([](const annotation_error::Projection& e) { return e.text; });
}

std::string AnnotationError::debug() const {
  return visit([](const annotation_error::Projection& e) {
    return fmt::format("Projection {{ text: \"{}\" }}", e.text);
  });
}

namespace {

// The larger of two values where a NaN loses to the other value.
double max_of(double a, double b) {
  // std::max alone would not do: comparisons with a NaN are false, so its result would depend on
  // the argument order. Two NaNs still give NaN.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

// Length of the longest prefix of at most `limit` bytes that ends on a character boundary.
std::size_t utf8_prefix_length(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // Reading text[cut] stays in range because the text is longer than the limit here. With limit 18
  // and a two-byte character at bytes 17 and 18, byte 18 is a continuation byte, so the cut moves
  // to 17 and the whole character is dropped.
  std::size_t cut = limit;
  // Step back over continuation bytes: the byte at `cut` must start a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

ProjectedPointAnnotation point_annotation(const CustomPoi& poi, std::pair<double, double> xy) {
  // Only kind 0 is inactive; every other value gets the active colours.
  const bool inactive = poi.kind == 0;
  ProjectedPointAnnotation a;
  a.heading_deg = poi.heading_deg;
  a.label = poi.short_label();
  a.position = xy;
  // Radius, heading length and widths are in pixels; annotation_line_overlays turns the two
  // lengths into map units with its scale.
  a.marker_radius_px = 5.0;
  a.heading_length_px = 26.0;
  a.fill_color = inactive ? cr::Rgba{166, 166, 166, 255} : cr::Rgba{255, 196, 61, 255};
  a.cross_color = cr::Rgba{0, 0, 0, 255};
  a.line_width_px = 2;
  a.heading_color = inactive ? cr::Rgba{90, 90, 90, 255} : cr::Rgba{102, 17, 0, 255};
  a.heading_width_px = 2;
  a.star = false;
  return a;
}

ProjectedPointAnnotation cluster_annotation(const PoiCluster& cluster, std::pair<double, double> xy) {
  ProjectedPointAnnotation a;
  // Without a heading annotation_line_overlays stops after the star, so the zero heading length,
  // width and transparent colour below draw nothing.
  a.heading_deg = std::nullopt;
  a.label = fmt::format("{} ({})", cluster.name, cluster.member_count);
  a.position = xy;
  a.marker_radius_px = 4.0;
  a.heading_length_px = 0.0;
  a.fill_color = cr::Rgba{255, 255, 0, 235};
  a.cross_color = cr::Rgba{255, 255, 255, 255};
  a.line_width_px = 2;
  a.heading_color = cr::Rgba{0, 0, 0, 0};
  a.heading_width_px = 0;
  a.star = true;
  return a;
}

cr::ProjectedLineOverlay segment(double x0, double y0, double x1, double y1, cr::Rgba color,
                                 std::uint32_t width) {
  return cr::ProjectedLineOverlay{{{x0, y0}, {x1, y1}}, color, width, kAnnotationLineRole};
}

// The tolerance lets bounds that differ only by rounding count as the same map.
bool within(double a, double b) {
  return std::fabs(a - b) <= 1e-6;  // NaN never matches
}

}  // namespace

std::string CustomPoi::short_label() const {
  std::string text = short_name && !short_name->empty() ? *short_name : name;
  // An underscore is a single ASCII byte that never occurs inside a multi-byte UTF-8 character, so
  // the replacement keeps the text valid.
  std::replace(text.begin(), text.end(), '_', ' ');
  // Sizes are bytes, not characters: a label of 18 bytes stays whole, one of 19 or more is cut to
  // 18 or slightly fewer.
  if (text.size() >= 19) text.resize(utf8_prefix_length(text, 18));
  return text;
}

CustomPoiCatalog CustomPoiCatalog::filtered_to_bounds(const GeoBox& b) const {
  CustomPoiCatalog out;
  out.name = name;
  out.source = source;
  out.updated = updated;
  for (const CustomPoi& p : pois) {
    if (!std::isfinite(p.latitude) || !std::isfinite(p.longitude)) continue;
    // A box with west greater than east keeps nothing, because no longitude satisfies both
    // comparisons.
    if (b.west <= p.longitude && p.longitude <= b.east && b.south <= p.latitude && p.latitude <= b.north) {
      out.pois.push_back(p);
    }
  }
  // The overlay lines are appended in this order, so points with distinct ids come out the same
  // however the caller ordered them.
  std::stable_sort(out.pois.begin(), out.pois.end(),
                   [](const CustomPoi& a, const CustomPoi& b) { return a.id < b.id; });
  return out;
}

std::expected<std::vector<std::pair<double, double>>, AnnotationError> project_geographic_points(
    std::span<const std::pair<double, double>> points, std::span<const float> grid_lat,
    std::span<const float> grid_lon, const std::optional<cr::ProjectionSpec>& projection) {
  std::vector<std::pair<double, double>> out;
  if (points.empty()) return out;
  // The renderer takes separate latitude and longitude arrays in single precision, so the pairs
  // are split and narrowed here.
  std::vector<float> lat(points.size()), lon(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    lat[i] = static_cast<float>(points[i].first);
    lon[i] = static_cast<float>(points[i].second);
  }
  cr::ProjectedMapOptions options;
  // The origin is the middle of the grid's latitudes, not of the points: a grid from 30 to 50
  // gives 40 whatever points are passed. A grid without finite latitudes leaves the option at its
  // default.
  if (const auto range = corvane_core::finite_range(grid_lat)) options.origin_latitude = (range->lo + range->hi) / 2.0;
  options.projection =
      projection ? projection : cr::ProjectionSpec::infer_from_latlon_grid(grid_lat, grid_lon);
  // Only the x and y arrays of the result are read below, so no padding is asked for.
  options.frame_aspect_ratio = 1.0;
  options.pad_fraction = 0.0;
  const auto domain = cr::build_projected_domain(lat, lon, options);
  if (!domain) return std::unexpected(annotation_error::Projection{std::string(domain.error())});
  const std::size_t n = std::min(domain->x.size(), domain->y.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(domain->x[i], domain->y[i]);
  return out;
}

std::vector<std::pair<double, double>> aligned_to_map(const cr::MapRenderRequest& request,
                                                      std::span<const std::pair<double, double>> points,
                                                      std::vector<std::pair<double, double>> projected,
                                                      std::span<const float> grid_lat,
                                                      std::span<const float> grid_lon,
                                                      const std::optional<cr::ProjectionSpec>& projection) {
  // Each early return in this function hands back the positions as they came in, so a failed
  // alignment is never an error.
  if (!request.projected_domain || points.empty() || projected.size() != points.size()) return projected;
  const cr::ProjectedDomain& map = *request.projected_domain;
  const std::size_t n = grid_lat.size();
  // Index i must mean the same grid point in all four arrays; equal sizes are the condition for
  // comparing them.
  if (n == 0 || grid_lon.size() != n || map.x.size() != n || map.y.size() != n) return projected;
  auto usable = [&](std::size_t i) {
    return std::isfinite(grid_lat[i]) && std::isfinite(grid_lon[i]) && std::isfinite(map.x[i]) &&
           std::isfinite(map.y[i]);
  };
  // Reference grid points: the first, middle and last usable ones.
  std::vector<std::size_t> refs;
  // With nine usable points the references are 0, 4 and 8; if point 0 has a NaN, the first becomes
  // 1. On a sparse grid one point may be taken more than once, and a repeat simply agrees with
  // itself.
  for (std::size_t start : {std::size_t{0}, n / 2}) {
    for (std::size_t i = start; i < n; ++i) {
      if (usable(i)) {
        refs.push_back(i);
        break;
      }
    }
  }
  // The decrement inside the condition visits n - 1 down to 0 without the unsigned index wrapping
  // below zero.
  for (std::size_t i = n; i-- > 0;) {
    if (usable(i)) {
      refs.push_back(i);
      break;
    }
  }
  if (refs.empty()) return projected;
  std::vector<std::pair<double, double>> all(points.begin(), points.end());
  // References are projected in the same call as the points, so the offset measured on them
  // applies to the points too. They sit behind the points, starting at index points.size().
  for (std::size_t i : refs) all.emplace_back(grid_lat[i], grid_lon[i]);
  auto xy = project_geographic_points(all, grid_lat, grid_lon, projection);
  if (!xy || xy->size() != all.size()) return projected;
  // The tolerance is a millionth of the larger map side: an extent of 3,000,000 by 2,000,000 units
  // allows 3 units. The floor of 1.0 keeps it above zero for a tiny or empty extent.
  const double tolerance = 1e-6 * std::max({std::fabs(map.extent.x_max - map.extent.x_min),
                                            std::fabs(map.extent.y_max - map.extent.y_min), 1.0});
  const std::size_t first = points.size();
  // If the map has the first reference at x = 500 and the projection here gives 200, dx is 300,
  // and a point projected to 250 ends at 550.
  const double dx = map.x[refs[0]] - (*xy)[first].first;
  const double dy = map.y[refs[0]] - (*xy)[first].second;
  for (std::size_t k = 0; k < refs.size(); ++k) {
    const double kx = map.x[refs[k]] - (*xy)[first + k].first;
    const double ky = map.y[refs[k]] - (*xy)[first + k].second;
    // The negated comparison also rejects a NaN difference, which a plain "greater than" would let
    // through. Differing offsets mean the two projections are not related by a shift, so nothing
    // is moved.
    if (!(std::fabs(kx - dx) <= tolerance) || !(std::fabs(ky - dy) <= tolerance)) return projected;
  }
  for (std::size_t i = 0; i < points.size(); ++i) projected[i] = {(*xy)[i].first + dx, (*xy)[i].second + dy};
  return projected;
}

std::expected<std::vector<ProjectedPointAnnotation>, AnnotationError> build_projected_camera_annotations(
    std::span<const CustomPoi> points, std::span<const float> grid_lat, std::span<const float> grid_lon,
    const std::optional<cr::ProjectionSpec>& projection) {
  std::vector<std::pair<double, double>> geo;
  geo.reserve(points.size());
  for (const CustomPoi& p : points) geo.emplace_back(p.latitude, p.longitude);
  auto xy = project_geographic_points(geo, grid_lat, grid_lon, projection);
  if (!xy) return std::unexpected(xy.error());
  std::vector<ProjectedPointAnnotation> out;
  // Annotation i describes points[i]; apply_custom_poi_overlay relies on this when it pairs
  // annotations with coordinates by index.
  const std::size_t n = std::min(xy->size(), points.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(point_annotation(points[i], (*xy)[i]));
  return out;
}

std::expected<ClusterOverviewGeometry, AnnotationError> build_projected_cluster_overview_geometry(
    std::span<const PoiCluster> clusters, std::span<const float> grid_lat, std::span<const float> grid_lon,
    const std::optional<cr::ProjectionSpec>& projection) {
  std::vector<std::pair<double, double>> corners, centres;
  corners.reserve(clusters.size() * 5);
  centres.reserve(clusters.size());
  for (const PoiCluster& c : clusters) {
    // The north-west corner is repeated as fifth point so that the outline closes.
    corners.insert(
        corners.end(),
        {{c.north, c.west}, {c.north, c.east}, {c.south, c.east}, {c.south, c.west}, {c.north, c.west}});
    centres.emplace_back(c.center_latitude, c.center_longitude);
  }
  auto ring = project_geographic_points(corners, grid_lat, grid_lon, projection);
  if (!ring) return std::unexpected(ring.error());
  auto mid = project_geographic_points(centres, grid_lat, grid_lon, projection);
  if (!mid) return std::unexpected(mid.error());
  ClusterOverviewGeometry out;
  // Cluster k owns ring entries 5k to 5k + 4, so k = 2 reads 10 to 14. The second condition stops
  // before a ring that is not complete.
  for (std::size_t k = 0; k < clusters.size() && 5 * k + 4 < ring->size(); ++k) {
    cr::ProjectedLineOverlay line;
    line.color = cr::Rgba{255, 111, 0, 255};
    line.width = 3;
    line.role = kAnnotationLineRole;
    for (std::size_t c = 0; c < 5; ++c)
      line.points.push_back({(*ring)[5 * k + c].first, (*ring)[5 * k + c].second});
    out.outlines.push_back(std::move(line));
  }
  const std::size_t n = std::min(mid->size(), clusters.size());
  for (std::size_t k = 0; k < n; ++k) out.centres.push_back(cluster_annotation(clusters[k], (*mid)[k]));
  return out;
}

std::vector<cr::ProjectedLineOverlay> annotation_line_overlays(const ProjectedPointAnnotation& a, double s) {
  std::vector<cr::ProjectedLineOverlay> out;
  const auto [x, y] = a.position;
  // The marker arm never gets shorter than two pixels, and a NaN radius falls back to that
  // minimum.
  const double r = max_of(a.marker_radius_px * s, 2.0 * s);
  // A star takes its colour from fill_color, a plain cross from cross_color.
  const cr::Rgba marker = a.star ? a.fill_color : a.cross_color;
  const std::uint32_t width = std::max<std::uint32_t>(a.line_width_px, 1);
  out.push_back(segment(x - r, y, x + r, y, marker, width));
  out.push_back(segment(x, y - r, x, y + r, marker, width));
  if (a.star) {
    out.push_back(segment(x - r, y - r, x + r, y + r, marker, width));
    out.push_back(segment(x - r, y + r, x + r, y - r, marker, width));
  }
  if (a.heading_deg && std::isfinite(*a.heading_deg)) {
    constexpr double kBarbAngle = 0.4537856055185257;  // 26 degrees
    const double theta = *a.heading_deg * std::numbers::pi / 180.0;
    // With a 5 px radius, a 26 px heading and a scale of 1000, r is 5000, the shaft is max(9000,
    // 26000) = 26000 long and the barbs below are max(4750, 7280) = 7280.
    const double length = max_of(1.8 * r, a.heading_length_px * s);
    // Headings run clockwise from north, so sine goes to x and cosine to y: 0 degrees points along
    // +y, 90 along +x.
    const double tx = x + length * std::sin(theta);
    const double ty = y + length * std::cos(theta);
    const double head = max_of(0.95 * r, 0.28 * length);
    const std::uint32_t hw = std::max<std::uint32_t>(a.heading_width_px, 1);
    out.push_back(segment(x, y, tx, ty, a.heading_color, hw));
    for (const double side : {-kBarbAngle, kBarbAngle}) {
      // Each barb starts at the tip and runs backwards, 26 degrees off the reversed shaft; heading
      // 0 gives directions 154 and 206.
      const double phi = theta + std::numbers::pi + side;
      out.push_back(
          segment(tx, ty, tx + head * std::sin(phi), ty + head * std::cos(phi), a.heading_color, hw));
    }
  }
  return out;
}

std::expected<void, AnnotationError> apply_custom_poi_overlay(
    cr::MapRenderRequest& request, const CustomPoiOverlay& overlay, const GeoBox& map_bounds,
    std::span<const float> grid_lat, std::span<const float> grid_lon,
    const std::optional<cr::ProjectionSpec>& projection) {
  if (!request.projected_domain) return {};
  const cr::ProjectedExtent& e = request.projected_domain->extent;
  // Map units per pixel: 4,000,000 units across 1000 pixels give 4000. The lower limit of 1 avoids
  // dividing by a zero canvas size.
  const double sx = std::fabs(e.x_max - e.x_min) / std::max<double>(request.width, 1.0);
  const double sy = std::fabs(e.y_max - e.y_min) / std::max<double>(request.height, 1.0);
  double scale = max_of(sx, sy);
  // Written as a negation so that a NaN scale is replaced as well as a zero or tiny one.
  if (!(scale >= 1e-9)) scale = 1e-9;

  const CustomPoiCatalog inside = overlay.catalog.filtered_to_bounds(map_bounds);
  if (!inside.pois.empty()) {
    auto annotations = build_projected_camera_annotations(inside.pois, grid_lat, grid_lon, projection);
    if (!annotations) return std::unexpected(annotations.error());
    std::vector<std::pair<double, double>> geo, xy;
    for (std::size_t i = 0; i < annotations->size(); ++i) {
      geo.emplace_back(inside.pois[i].latitude, inside.pois[i].longitude);
      xy.push_back((*annotations)[i].position);
    }
    // Positions go in and come back in the order of the points, which the next loop needs to write
    // them back by index.
    xy = aligned_to_map(request, geo, std::move(xy), grid_lat, grid_lon, projection);
    for (std::size_t i = 0; i < annotations->size(); ++i) (*annotations)[i].position = xy[i];
    for (const ProjectedPointAnnotation& a : *annotations) {
      auto lines = annotation_line_overlays(a, scale);
      request.line_overlays.insert(request.line_overlays.end(), std::make_move_iterator(lines.begin()),
                                   std::make_move_iterator(lines.end()));
    }
  }

  const auto& ob = overlay.overview_bounds;
  // Clusters are drawn only when this map is the overview map itself; otherwise the point lines
  // already appended are the whole result.
  if (!ob || !within(ob->west, map_bounds.west) || !within(ob->east, map_bounds.east) ||
      !within(ob->south, map_bounds.south) || !within(ob->north, map_bounds.north)) {
    return {};
  }
  std::vector<PoiCluster> kept;
  for (const PoiCluster& c : overlay.clusters) {
    // Any overlap keeps a cluster, touching edges included, and its box is then passed on whole
    // rather than clipped to the map.
    if (map_bounds.east >= c.west && c.east >= map_bounds.west && map_bounds.north >= c.south &&
        c.north >= map_bounds.south) {
      kept.push_back(c);
    }
  }
  if (kept.empty()) return {};
  auto geometry = build_projected_cluster_overview_geometry(kept, grid_lat, grid_lon, projection);
  if (!geometry) return std::unexpected(geometry.error());
  // Every outline corner and centre carried onto the map in one set.
  std::vector<std::pair<double, double>> geo, xy;
  for (std::size_t k = 0; k < geometry->outlines.size(); ++k) {
    // The geometry was built from kept, not from overlay.clusters, so outline k and centre k
    // belong to kept[k].
    const PoiCluster& c = kept[k];
    geo.insert(
        geo.end(),
        {{c.north, c.west}, {c.north, c.east}, {c.south, c.east}, {c.south, c.west}, {c.north, c.west}});
    for (const cr::XY& p : geometry->outlines[k].points) xy.emplace_back(p.x, p.y);
  }
  for (std::size_t k = 0; k < geometry->centres.size(); ++k) {
    geo.emplace_back(kept[k].center_latitude, kept[k].center_longitude);
    xy.push_back(geometry->centres[k].position);
  }
  if (geo.size() == xy.size()) {
    xy = aligned_to_map(request, geo, std::move(xy), grid_lat, grid_lon, projection);
    // One index walks the set in the order it was filled, all corners first and then the centres:
    // two clusters use 0 to 9 for corners, 10 and 11 for centres.
    std::size_t at = 0;
    for (auto& outline : geometry->outlines) {
      for (cr::XY& p : outline.points) p = {xy[at].first, xy[at].second}, ++at;
    }
    for (auto& centre : geometry->centres) centre.position = xy[at++];
  }
  for (auto& outline : geometry->outlines) request.line_overlays.push_back(std::move(outline));
  for (const ProjectedPointAnnotation& a : geometry->centres) {
    auto lines = annotation_line_overlays(a, scale);
    request.line_overlays.insert(request.line_overlays.end(), std::make_move_iterator(lines.begin()),
                                 std::make_move_iterator(lines.end()));
  }
  return {};
}

}  // namespace corvane_products
