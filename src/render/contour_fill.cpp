#include "render/contour_fill.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "contour/engine.hpp"
#include "core/elapsed.hpp"
#include "render/colormap.hpp"
#include "render/no_data.hpp"
#include "render/projection.hpp"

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

// A piece of field to contour beside the grid's own cells: its values and projected points.
struct FieldPiece {
  Field2D field;
  ProjectedDomain domain;
};

// The two strips of a world map between the projection's cut and the grid columns on either side of
// it. A grid going round the globe has no cell there: the cell across the cut is torn apart (it would
// run from one edge of the map to the other), so the polygons traced on the grid stop one column short
// of the map's edge and leave a blank crescent along the globe's limb. Each strip is a cell two columns
// wide, the column at the cut (its values interpolated along the row) placed on the edge of the map
// on that side. None unless the grid is rectilinear, closes the circle and the map's projection cuts
// the globe along a meridian.
std::vector<FieldPiece> seam_strips(const Field2D& field, const ProjectedDomain& domain) {
  const auto& g = field.grid;
  const auto& v = field.values;
  const std::size_t nx = g.nx, ny = g.ny, n = nx * ny;
  if (!domain.projector || nx < 2 || ny < 2 || g.lat.size() != n || g.lon.size() != n || v.size() != n ||
      domain.x.size() != n || domain.y.size() != n)
    return {};
  const auto& p = *domain.projector;
  if (p.form != ProjectionForm::Guarded ||
      (p.kind != ProjectionKind::PlateCarree && p.kind != ProjectionKind::Robinson &&
       p.kind != ProjectionKind::Mercator))
    return {};
  // Every row the same longitudes at one spacing that closes the circle, every column one latitude.
  const double step = wrap_longitude(double(g.lon[1]) - g.lon[0]);
  if (!(step > 0.0) || std::fabs(step * double(nx) - 360.0) > 1e-3 * step) return {};
  for (std::size_t j = 0; j < ny; ++j)
    for (std::size_t i = 0; i < nx; ++i) {
      const std::size_t k = j * nx + i;
      if (g.lon[k] != g.lon[i] || g.lat[k] != g.lat[j * nx]) return {};
      if (i > 0 && std::fabs(wrap_longitude(double(g.lon[k]) - g.lon[k - 1]) - step) > 1e-3 * step) return {};
    }
  // The column at or just west of the cut, and the one east of it.
  const double cut = p.lambda0 + 180.0;
  std::size_t west = nx;
  double behind = 0.0;  // degrees from the west column to the cut, in [0, step)
  for (std::size_t i = 0; i < nx; ++i) {
    const double d = -wrap_longitude(double(g.lon[i]) - cut);
    if (d >= 0.0 && d < step) {
      west = i;
      behind = d;
      break;
    }
  }
  if (west == nx) return {};
  const std::size_t east = (west + 1) % nx;
  const double t = behind / step;

  std::vector<FieldPiece> out;
  // Columns a and b of the strip: (values, x, y) of each row.
  const auto strip = [&](bool on_west_edge) {
    FieldPiece piece;
    auto& f = piece.field;
    f.grid.nx = 2;
    f.grid.ny = ny;
    f.grid.lat.resize(2 * ny);
    f.grid.lon.resize(2 * ny);
    f.values.resize(2 * ny);
    std::vector<double> x(2 * ny), y(2 * ny);
    for (std::size_t j = 0; j < ny; ++j) {
      const std::size_t kw = j * nx + west, ke = j * nx + east;
      const double lat = g.lat[j * nx];
      const float at_cut = float(double(v[kw]) + t * (double(v[ke]) - v[kw]));
      const auto [edge_x, edge_y] = p.project(lat, cut);  // the east edge: the cut wraps to +180
      const double centre_x = p.project(lat, p.lambda0).first;
      // West edge strip: the cut on the west edge, then the column east of it; east edge strip: the
      // column west of the cut, then the cut on the east edge.
      const std::size_t k0 = 2 * j, k1 = 2 * j + 1;
      const std::size_t from = on_west_edge ? ke : kw;
      const std::size_t cut_at = on_west_edge ? k0 : k1, grid_at = on_west_edge ? k1 : k0;
      f.grid.lat[k0] = f.grid.lat[k1] = float(lat);
      f.grid.lon[cut_at] = float(cut);
      f.grid.lon[grid_at] = g.lon[from];
      f.values[cut_at] = at_cut;
      f.values[grid_at] = v[from];
      x[cut_at] = on_west_edge ? 2.0 * centre_x - edge_x : edge_x;
      y[cut_at] = edge_y;
      x[grid_at] = domain.x[from];
      y[grid_at] = domain.y[from];
    }
    piece.domain = {std::move(x), std::move(y), domain.extent, domain.projector};
    out.push_back(std::move(piece));
  };
  strip(true);
  // A column on the cut itself is on the east edge already, and the cells west of it are whole.
  if (t > 0.0) strip(false);
  return out;
}

