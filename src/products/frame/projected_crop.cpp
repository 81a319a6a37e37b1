/*
 * Finds which rectangle of a grid's rows and columns covers a projected map extent, and cuts
 * surface and pressure fields down to it. The rectangle comes either from the axes of a regular
 * lattice or from a scan of projected coordinates at every grid point. Both routes widen it by the
 * pad and give one of three outcomes: no intersection, the whole grid, or a crop window with
 * exclusive ends. The crop takes the scan route, turns no intersection into an error and the whole
 * grid into an empty optional, and otherwise applies one window to each field so that they stay
 * aligned.
 */
#include "products/frame/projected_crop.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

namespace corvane_products {
namespace {

// The window of the rows and columns holding points inside, widened by the pad and clipped to the
// grid.
ProjectedGridIntersection padded_window(std::size_t nx, std::size_t ny, std::size_t row_lo, std::size_t row_hi,
                                        std::size_t col_lo, std::size_t col_hi, std::size_t pad_cells) {
  // The row and column bounds are inclusive and must lie within the grid, while the window's ends
  // are exclusive. Each test compares the room left with the pad before adding or subtracting, so
  // the unsigned arithmetic cannot wrap. With ny 100 and pad 5, row_hi 90 leaves 9 rows and ends
  // at 96; row_hi 95 leaves 4 and ends at 100.
  GridCropWindow w;
  w.y_start = row_lo > pad_cells ? row_lo - pad_cells : 0;
  w.x_start = col_lo > pad_cells ? col_lo - pad_cells : 0;
  w.y_end = (ny - row_hi - 1) > pad_cells ? row_hi + pad_cells + 1 : ny;
  w.x_end = (nx - col_hi - 1) > pad_cells ? col_hi + pad_cells + 1 : nx;
  // A window that reaches all four edges, perhaps only through its pad, is reported as the whole
  // grid, which lets the crop below skip copying.
  if (w.x_start == 0 && w.y_start == 0 && w.x_end == nx && w.y_end == ny) return WholeGridInside{};
  return w;
}

// First and last of the n steps whose coordinate v0 + k * dv lies in [lo, hi]; first > last when none.
std::pair<std::size_t, std::size_t> steps_inside(std::size_t n, double v0, double dv, double lo, double hi) {
  std::size_t first = n, last = 0;
  // Each step is tested, so dv may be negative: the coordinates then run downwards, but the
  // matching steps are still contiguous. With v0 10, dv -2, n 5 and the range 3 to 7, the values 6
  // and 4 match, giving steps 2 and 3.
  for (std::size_t k = 0; k < n; ++k) {
    const double v = v0 + double(k) * dv;  // as the map builder places the lattice's points
    if (v >= lo && v <= hi) {
      first = std::min(first, k);
      last = k;
    }
  }
  return {first, last};
}

}  // namespace

// Tests nx + ny coordinates instead of nx * ny points, which works because x depends only on the
// column and y only on the row.
ProjectedGridIntersection classify_lattice_grid_intersection(const corvane_render::GridLattice& lattice,
                                                             const corvane_render::ProjectedExtent& extent,
                                                             std::size_t pad_cells) {
  // A point is inside when its column's x and its row's y both are: the inside points form the
  // rectangle of those columns and rows.
  const auto [col_lo, col_hi] = steps_inside(lattice.nx, lattice.x0, lattice.dx, extent.x_min, extent.x_max);
  const auto [row_lo, row_hi] = steps_inside(lattice.ny, lattice.y0, lattice.dy, extent.y_min, extent.y_max);
  // One axis without a match is enough to leave the rectangle empty.
  if (col_lo > col_hi || row_lo > row_hi) return NoProjectedIntersection{};
  return padded_window(lattice.nx, lattice.ny, row_lo, row_hi, col_lo, col_hi, pad_cells);
}

std::expected<ProjectedGridIntersection, RuntimeError> classify_projected_grid_intersection(
    std::size_t nx, std::size_t ny, std::span<const double> x, std::span<const double> y,
    const corvane_render::ProjectedExtent& extent, std::size_t pad_cells) {
  // Dividing the limit by nx detects a product that would wrap before it is formed; the nx test
  // first avoids dividing by zero.
  if (nx != 0 && ny > std::numeric_limits<std::size_t>::max() / nx) {
    return std::unexpected(RuntimeError::text("projected crop inputs did not match surface grid size"));
  }
  const std::size_t n = nx * ny;
  if (x.size() != n || y.size() != n) {
    return std::unexpected(RuntimeError::text("projected crop inputs did not match surface grid size"));
  }
  // Rows are independent and the window is a minimum and maximum over them: on the worker pool
  // (a 3 km CONUS grid has two million points).
  struct Span {
    // Inclusive bounds of the points found so far; they mean something only while `any` is true.
    std::size_t row_lo, row_hi, col_lo, col_hi;
    bool any;
  };
  // The identity of the reduction: its bounds are placeholders, which the row loop and the join
  // ignore because `any` is false.
  const Span none{ny, 0, nx, 0, false};
  // The grain aims at about 32768 points per task, whatever the row length: nx 1800 gives 18 rows.
  // The inner maximum prevents division by zero, the outer one keeps the grain at one row or more
  // for very wide grids.
  const Span found = tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, ny,
                                      std::max<std::size_t>(1, (1 << 15) / std::max<std::size_t>(nx, 1))),
      none,
      [&](const tbb::blocked_range<std::size_t>& rows, Span s) {
        // The span passed in may already hold results from an earlier block of rows, so this loop
        // must widen it and not start afresh.
        for (std::size_t r = rows.begin(); r != rows.end(); ++r) {
          const double* xs = x.data() + r * nx;
          const double* ys = y.data() + r * nx;
          std::size_t first = nx, last = 0;
          for (std::size_t c = 0; c < nx; ++c) {
            // Comparisons with NaN are false, so a NaN coordinate is outside.
            const bool inside = xs[c] >= extent.x_min && xs[c] <= extent.x_max && ys[c] >= extent.y_min &&
                                ys[c] <= extent.y_max;
            if (inside) {
              first = std::min(first, c);
              // Columns are visited in ascending order, so the latest match is the greatest.
              last = c;
            }
          }
          // `first` still at nx means that no point of the row matched, and the row must not touch
          // the bounds.
          if (first == nx) continue;
          s.row_lo = s.any ? std::min(s.row_lo, r) : r;
          s.row_hi = s.any ? std::max(s.row_hi, r) : r;
          s.col_lo = s.any ? std::min(s.col_lo, first) : first;
          s.col_hi = s.any ? std::max(s.col_hi, last) : last;
          s.any = true;
        }
        return s;
      },
      [](const Span& a, const Span& b) {
        // An empty side is dropped, so its placeholder bounds never enter the result. Minimum and
        // maximum make the outcome independent of how the rows were split.
        if (!a.any) return b;
        if (!b.any) return a;
        return Span{std::min(a.row_lo, b.row_lo), std::max(a.row_hi, b.row_hi), std::min(a.col_lo, b.col_lo),
                    std::max(a.col_hi, b.col_hi), true};
      });
  const std::size_t row_lo = found.row_lo, row_hi = found.row_hi, col_lo = found.col_lo,
                    col_hi = found.col_hi;
  const bool any = found.any;
  if (!any) return NoProjectedIntersection{};
  return padded_window(nx, ny, row_lo, row_hi, col_lo, col_hi, pad_cells);
}

