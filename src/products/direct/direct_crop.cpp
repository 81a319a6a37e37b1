#include "products/direct/direct_crop.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/settings.hpp"
#include "products/runtime/grid_crop.hpp"
#include "products/frame/projected_crop.hpp"
#include "render/layout.hpp"
#include "render/projected_map.hpp"
#include "render/settings.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_reduce.h>

namespace corvane_products::direct {
namespace {

using corvane_core::CorvaneError;
using corvane_core::SelectedField2D;

bool is_latlon(const SelectedField2D& field) {
  return field.native_projection.has_value() &&
         std::holds_alternative<corvane_core::NativeProjection::LatLon>(field.native_projection->value);
}

// Smallest positive spacing along three sample rows and three sample columns.
std::optional<double> grid_step_deg(const corvane_core::LatLonGrid& grid) {
  const std::size_t nx = grid.nx();
  const std::size_t ny = grid.ny();
  const auto& lat = grid.lat_deg();
  const auto& lon = grid.lon_deg();
  std::optional<double> best;
  auto consider = [&](double d) {
    if (std::isfinite(d) && d > 0.0 && (!best || d < *best)) best = d;
  };
  if (nx > 1) {
    for (std::size_t row : {std::size_t{0}, ny / 2, ny - 1}) {
      if (row >= ny) continue;
      for (std::size_t i = 0; i + 1 < nx; ++i) {
        double d =
            std::abs(normalized_longitude(lon[row * nx + i + 1]) - normalized_longitude(lon[row * nx + i]));
        if (d > 180.0) d = 360.0 - d;
        consider(d);
      }
    }
  }
  if (ny > 1) {
    for (std::size_t col : {std::size_t{0}, nx / 2, nx - 1}) {
      if (col >= nx) continue;
      for (std::size_t j = 0; j + 1 < ny; ++j)
        consider(std::abs(static_cast<double>(lat[(j + 1) * nx + col]) - lat[j * nx + col]));
    }
  }
  return best;
}

// Whether a grid's nx columns go once round the globe without repeating the first at the end: then
// the cell between the last and the first column (across the grid's seam) is real data that no
// window of the plain grid holds.
bool seam_cell_outside_grid(const corvane_core::LatLonGrid& grid) {
  const auto& lon = grid.lon_deg();
  const std::size_t nx = grid.nx();
  if (nx < 2 || lon.size() < nx || !latlon_grid_closes_circle(grid)) return false;
  double step = static_cast<double>(lon[1]) - static_cast<double>(lon[0]);
  if (step > 180.0) step -= 360.0;
  if (step < -180.0) step += 360.0;
  step = std::fabs(step);
  const double cols = static_cast<double>(nx);
  return std::fabs(cols * step - 360.0) < std::fabs((cols - 1.0) * step - 360.0);
}

}  // namespace

std::size_t DirectCropWindow::width(std::size_t nx) const {
  if (wrapped) return nx > x_start ? nx - x_start + x_end : x_end;
  return x_end > x_start ? x_end - x_start : 0;
}

double direct_geographic_crop_pad_degrees(ProjectionPresentationVariant variant,
                                          std::optional<double> configured) {
  if (configured) return *configured;
  return variant == ProjectionPresentationVariant::VellumLambert ? 18.0 : 12.0;
}

DirectCropPad direct_crop_pad_for_field(const SelectedField2D& field, const BoundsBox& crop_bounds,
                                        const LaneSettings& lane) {
  DirectCropPad pad{lane.domain_crop_pad_cells, false};
  if (is_latlon(field)) {
    const auto variant = lane.presentation.frame.projection_variant;
    const double degrees = direct_geographic_crop_pad_degrees(variant, lane.geographic_crop_pad_degrees);
    if (const auto step = grid_step_deg(field.grid)) {
      const double raw = std::ceil(degrees / std::max(*step, 0.000001));
      std::size_t cells = raw > 0.0 ? static_cast<std::size_t>(std::min(raw, 1.0e9)) : 0;
      const std::size_t cap = variant == ProjectionPresentationVariant::VellumLambert ? 128 : 96;
      cells = std::clamp<std::size_t>(cells, 12, cap);
      pad.cells = std::max(pad.cells, cells);
    } else {
      pad.cells = std::max<std::size_t>(pad.cells, 24);
    }
  }
  std::optional<GridProjection> native = field.native_projection;
  if (inverse_raster_projection_for_latlon_mesh(native, crop_bounds, field.grid.lat_deg(), field.grid.lon_deg(),
                                                lane.presentation.frame)
          .has_value()) {
    pad.cells = std::max(pad.cells, lane.inverse_raster_crop_pad_cells);
    pad.periodic = direct_field_has_periodic_geographic_axis(field);
  }
  return pad;
}

std::optional<DirectCropWindow> direct_crop_window(const SelectedField2D& field, const BoundsBox& crop_bounds,
                                                   const DirectCropPad& pad,
                                                   std::span<const std::uint8_t> also) {
  const std::size_t nx = field.grid.nx();
  const std::size_t ny = field.grid.ny();
  if (nx == 0 || ny == 0) return std::nullopt;
  const bool all_lon = DomainPointTest(crop_bounds).whole_circle();
  std::vector<std::uint8_t> column_mask(nx, 0);
  const auto cells = domain_cells(field.grid, crop_bounds, also, column_mask);
  if (!cells) return std::nullopt;
  const std::size_t min_col = cells->col_lo, max_col = cells->col_hi;
  const std::size_t min_row = cells->row_lo, max_row = cells->row_hi;

  const std::size_t p = pad.cells;
  DirectCropWindow window;
  window.y_start = min_row > p ? min_row - p : 0;
  window.y_end = std::min(max_row + std::min(p, ny) + 1, ny);

  if (!pad.periodic) {
    window.x_start = min_col > p ? min_col - p : 0;
    window.x_end = std::min(max_col + std::min(p, nx) + 1, nx);
  } else if (all_lon || nx < 2 || !latlon_grid_closes_circle(field.grid)) {
    window.x_start = 0;
    window.x_end = nx;
  } else {
    // Set to the whole width below when no gap is wide enough to leave out.
    window.x_start = 0;
    window.x_end = nx;
    std::vector<std::size_t> marked;
    for (std::size_t i = 0; i < nx; ++i)
      if (column_mask[i]) marked.push_back(i);
    std::size_t best_gap = 0, a = 0, b = 0;
    bool found = false;
    for (std::size_t k = 0; k < marked.size(); ++k) {
      const bool closing = k + 1 == marked.size();
      const std::size_t from = marked[k];
      const std::size_t to = closing ? marked[0] : marked[k + 1];
      const std::size_t gap = closing ? marked[0] + nx - from - 1 : to - from - 1;
      if (!found || gap > best_gap) {
        best_gap = gap;
        a = from;
        b = to;
        found = true;
      }
    }
    if (p < best_gap && 2 * p < best_gap) {
      const std::size_t start = (b + nx - (p % nx)) % nx;
      const std::size_t last = (a + p) % nx;
      window.x_start = start;
      if (start <= last) {
        window.x_end = last + 1;
      } else {
        window.wrapped = true;
        window.x_end = last + 1;
      }
    }
  }
  // A periodic field kept all round the globe goes once round and on to its first column again, so
  // the cell across the grid's seam is drawn and contoured like any other (without it a polar or a
  // global map shows a wedge or a stripe without isolines there, and a map across the date line a
  // gap in every isoline).
  if (pad.periodic && !window.wrapped && window.x_start == 0 && window.x_end == nx &&
      seam_cell_outside_grid(field.grid)) {
    window.wrapped = true;
    window.x_end = 1;
  }
  if (!window.wrapped && window.x_start == 0 && window.x_end == nx && window.y_start == 0 &&
      window.y_end == ny)
    return std::nullopt;
  return window;
}

std::vector<float> crop_values_f32_for_direct(std::span<const float> values, std::size_t nx,
                                              const DirectCropWindow& window) {
  if (!window.wrapped)
    return crop_values_f32(values, nx,
                           GridCropWindow{window.x_start, window.x_end, window.y_start, window.y_end});
  std::vector<float> out;
  if (nx == 0 || window.x_start > nx || window.x_end > nx) return out;
  out.reserve(window.width(nx) * window.height());
  for (std::size_t y = window.y_start; y < window.y_end; ++y) {
    const std::size_t row = y * nx;
    if (row + nx > values.size()) break;
    out.insert(out.end(), values.begin() + static_cast<std::ptrdiff_t>(row + window.x_start),
               values.begin() + static_cast<std::ptrdiff_t>(row + nx));
    out.insert(out.end(), values.begin() + static_cast<std::ptrdiff_t>(row),
               values.begin() + static_cast<std::ptrdiff_t>(row + window.x_end));
  }
  return out;
}

namespace {

// The last mask made on this thread: the fields of a batch mostly share one grid, and projecting a
// global grid once per field and aspect would cost more than the cut saves.
struct FrameMaskMemo {
  corvane_core::LatLonGrid grid;
  std::optional<GridProjection> native;
  BoundsBox domain;
  std::vector<double> aspects;
  FrameSettings framing;
  std::vector<std::uint8_t> mask;
  bool valid = false;
};
thread_local FrameMaskMemo t_frame_mask;

std::vector<std::uint8_t> frame_point_mask_uncached(const SelectedField2D& field,
                                                    const DirectFrameCover& cover, const FrameSettings& framing) {
  std::vector<std::uint8_t> mask;
  const auto& lat = field.grid.lat_deg();
  const auto& lon = field.grid.lon_deg();
  const std::optional<GridProjection> native = field.native_projection;
  if (cover.aspects.empty() || lat.empty() || lat.size() != lon.size() || use_native_frame(native, framing))
    return mask;
  if (native ? !is_latlon(field) : !rectilinear_latlon_mesh_for_inverse(lat, lon)) return mask;
  const auto projection =
      presentation_projection_for_bounds(native, cover.domain, framing.projection_variant);
  if (projection.unsupported_template || projection.is_plate_carree()) return mask;
  // Where a projection depends on the grid (a Lambert origin from its latitudes) the whole grid
  // and the cut one differ only by a shift that moves points and frame alike.
  for (const double aspect : cover.aspects) {
    // Only the grid is projected (no basemap), so no renderer setting bears on it.
    auto options =
        plan_projected_map(lat, lon, native, aspect, cover.domain, corvane_render::RenderSettings{}, framing).options;
    options.basemap_style = corvane_render::BasemapStyle::None;
    const auto projected = corvane_render::build_projected_domain(lat, lon, options);
    if (!projected) continue;
    const auto& e = projected->extent;
    if (mask.empty()) mask.assign(lat.size(), 0);
    for (std::size_t i = 0; i < mask.size(); ++i) {
      const double x = projected->x[i], y = projected->y[i];
      if (x >= e.x_min && x <= e.x_max && y >= e.y_min && y <= e.y_max) mask[i] = 1;
    }
  }
  return mask;
}

}  // namespace

std::vector<std::uint8_t> direct_frame_point_mask(const SelectedField2D& field,
                                                  const DirectFrameCover& cover, const FrameSettings& framing) {
  auto& memo = t_frame_mask;
  if (memo.valid && memo.domain == cover.domain && std::ranges::equal(memo.aspects, cover.aspects) &&
      memo.framing == framing && memo.native == field.native_projection && memo.grid == field.grid)
    return memo.mask;
  memo.valid = false;
  memo.mask = frame_point_mask_uncached(field, cover, framing);
  memo.framing = framing;
  memo.grid = field.grid;
  memo.native = field.native_projection;
  memo.domain = cover.domain;
  memo.aspects.assign(cover.aspects.begin(), cover.aspects.end());
  memo.valid = true;
  return memo.mask;
}

const DirectCutGrids::Cut* DirectCutGrids::find(const SelectedField2D& field) const {
  for (const Cut& cut : cuts_)
    if (cut.native == field.native_projection && cut.source.shares_coordinates_with(field.grid)) return &cut;
  return nullptr;
}

const DirectCutGrids::Cut& DirectCutGrids::add(Cut cut) {
  cuts_.push_back(std::move(cut));
  return cuts_.back();
}

namespace {

// The window and the cut coordinates of a field's grid: everything of a cut but its values.
std::expected<DirectCutGrids::Cut, CorvaneError> cut_grid_for(const SelectedField2D& field,
                                                             const BoundsBox& crop_bounds,
                                                             const std::optional<DirectFrameCover>& cover,
                                                             const LaneSettings& lane) {
  DirectCutGrids::Cut cut;
  cut.source = field.grid;
  cut.native = field.native_projection;
  cut.pad = direct_crop_pad_for_field(field, crop_bounds, lane);
  const std::vector<std::uint8_t> framed =
      cover ? direct_frame_point_mask(field, *cover, lane.presentation.frame) : std::vector<std::uint8_t>{};
  cut.window = direct_crop_window(field, crop_bounds, cut.pad, framed);
  if (!cut.window) return cut;
  const DirectCropWindow& window = *cut.window;
  const std::size_t nx = field.grid.nx();

  corvane_core::LatLonGrid grid;
  if (!window.wrapped) {
    auto cropped =
        crop_latlon_grid(field.grid, GridCropWindow{window.x_start, window.x_end, window.y_start, window.y_end});
    if (!cropped) return std::unexpected(std::move(cropped.error()));
    grid = std::move(*cropped);
  } else {
    const std::size_t w = window.width(nx);
    const std::size_t h = window.height();
    auto lat = crop_values_f32_for_direct(field.grid.lat_deg(), nx, window);
    auto lon = crop_values_f32_for_direct(field.grid.lon_deg(), nx, window);
    if (w == 0 || h == 0 || lat.size() != w * h || lon.size() != w * h)
      return std::unexpected(CorvaneError(corvane_core::CorvaneError::InvalidGridShape{w, h}));
    // A window once round and on: the repeated first column lies a turn further east.
    if (w > nx)
      for (std::size_t row = 0; row < h; ++row)
        for (std::size_t col = nx; col < w; ++col) lon[row * w + col] += 360.0f;
    auto made = corvane_core::LatLonGrid::create(w, h, std::move(lat), std::move(lon));
    if (!made) return std::unexpected(std::move(made.error()));
    grid = std::move(*made);
  }
  // The periodicity test is made on the uncropped grid: a cut grid no longer closes the circle, so
  // testing the cut one would leave a 0..360 cut beside a -180..180 domain centre unshifted.
  if (cut.pad.periodic && longitude_span(crop_bounds) < 359.0) {
    const double centre = centre_longitude(crop_bounds);
    std::vector<float> lat = grid.lat_deg();
    std::vector<float> lon = grid.lon_deg();
    for (float& value : lon) {
      double x = value;
      for (int guard = 0; guard < 64 && x - centre > 180.0; ++guard) x -= 360.0;
      for (int guard = 0; guard < 64 && x - centre < -180.0; ++guard) x += 360.0;
      value = static_cast<float>(x);
    }
    auto recentred = corvane_core::LatLonGrid::create(grid.nx(), grid.ny(), std::move(lat), std::move(lon));
    if (!recentred) return std::unexpected(std::move(recentred.error()));
    grid = std::move(*recentred);
  }
  cut.grid = std::move(grid);
  return cut;
}

}  // namespace

std::expected<SelectedField2D, CorvaneError> crop_direct_field(const SelectedField2D& field,
                                                               const BoundsBox& crop_bounds,
                                                               const std::optional<DirectFrameCover>& cover,
                                                               const LaneSettings& lane, DirectCutGrids* cuts) {
  std::optional<DirectCutGrids::Cut> own;
  const DirectCutGrids::Cut* cut = cuts != nullptr ? cuts->find(field) : nullptr;
  if (cut == nullptr) {
    auto made = cut_grid_for(field, crop_bounds, cover, lane);
    if (!made) return std::unexpected(std::move(made.error()));
    cut = cuts != nullptr ? &cuts->add(std::move(*made)) : &own.emplace(std::move(*made));
  }
  if (!cut->window.has_value()) return field;
  auto values = crop_values_f32_for_direct(field.values, field.grid.nx(), *cut->window);
  if (values.size() != cut->grid.len())
    return std::unexpected(
        CorvaneError(corvane_core::CorvaneError::InvalidFieldDataLength{cut->grid.len(), values.size()}));

  SelectedField2D out;
  out.selector = field.selector;
  out.units = field.units;
  out.native_projection = field.native_projection;
  out.values = std::move(values);
  out.grid = cut->grid;
  return out;
}

std::expected<std::map<corvane_core::FieldSelector, SelectedField2D>, CorvaneError> crop_direct_fields(
    const std::map<corvane_core::FieldSelector, SelectedField2D>& fields, const BoundsBox& crop_bounds,
    const LaneSettings& lane) {
  std::map<corvane_core::FieldSelector, SelectedField2D> out;
  for (const auto& [selector, field] : fields) {
    auto cropped = crop_direct_field(field, crop_bounds, std::nullopt, lane);
    if (!cropped) return std::unexpected(std::move(cropped.error()));
    out.emplace(selector, std::move(*cropped));
  }
  return out;
}

corvane_render::ProjectedExtent DirectNativeFrame::for_aspect(double aspect) const {
  // The map builder's own framing, so the frame fixed here is the one the renderer would draw.
  return corvane_render::pad_to_aspect(core, pad_fraction, aspect);
}

corvane_render::ProjectedExtent DirectNativeFrame::covering(std::span<const double> aspects) const {
  corvane_render::ProjectedExtent cover = for_aspect(aspects.front());
  for (const double aspect : aspects.subspan(1)) {
    const auto e = for_aspect(aspect);
    cover = {std::min(cover.x_min, e.x_min), std::max(cover.x_max, e.x_max), std::min(cover.y_min, e.y_min),
             std::max(cover.y_max, e.y_max)};
  }
  return cover;
}

std::optional<corvane_render::ProjectedExtent> direct_native_frame_core(std::span<const double> x,
                                                                        std::span<const double> y,
                                                                        std::span<const float> lat,
                                                                        std::span<const float> lon,
                                                                        const BoundsBox& crop_bounds) {
  // A whole-grid pass (millions of points on a 3 km grid), on the worker pool: the frame's own box
  // of the points inside the bounds.
  return projected_extent_inside(x, y, lat, lon, crop_bounds);
}

namespace {

// One pass over a native-frame grid's coordinates: the rows and columns holding points inside the
// crop bounds, the middle of its latitudes (the Lambert cone's origin) and whether every coordinate
// is a number.
struct NativeGridScan {
  std::optional<DirectGridBox> inside;
  std::optional<double> origin_latitude;
  bool no_nan = true;
};

NativeGridScan scan_native_grid(const corvane_core::LatLonGrid& grid, const BoundsBox& crop_bounds) {
  const std::size_t nx = grid.nx(), ny = grid.ny();
  const float* lat = grid.lat_deg().data();
  const float* lon = grid.lon_deg().data();
  const DomainPointTest in_bounds(crop_bounds);
  struct Part {
    std::size_t row_lo = SIZE_MAX, row_hi = 0, col_lo = SIZE_MAX, col_hi = 0;
    double lat_lo = INFINITY, lat_hi = -INFINITY;
    bool nan = false;
  };
  // Millions of points on a 3 km grid: rows on the worker pool.
  const Part found = tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, ny, std::max<std::size_t>(1, (1 << 15) / std::max<std::size_t>(nx, 1))),
      Part{},
      [&](const tbb::blocked_range<std::size_t>& rows, Part p) {
        for (std::size_t r = rows.begin(); r != rows.end(); ++r) {
          const float* la = lat + r * nx;
          const float* lo = lon + r * nx;
          // The row's latitude range (a latitude that is not finite left out), and a NaN looked
          // for only in a row with a coordinate that is not finite.
          const auto lat_range = corvane_core::finite_range(std::span(la, nx));
          const auto lon_range = corvane_core::finite_range(std::span(lo, nx));
          if (lat_range) {
            p.lat_lo = std::min(p.lat_lo, lat_range->lo);
            p.lat_hi = std::max(p.lat_hi, lat_range->hi);
          }
          bool nan = false;
          if (!lat_range || !lon_range || lat_range->count != nx || lon_range->count != nx)
            for (std::size_t c = 0; c < nx; ++c) nan |= std::isnan(la[c]) || std::isnan(lo[c]);
          p.nan |= nan;
          // The first point inside from the west end, then the last from the east end.
          std::size_t first = 0;
          while (first < nx && !in_bounds(la[first], lo[first])) ++first;
          if (first == nx) continue;
          std::size_t last = nx - 1;
          while (!in_bounds(la[last], lo[last])) --last;
          p.row_lo = std::min(p.row_lo, r);
          p.row_hi = std::max(p.row_hi, r);
          p.col_lo = std::min(p.col_lo, first);
          p.col_hi = std::max(p.col_hi, last);
        }
        return p;
      },
      [](const Part& a, const Part& b) {
        return Part{std::min(a.row_lo, b.row_lo), std::max(a.row_hi, b.row_hi), std::min(a.col_lo, b.col_lo),
                    std::max(a.col_hi, b.col_hi), std::min(a.lat_lo, b.lat_lo),   std::max(a.lat_hi, b.lat_hi),
                    a.nan || b.nan};
      });
  NativeGridScan out;
  if (found.row_lo <= found.row_hi) out.inside = DirectGridBox{found.col_lo, found.col_hi, found.row_lo, found.row_hi};
  if (found.lat_lo <= found.lat_hi) out.origin_latitude = (found.lat_lo + found.lat_hi) / 2.0;
  out.no_nan = !found.nan;
  return out;
}