// The cells of a strip with a corner without a value, in runs down the strip, as the no-data hatch
// draws them: the contour engine leaves such cells out, and the hatch of the grid's own cells stops
// where the grid does, so a missing value at the cut would leave the limb blank.
std::vector<ProjectedPolygonFill> strip_holes(const FieldPiece& piece) {
  std::vector<ProjectedPolygonFill> out;
  const auto& v = piece.field.values;
  const auto& d = piece.domain;
  const std::size_t ny = piece.field.grid.ny;
  const auto blank = [&](std::size_t j) { return !std::isfinite(v[2 * j]) || !std::isfinite(v[2 * j + 1]); };
  const auto hole = [&](std::size_t j) { return blank(j) || blank(j + 1); };
  for (std::size_t j = 0; j + 1 < ny;) {
    if (!hole(j)) {
      ++j;
      continue;
    }
    const std::size_t first = j;
    while (j + 1 < ny && hole(j)) ++j;
    // Down the strip's first column, back up its second; rows first..j.
    std::vector<XY> ring;
    ring.reserve(2 * (j - first + 1));
    for (std::size_t r = first; r <= j; ++r) ring.push_back({d.x[2 * r], d.y[2 * r]});
    for (std::size_t r = j + 1; r-- > first;) ring.push_back({d.x[2 * r + 1], d.y[2 * r + 1]});
    if (std::ranges::all_of(ring, [](const XY& p) { return std::isfinite(p.x) && std::isfinite(p.y); }))
      out.push_back({{std::move(ring)}, kNoDataGround, PolygonFillRole::NoData});
  }
  return out;
}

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

namespace {

// The bands and isolines of the grid's own cells.
std::expected<ProjectedContourProfile, CorvaneRenderError> trace_grid(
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

}  // namespace

std::expected<ProjectedContourProfile, CorvaneRenderError> build_projected_contour_geometry_profile(
    const Field2D& field, const ProjectedDomain& domain, const ColorScale& scale,
    std::span<const double> line_levels, Rgba line_color, std::uint32_t line_width) {
  auto out = trace_grid(field, domain, scale, line_levels, line_color, line_width);
  if (!out) return out;
  for (const auto& piece : seam_strips(field, domain)) {
    auto more = trace_grid(piece.field, piece.domain, scale, line_levels, line_color, line_width);
    if (!more) return std::unexpected(std::move(more.error()));
    auto& polygons = out->geometry.polygons;
    auto& lines = out->geometry.lines;
    polygons.insert(polygons.end(), std::make_move_iterator(more->geometry.polygons.begin()),
                    std::make_move_iterator(more->geometry.polygons.end()));
    lines.insert(lines.end(), std::make_move_iterator(more->geometry.lines.begin()),
                 std::make_move_iterator(more->geometry.lines.end()));
  }
  return out;
}

std::vector<ProjectedPolygonFill> seam_no_data_fills(const Field2D& field, const ProjectedDomain& domain) {
  std::vector<ProjectedPolygonFill> out;
  for (const auto& piece : seam_strips(field, domain)) {
    auto holes = strip_holes(piece);
    out.insert(out.end(), std::make_move_iterator(holes.begin()), std::make_move_iterator(holes.end()));
  }
  return out;
}

}  // namespace corvane_render::contour_fill