// Returns an error for bad sizes or an empty intersection, an empty optional when the window is
// the whole grid (the caller can go on with its own fields), and otherwise a cropped copy. The
// sources are left unchanged.
std::expected<std::optional<CroppedHeavyDomain>, RuntimeError> crop_heavy_domain_for_projected_extent(
    const SurfaceFields& surface, const PressureFields& pressure, std::span<const double> x,
    std::span<const double> y, const corvane_render::ProjectedExtent& extent, std::size_t pad_cells) {
  const auto nx = static_cast<std::size_t>(surface.nx);
  const auto ny = static_cast<std::size_t>(surface.ny);
  auto outcome = classify_projected_grid_intersection(nx, ny, x, y, extent, pad_cells);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (std::holds_alternative<NoProjectedIntersection>(*outcome)) {
    return std::unexpected(
        RuntimeError::text("requested projected crop produced an empty heavy-compute domain"));
  }
  if (std::holds_alternative<WholeGridInside>(*outcome)) return std::optional<CroppedHeavyDomain>{};
  // A reference into `outcome`, which must stay alive and unchanged while the cropping lambdas
  // below use it.
  const auto& w = std::get<GridCropWindow>(*outcome);

  CroppedHeavyDomain out;
  auto& s = out.surface;
  // A surface field is cropped as a volume of one level, through the same function and window as
  // the pressure fields.
  auto plane = [&](const std::vector<double>& v) { return crop_3d_values(v, nx, ny, 1, w); };
  auto optional_plane =
      [&](const std::optional<std::vector<double>>& v) -> std::optional<std::vector<double>> {
    // An absent field stays absent in the crop, so later code can still tell it from one with
    // values.
    if (!v) return std::nullopt;
    return plane(*v);
  };
  s.lat_deg = plane(surface.lat_deg);
  s.lon_deg = plane(surface.lon_deg);
  s.nx = w.width();
  s.ny = w.height();
  s.projection = surface.projection;
  s.psfc_pa = plane(surface.psfc_pa);
  s.orog_m = plane(surface.orog_m);
  s.orog_is_proxy = surface.orog_is_proxy;
  s.t2_k = plane(surface.t2_k);
  s.q2_kgkg = plane(surface.q2_kgkg);
  s.u10_ms = plane(surface.u10_ms);
  s.v10_ms = plane(surface.v10_ms);
  s.native_sbcape_jkg = optional_plane(surface.native_sbcape_jkg);
  s.native_mlcape_jkg = optional_plane(surface.native_mlcape_jkg);
  s.native_mucape_jkg = optional_plane(surface.native_mucape_jkg);
  s.native_pblh_m = optional_plane(surface.native_pblh_m);

  const std::size_t nz = pressure.pressure_levels_hpa.size();
  const std::size_t plane_len = nx * ny;  // bounded by the classification above
  // A level count of zero skips the division; the expected length is then zero, and each volume
  // present must be empty.
  if (nz != 0 && plane_len > std::numeric_limits<std::uint64_t>::max() / nz) {
    return std::unexpected(RuntimeError::text("pressure crop expected length overflowed"));
  }
  const std::size_t expected = plane_len * nz;
  struct Volume {
    std::string_view name;
    const std::vector<double>* values;
  };
  // Borrowed pointers to the source volumes, with null for an absent optional one. A new pressure
  // volume needs an entry here as well as a crop line below, or its length goes unchecked.
  const Volume volumes[] = {
      {"pressure_3d_pa", pressure.pressure_3d_pa ? &*pressure.pressure_3d_pa : nullptr},
      {"temperature_c_3d", &pressure.temperature_c_3d},
      {"qvapor_kgkg_3d", &pressure.qvapor_kgkg_3d},
      {"u_ms_3d", &pressure.u_ms_3d},
      {"v_ms_3d", &pressure.v_ms_3d},
      {"gh_m_3d", &pressure.gh_m_3d},
      {"omega_pa_s_3d", pressure.omega_pa_s_3d ? &*pressure.omega_pa_s_3d : nullptr},
      {"absolute_vorticity_s_3d",
       pressure.absolute_vorticity_s_3d ? &*pressure.absolute_vorticity_s_3d : nullptr},
      {"cloud_liquid_kgkg_3d", pressure.cloud_liquid_kgkg_3d ? &*pressure.cloud_liquid_kgkg_3d : nullptr},
      {"cloud_ice_kgkg_3d", pressure.cloud_ice_kgkg_3d ? &*pressure.cloud_ice_kgkg_3d : nullptr},
      {"rain_kgkg_3d", pressure.rain_kgkg_3d ? &*pressure.rain_kgkg_3d : nullptr},
      {"snow_kgkg_3d", pressure.snow_kgkg_3d ? &*pressure.snow_kgkg_3d : nullptr},
      {"graupel_kgkg_3d", pressure.graupel_kgkg_3d ? &*pressure.graupel_kgkg_3d : nullptr},
  };
  // All lengths are checked before the first volume is cropped, and the error names the field. A 4
  // by 3 grid with 2 levels expects 24 values.
  for (const auto& v : volumes) {
    if (v.values != nullptr && v.values->size() != expected) {
      return std::unexpected(RuntimeError::text(
          fmt::format("pressure field {} length {} did not match expected source volume length {}", v.name,
                      v.values->size(), expected)));
    }
  }
  auto& p = out.pressure;
  auto volume = [&](const std::vector<double>& v) { return crop_3d_values(v, nx, ny, nz, w); };
  auto optional_volume =
      [&](const std::optional<std::vector<double>>& v) -> std::optional<std::vector<double>> {
    if (!v) return std::nullopt;
    return volume(*v);
  };
  // The crop is horizontal only, so the level list is copied whole and nz holds for the cropped
  // volumes too.
  p.pressure_levels_hpa = pressure.pressure_levels_hpa;
  p.pressure_3d_pa = optional_volume(pressure.pressure_3d_pa);
  p.temperature_c_3d = volume(pressure.temperature_c_3d);
  p.qvapor_kgkg_3d = volume(pressure.qvapor_kgkg_3d);
  p.u_ms_3d = volume(pressure.u_ms_3d);
  p.v_ms_3d = volume(pressure.v_ms_3d);
  p.gh_m_3d = volume(pressure.gh_m_3d);
  p.omega_pa_s_3d = optional_volume(pressure.omega_pa_s_3d);
  p.absolute_vorticity_s_3d = optional_volume(pressure.absolute_vorticity_s_3d);
  p.cloud_liquid_kgkg_3d = optional_volume(pressure.cloud_liquid_kgkg_3d);
  p.cloud_ice_kgkg_3d = optional_volume(pressure.cloud_ice_kgkg_3d);
  p.rain_kgkg_3d = optional_volume(pressure.rain_kgkg_3d);
  p.snow_kgkg_3d = optional_volume(pressure.snow_kgkg_3d);
  p.graupel_kgkg_3d = optional_volume(pressure.graupel_kgkg_3d);

  // Built from the cropped surface, so its coordinates and dimensions must be set by now.
  auto grid = s.core_grid();
  if (!grid) return std::unexpected(RuntimeError::core(std::move(grid.error())));
  out.grid = std::move(*grid);
  // `s` and `p` refer into `out` and must not be used once it has been moved from.
  return std::optional<CroppedHeavyDomain>{std::move(out)};
}

}  // namespace corvane_products