// The core measured on a lattice: a point's x grows (or falls) with its column alone and its y with
// its row, so the box of the points inside the bounds has its sides at the extreme columns and rows
// holding one. Absent when a side is not finite (the caller projects the points then).
std::optional<corvane_render::ProjectedExtent> lattice_core(const corvane_render::GridLattice& l,
                                                            const DirectGridBox& inside) {
  const double xa = l.x0 + double(inside.col_lo) * l.dx, xb = l.x0 + double(inside.col_hi) * l.dx;
  const double ya = l.y0 + double(inside.row_lo) * l.dy, yb = l.y0 + double(inside.row_hi) * l.dy;
  if (!std::isfinite(xa) || !std::isfinite(xb) || !std::isfinite(ya) || !std::isfinite(yb)) return std::nullopt;
  return corvane_render::ProjectedExtent{std::min(xa, xb), std::max(xa, xb), std::min(ya, yb), std::max(ya, yb)};
}

}  // namespace

std::optional<corvane_render::ProjectedExtent> direct_native_frame_core_on_lattice(
    std::span<const float> lat, std::span<const float> lon, const corvane_render::ProjectedMapOptions& options,
    const DirectGridBox& inside) {
  const auto lattice = corvane_render::native_grid_lattice(lat, lon, options);
  if (!lattice || inside.col_hi >= lattice->nx || inside.row_hi >= lattice->ny) return std::nullopt;
  return lattice_core(*lattice, inside);
}

