#include "render/contour_fill.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "contour/engine.hpp"
#include "core/elapsed.hpp"
#include "render/colormap.hpp"

namespace corvane_render::contour_fill {

namespace {

using Clock = std::chrono::steady_clock;
using corvane_contour::BinBound;
using corvane_contour::LevelBin;

using corvane_core::ms_since;

CorvaneRenderError topology_error(const corvane_contour::ContourError& e) {
  return CorvaneRenderError(render_error::ContourTopology{e.message()});
}

Rgba first_or(const std::vector<Rgba>& colors, std::optional<Rgba> preferred) {
  if (preferred) {
    return *preferred;
  }
  return colors.empty() ? kTransparent : colors.front();
}

Rgba last_or(const std::vector<Rgba>& colors, std::optional<Rgba> preferred) {
  if (preferred) {
    return *preferred;
  }
  return colors.empty() ? kTransparent : colors.back();
}

// Open bins take the colour map's under/over colour (else its first/last fill colour); closed bins
// the colour of their representative value.
Rgba bin_color(const LeveledColormap& map, const LevelBin& bin) {
  if (bin.lower.kind == BinBound::Kind::NegInfinity) {
    return first_or(map.colors, map.under_color);
  }
  if (bin.upper.kind == BinBound::Kind::PosInfinity) {
    return last_or(map.colors, map.over_color);
  }
  if (bin.lower.is_finite() && bin.upper.is_finite()) {
    const double l = bin.lower.value;
    const double u = bin.upper.value;
    return color_for_value(map, l < u ? (l + u) / 2.0 : l);
  }
  return kTransparent;
}

}  // namespace

namespace {

std::vector<XY> finite_points(std::span<const corvane_contour::Point2> ring) {
  std::vector<XY> out;
  out.reserve(ring.size());
  for (const auto& p : ring) {
    if (std::isfinite(p.x) && std::isfinite(p.y)) {
      out.push_back(XY{p.x, p.y});
    }
  }
  return out;
}

}  // namespace

std::vector<XY> ring_to_points(const std::vector<corvane_contour::Point2>& ring) {
  return finite_points(ring);
}

std::expected<ProjectedContourProfile, CorvaneRenderError> build_projected_contour_geometry_profile(
    const Field2D& field, const ProjectedDomain& domain, const ColorScale& scale,
    std::span<const double> line_levels, Rgba line_color, std::uint32_t line_width) {
  using namespace corvane_contour;
  const auto total_start = Clock::now();
  ProjectedContourProfile out;
  const std::size_t nx = field.grid.nx;
  const std::size_t ny = field.grid.ny;
  // The product cannot overflow for any grid whose lists exist; saturate for the message otherwise.
  const std::size_t n = (ny != 0 && nx > SIZE_MAX / ny) ? SIZE_MAX : nx * ny;
  if (domain.x.size() != n) {
    return std::unexpected(
        CorvaneRenderError(render_error::LayerShapeMismatch{"projected_contour_fill_x", n, domain.x.size()}));
  }
  if (domain.y.size() != n) {
    return std::unexpected(
        CorvaneRenderError(render_error::LayerShapeMismatch{"projected_contour_fill_y", n, domain.y.size()}));
  }

  auto stage = Clock::now();
  std::vector<Point2> points(n);
  for (std::size_t k = 0; k < n; ++k) {
    points[k] = Point2{domain.x[k], domain.y[k]};
  }
  auto grid = ProjectedGrid::create(nx, ny, std::move(points));
  out.timing.grid_ms = ms_since(stage);
  if (!grid) {
    return std::unexpected(topology_error(grid.error()));
  }

  stage = Clock::now();
  std::vector<double> values(field.values.begin(), field.values.end());
  auto scalar = ScalarField2D::create(std::move(*grid), std::move(values));
  out.timing.field_ms = ms_since(stage);
  if (!scalar) {
    return std::unexpected(topology_error(scalar.error()));
  }

  const DiscreteColorScale resolved = scale.resolved_discrete();
  const LeveledColormap map =
      LeveledColormap::from_palette_with_options(resolved.colors, resolved.levels, resolved.extend,
                                                 resolved.mask_below, ColormapBuildOptions::contour_fill());
  // The bins come from the scale's own levels, not the colour map's densified ones.
  auto bins =
      LevelBins::with_extend(resolved.levels, static_cast<corvane_contour::ExtendMode>(resolved.extend));
  if (!bins) {
    return std::unexpected(topology_error(bins.error()));
  }

  stage = Clock::now();
  FillTopology topology = ContourEngine::extract_filled_bands(*scalar, *bins);
  out.timing.fill_topology_ms = ms_since(stage);

  stage = Clock::now();
  out.geometry.polygons.reserve(topology.polygons.size());
  for (const BandPolygon& band : topology.polygons) {
    if (band.bin_index >= topology.bins.size()) {
      continue;
    }
    const LevelBin& bin = topology.bins[band.bin_index];
    // Bins wholly at or below the mask threshold are not drawn.
    if (resolved.mask_below && bin.upper.kind != BinBound::Kind::PosInfinity &&
        !(bin.upper.is_finite() && bin.upper.value > *resolved.mask_below)) {
      continue;
    }
    ProjectedPolygonFill fill;
    fill.color = bin_color(map, bin);
    fill.role = PolygonFillRole::Generic;
    if (auto ring = finite_points(band.polygon.exterior); ring.size() >= 3) {
      fill.rings.push_back(std::move(ring));
    }
    for (const auto& hole : band.polygon.holes) {
      if (auto ring = ring_to_points(hole); ring.size() >= 3) {
        fill.rings.push_back(std::move(ring));
      }
    }
    if (!fill.rings.empty()) {
      out.geometry.polygons.push_back(std::move(fill));
    }
  }
  out.timing.fill_polygons_ms = ms_since(stage);

  if (!line_levels.empty()) {
    stage = Clock::now();
    auto levels = ContourLevels::create(std::vector<double>(line_levels.begin(), line_levels.end()));
    if (!levels) {
      return std::unexpected(topology_error(levels.error()));
    }
    const auto layers = ContourEngine::extract_isolines(*scalar, *levels);
    out.timing.line_topology_ms = ms_since(stage);

    stage = Clock::now();
    const std::uint32_t width = line_width == 0 ? 1 : line_width;
    for (const auto& layer : layers) {
      for (const ContourSegment& s : layer.segments) {
        out.geometry.lines.push_back(ProjectedLineOverlay{
            {XY{s.start.x, s.start.y}, XY{s.end.x, s.end.y}}, line_color, width, LineOverlayRole::Generic});
      }
    }
    out.timing.line_polylines_ms = ms_since(stage);
  }
  out.timing.total_ms = ms_since(total_start);
  return out;
}

}  // namespace corvane_render::contour_fill
