/*
 * Each bundle copies a band of rows from the full-grid coordinates and computes the rest from one
 * shared profile, so a grid point gets the same column whichever band it is built in. Volumes are
 * stored level by level with the highest pressure first, and column c of level k sits at c + k *
 * n. The two-metre fields come from level 0, after that column has been filled.
 */
#pragma once
// Synthetic model bundles for the derived benchmarks: the rows of a real grid with 40-level
// Weisman-Klemp columns, smooth per-column perturbations and sheared winds.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "products/runtime/field_records.hpp"
#include "weisman_klemp.hpp"

namespace corvane_bench {

using corvane_products::PressureFields;
using corvane_products::SurfaceFields;

inline constexpr std::size_t kNz = 40;

struct Bundles {
  SurfaceFields surface;
  PressureFields pressure;
};

// Rows [row0, row0 + ny) of the HRRR grid.
inline Bundles make_bundles(const std::vector<double>& lat, const std::vector<double>& lon, std::size_t nx,
                     std::size_t row0, std::size_t ny) {
  static const WkProfile wk;
  Bundles b;
  const std::size_t n = nx * ny;
  auto& s = b.surface;
  s.nx = nx;
  s.ny = ny;
  // row0 + ny must not exceed the rows held in lat and lon, or the iterators run past their end.
  s.lat_deg.assign(lat.begin() + static_cast<std::ptrdiff_t>(row0 * nx),
                   lat.begin() + static_cast<std::ptrdiff_t>((row0 + ny) * nx));
  s.lon_deg.assign(lon.begin() + static_cast<std::ptrdiff_t>(row0 * nx),
                   lon.begin() + static_cast<std::ptrdiff_t>((row0 + ny) * nx));
  s.psfc_pa.assign(n, 101000.0);
  s.orog_m.assign(n, 85.0);
  s.t2_k.resize(n);
  s.q2_kgkg.resize(n);
  s.u10_ms.assign(n, 2.0);
  s.v10_ms.assign(n, 6.0);
  auto& p = b.pressure;
  // From 1000 hPa at k = 0 down to 25 hPa at k = 39; a 41st level would land on zero pressure.
  for (std::size_t k = 0; k < kNz; ++k) p.pressure_levels_hpa.push_back(1000.0 - 25.0 * static_cast<double>(k));
  for (auto* v : {&p.temperature_c_3d, &p.qvapor_kgkg_3d, &p.u_ms_3d, &p.v_ms_3d, &p.gh_m_3d}) v->resize(n * kNz);
  for (std::size_t c = 0; c < n; ++c) {
    const double a = std::sin(0.0137 * static_cast<double>(c % nx)) *
                     std::cos(0.0091 * static_cast<double>(row0 + c / nx));
    for (std::size_t k = 0; k < kNz; ++k) {
      double tt, ww, zz;
      wk.at(p.pressure_levels_hpa[k], tt, ww, zz);
      const std::size_t at = c + k * n;
      p.temperature_c_3d[at] = tt + 3.0 * a * std::exp(-zz / 1500.0);
      // a stays within -1 to 1, so the factor runs from 0.6 to 1.0 and never moistens the profile.
      p.qvapor_kgkg_3d[at] = ww * (0.8 + 0.2 * a);
      p.gh_m_3d[at] = zz + 85.0;
      p.u_ms_3d[at] = 2.0 + 0.004 * zz * (1.0 + 0.2 * a);
      p.v_ms_3d[at] = 6.0 + 0.001 * zz;
    }
    s.t2_k[c] = p.temperature_c_3d[c] + 273.15 + 0.8;
    s.q2_kgkg[c] = p.qvapor_kgkg_3d[c];
  }
  return b;
}

}  // namespace corvane_bench