DirectNativeFramePlan plan_direct_native_frame(const SelectedField2D& field, const BoundsBox& crop_bounds,
                                               std::span<const double> aspects, std::size_t pad_cells,
                                               const FrameSettings& framing) {
  DirectNativeFramePlan out;
  const std::optional<GridProjection> native = field.native_projection;
  if (!use_native_frame(native, framing) || aspects.empty()) return out;
  const auto& lat = field.grid.lat_deg();
  const auto& lon = field.grid.lon_deg();
  if (lat.empty() || lat.size() != lon.size()) return out;
  // The grid projected exactly as the map builder projects it on the native frame.
  // Only the grid is projected (no basemap), so no renderer setting bears on it.
  corvane_render::ProjectedMapOptions options;
  options.basemap_style = corvane_render::BasemapStyle::None;
  options.native_grid_columns = field.grid.nx();
  options.pad_fraction = framing.native_pad_fraction;
  if (native) options.projection = projection_spec_for_native(*native).spec;

  const NativeGridScan scan = scan_native_grid(field.grid, crop_bounds);
  out.no_nan = scan.no_nan;
  out.inside = scan.inside;
  // The cone's origin as the projector takes it (the middle of the latitudes): found in the pass above.
  if (options.projection &&
      std::holds_alternative<corvane_render::projection_spec::LambertConformal>(options.projection->value))
    options.origin_latitude = scan.origin_latitude;

  // A grid on a lattice of its projection: the frame and the window from its rows and columns,
  // with nothing projected point by point.
  if (const auto lattice = corvane_render::native_grid_lattice(lat, lon, options)) {
    if (!scan.inside) {
      out.window = std::unexpected(DirectBoundsOutsideGrid{});
      return out;
    }
    if (const auto core = lattice_core(*lattice, *scan.inside)) {
      const auto cover = DirectNativeFrame{*core, options.pad_fraction}.covering(aspects);
      const auto window = classify_lattice_grid_intersection(*lattice, cover, pad_cells);
      if (std::holds_alternative<GridCropWindow>(window)) out.window = std::get<GridCropWindow>(window);
      return out;
    }
  }

  const auto projected = corvane_render::build_projected_domain(lat, lon, options);
  if (!projected) return out;
  const auto core = direct_native_frame_core(projected->x, projected->y, lat, lon, crop_bounds);
  if (!core) {
    // No point inside, or none of those inside projects: only the first is a domain off the grid.
    if (!scan.inside) out.window = std::unexpected(DirectBoundsOutsideGrid{});
    return out;
  }
  const auto cover = DirectNativeFrame{*core, options.pad_fraction}.covering(aspects);
  const auto window = classify_projected_grid_intersection(field.grid.nx(), field.grid.ny(), projected->x,
                                                           projected->y, cover, pad_cells);
  if (window && std::holds_alternative<GridCropWindow>(*window)) out.window = std::get<GridCropWindow>(*window);
  return out;
}

