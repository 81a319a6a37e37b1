/*
 * Projects basemap lines and polygons from longitude and latitude into map coordinates, keeps what
 * lies near the map's extent, and describes the result with counts and, on request, the geometry
 * itself. Lines are split where they leave a widened box, while polygon rings are kept or dropped
 * as a whole. projected_overlay_description ties this together: it prepares the grid's geometry
 * first, because both projections need its projector and its padded extent. The overloads that
 * take a `white` flag load the basemap layers and pass them on to the overloads that do the work.
 */
#include <cmath>
#include <limits>

#include "products/arraymap/projection.hpp"

namespace corvane_products::arraymap::projection {

using corvane_render::ProjectedLineOverlay;
using corvane_render::ProjectedPolygonFill;
using corvane_render::XY;

namespace {

bool finite(const XY& p) {
  return std::isfinite(p.x) && std::isfinite(p.y);
}

// A bool can name only two styles, so a caller has to deal with BasemapStyle::None before it gets
// here, as projected_overlay_description does.
corvane_render::BasemapStyle style_of(bool white) {
  return white ? corvane_render::BasemapStyle::White : corvane_render::BasemapStyle::Filled;
}

}  // namespace

// Cuts each line into runs of consecutive vertices inside the box, each run becoming an overlay
// with its layer's style. Vertices in, in, out, in, in, in give two overlays, of two and three
// points.
std::vector<ProjectedLineOverlay> project_lines(const ProjectionProjector& projector,
                                                const spec::Extent& extent,
                                                std::span<const corvane_render::StyledLonLatLayer> layers) {
  // The box is a tenth of the extent wider on each side: x from 0 to 1000 accepts -100 to 1100.
  // Lines thus run on past the map's edge instead of stopping at their last vertex within it.
  const double dx = (extent.x_max - extent.x_min) * 0.1;
  const double dy = (extent.y_max - extent.y_min) * 0.1;
  const double left = extent.x_min - dx;
  const double right = extent.x_max + dx;
  const double bottom = extent.y_min - dy;
  const double top = extent.y_max + dy;
  // Written so that a NaN coordinate (or a NaN box) is outside: a basemap point the projection
  // cannot place must not reach the renderer or the document as null.
  auto inside = [&](const XY& p) {
    return finite(p) && p.x >= left && p.x <= right && p.y >= bottom && p.y <= top;
  };

  std::vector<ProjectedLineOverlay> out;
  for (const auto& layer : layers) {
    for (const auto& line : layer.lines) {
      std::vector<XY> run;
      auto flush = [&] {
        // A single point makes no line, so a lone vertex between two outside ones is dropped.
        if (run.size() >= 2) {
          out.push_back({std::move(run), layer.color, layer.width, layer.role});
        }
        // The run may have been moved from or may still hold one dropped point; assigning an empty
        // vector makes it a fresh start in both cases.
        run = {};
      };
      for (const auto& vertex : line) {
        // Vertices hold longitude in x and latitude in y, while project() takes latitude first,
        // hence the swapped order.
        const XY p = project(projector, vertex.y, vertex.x);
        if (inside(p)) {
          // Memory is reserved only when a run opens, so a line wholly outside the box allocates
          // nothing.
          if (run.empty()) run.reserve(line.size());
          run.push_back(p);
        } else {
          // The segment that crosses the box edge is left out, not clipped to it.
          flush();
        }
      }
      // A line that ends inside the box still has an open run, which would be lost without this
      // call.
      flush();
    }
  }
  return out;
}

std::vector<ProjectedLineOverlay> project_lines(const ProjectionProjector& projector,
                                                const spec::Extent& extent, bool white,
                                                const corvane_render::BasemapFolders& folders) {
  return project_lines(projector, extent, *corvane_render::load_styled_conus_features_for(style_of(white), folders));
}

// Gives at most one fill per layer, holding the kept rings of all its polygons in one list. Rings
// are never cut, since dropping single vertices outside the box would change the filled shape.
std::vector<ProjectedPolygonFill> project_polygons(
    const ProjectionProjector& projector, const spec::Extent& extent,
    std::span<const corvane_render::StyledLonLatPolygonLayer> layers) {
  // The margin is half the extent on each side: x from 0 to 1000 accepts -500 to 1500.
  const double hx = (extent.x_max - extent.x_min) / 2.0;
  const double hy = (extent.y_max - extent.y_min) / 2.0;
  const double left = extent.x_min - hx;
  const double right = extent.x_max + hx;
  const double bottom = extent.y_min - hy;
  const double top = extent.y_max + hy;
  constexpr double inf = std::numeric_limits<double>::infinity();

  std::vector<ProjectedPolygonFill> out;
  for (const auto& layer : layers) {
    ProjectedPolygonFill fill{{}, layer.color, layer.role};
    for (const auto& polygon : layer.polygons) {
      for (const auto& ring : polygon) {
        std::vector<XY> projected;
        projected.reserve(ring.size());
        // The bounds start inverted so that the first placed point sets all four.
        double rl = inf, rr = -inf, rb = inf, rt = -inf;
        for (const auto& vertex : ring) {
          const XY p = project(projector, vertex.y, vertex.x);
          // A point the projection cannot place is left out of the ring rather than written as null.
          if (!finite(p)) continue;
          projected.push_back(p);
          rl = std::min(rl, p.x);
          rr = std::max(rr, p.x);
          rb = std::min(rb, p.y);
          rt = std::max(rt, p.y);
        }
        if (projected.empty()) continue;
        // Tests whether the ring's bounding box meets the widened box, edges included. A ring that
        // surrounds the map without a vertex inside it is therefore kept, as its fill may cover
        // the whole map.
        if (rr >= left && rt >= bottom && right >= rl && top >= rb)
          fill.rings.push_back(std::move(projected));
      }
    }
    if (!fill.rings.empty()) out.push_back(std::move(fill));
  }
  return out;
}

std::vector<ProjectedPolygonFill> project_polygons(const ProjectionProjector& projector,
                                                   const spec::Extent& extent, bool white,
                                                   const corvane_render::BasemapFolders& folders) {
  return project_polygons(projector, extent,
                          *corvane_render::load_styled_conus_polygons_for(style_of(white), folders));
}

std::expected<spec::ProjectedBasemapOverlayMetadata, WrfRenderError> projected_overlay_description(
    const ProjectedSurfaceSpec& spec, const Array2Data& lat, const Array2Data& lon, bool include_geometry,
    const corvane_render::RenderSettings& settings) {
  // Shapes are compared here because prepare_projected_surface sees only a flat list of
  // longitudes: a (2, 3) lon would match a (3, 2) lat by count.
  if (auto ok = ensure_same_shape("lon", lat, lon); !ok) return std::unexpected(ok.error());
  // The projected points are dropped, as the metadata below is asked for without the projected
  // domain.
  auto geometry = prepare_projected_surface(spec, lat, lon.values, PointLists::Drop, settings.plot_style);
  if (!geometry) return std::unexpected(geometry.error());

  spec::ProjectedBasemapOverlayMetadata m;
  m.geometry = geometry_metadata("projected_basemap_overlays", spec, geometry->projector, *geometry,
                                 geometry->frame, lat.rows, lat.columns, false);
  m.basemap_style = spec.basemap_style;
  std::vector<ProjectedLineOverlay> lines;
  std::vector<ProjectedPolygonFill> fills;
  // An unset style and None both skip the loading, leaving the lists empty and the counts without
  // additions.
  if (spec.basemap_style && *spec.basemap_style != corvane_render::BasemapStyle::None) {
    const bool white = *spec.basemap_style == corvane_render::BasemapStyle::White;
    // The padded extent is used, not the valid one, so that the overlays also cover the part of
    // the frame beyond the grid.
    lines = project_lines(geometry->projector, geometry->padded_extent, white, settings.basemap_folders);
    fills = project_polygons(geometry->projector, geometry->padded_extent, white, settings.basemap_folders);
  }
  // The counts are filled even when the geometry is not wanted, and must be taken before the lists
  // are moved into the result below.
  m.counts.line_overlays = lines.size();
  for (const auto& l : lines) m.counts.line_points += l.points.size();
  m.counts.polygon_fills = fills.size();
  for (const auto& f : fills) {
    m.counts.polygon_rings += f.rings.size();
    for (const auto& r : f.rings) m.counts.polygon_points += r.size();
  }
  if (include_geometry) {
    m.line_overlays = std::move(lines);
    m.polygon_fills = std::move(fills);
  }
  return m;
}

}  // namespace corvane_products::arraymap::projection