std::expected<std::optional<GridCropWindow>, DirectBoundsOutsideGrid> direct_native_frame_window(
    const SelectedField2D& field, const BoundsBox& crop_bounds, std::span<const double> aspects,
    std::size_t pad_cells, const FrameSettings& framing) {
  return plan_direct_native_frame(field, crop_bounds, aspects, pad_cells, framing).window;
}

bool direct_field_meets_bounds(const SelectedField2D& field, const BoundsBox& bounds) {
  const auto& lat = field.grid.lat_deg();
  const auto& lon = field.grid.lon_deg();
  const DomainPointTest in_bounds(bounds);
  const std::size_t n = std::min(lat.size(), lon.size());
  for (std::size_t i = 0; i < n; ++i)
    if (in_bounds(lat[i], lon[i])) return true;
  return false;
}

bool same_direct_grid(const SelectedField2D& a, const SelectedField2D& b) {
  return a.native_projection == b.native_projection && a.grid == b.grid;
}

std::expected<SelectedField2D, CorvaneError> crop_direct_field_to_window(
    const SelectedField2D& field, const std::optional<GridCropWindow>& window) {
  // The grid and the values (tens of megabytes on a 3 km grid) copied or cut side by side.
  if (!window.has_value()) {
    SelectedField2D out;
    out.selector = field.selector;
    out.units = field.units;
    out.native_projection = field.native_projection;
    tbb::parallel_invoke([&] { out.grid = field.grid; }, [&] { out.values = field.values; });
    return out;
  }
  std::optional<std::expected<corvane_core::LatLonGrid, CorvaneError>> cut_grid;
  std::vector<float> values;
  tbb::parallel_invoke([&] { cut_grid.emplace(crop_latlon_grid(field.grid, *window)); },
                       [&] { values = crop_values_f32(field.values, field.grid.nx(), *window); });
  auto& grid = *cut_grid;
  if (!grid) return std::unexpected(std::move(grid.error()));
  if (values.size() != grid->len())
    return std::unexpected(
        CorvaneError(corvane_core::CorvaneError::InvalidFieldDataLength{grid->len(), values.size()}));
  SelectedField2D out;
  out.selector = field.selector;
  out.units = field.units;
  out.native_projection = field.native_projection;
  out.values = std::move(values);
  out.grid = std::move(*grid);
  return out;
}

BoundsBox render_bounds_for_direct_field(const BoundsBox& domain, const SelectedField2D& field,
                                         std::uint8_t visual_mode, std::uint32_t width, std::uint32_t height,
                                         corvane_render::StaticPlotStyle plot_style,
                                         const PresentationSettings& presentation) {
  const double aspect = corvane_render::map_frame_aspect_ratio_for_mode_with_domain_frame_and_chrome_scale(
      static_cast<corvane_render::ProductVisualMode>(visual_mode), width, height, true, true,
      shared_context::static_chrome_scale(presentation), true, plot_style);
  const std::optional<GridProjection> native = field.native_projection;
  const PresentationProjection projection =
      presentation_projection_for_bounds(native, domain, presentation.frame.projection_variant);
  return presentation_frame_bounds_for_projection(domain, projection, aspect);
}

}  // namespace corvane_products::direct
