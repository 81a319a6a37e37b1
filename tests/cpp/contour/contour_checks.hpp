#pragma once
// Independent checks of filled-band output: areas against the cells they tile, and point sampling of
// the piecewise-linear surface (four triangles around each cell's centre) against the polygons.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

#include "contour/engine.hpp"

namespace corvane_contour::testing {

inline bool point_in_ring(const std::vector<Point2>& ring, Point2 p) {
  bool in = false;
  const std::size_t n = ring.size();
  for (std::size_t a = 0, b = n - 1; a < n; b = a++) {
    const Point2 pa = ring[a];
    const Point2 pb = ring[b];
    if ((pa.y > p.y) != (pb.y > p.y)) {
      const double x = pa.x + (p.y - pa.y) / (pb.y - pa.y) * (pb.x - pa.x);
      if (p.x < x) {
        in = !in;
      }
    }
  }
  return in;
}

inline double quad_area(const std::array<Point2, 4>& q) {
  return std::abs(ring_area(std::vector<Point2>(q.begin(), q.end())));
}

struct TilingReport {
  double polygon_area = 0.0;
  double cell_area = 0.0;  // cells with four finite corners
  std::size_t samples = 0;
  std::size_t sample_failures = 0;
  std::size_t polygons_in_bad_cells = 0;
};

// Walks the polygons cell by cell (they arrive in cell order) and samples each cell's four triangles
// at a few interior barycentric points: a point whose interpolated value lies in a bin must fall in
// exactly one polygon of that cell, which must carry that bin; a point in no bin must fall in none.
inline TilingReport check_bands(const ScalarField2D& field, const FillTopology& topo,
                                std::size_t sample_stride = 1) {
  TilingReport r;
  const std::size_t nx = field.grid().nx();
  const std::size_t ny = field.grid().ny();
  std::vector<std::size_t> first(nx * ny + 1, 0);
  std::vector<std::size_t> count(nx * ny, 0);
  for (std::size_t k = 0; k < topo.polygons.size(); ++k) {
    const BandPolygon& p = topo.polygons[k];
    const std::size_t cell = p.j * nx + p.i;
    if (count[cell]++ == 0) {
      first[cell] = k;
    }
    r.polygon_area += std::abs(ring_area(p.polygon.exterior));
  }
  static constexpr double kBary[][3] = {
      {1.0 / 3, 1.0 / 3, 1.0 / 3}, {0.7, 0.2, 0.1}, {0.1, 0.7, 0.2}, {0.15, 0.15, 0.7}, {0.45, 0.45, 0.1}};
  std::size_t visited = 0;
  for (std::size_t j = 0; j + 1 < ny; ++j) {
    for (std::size_t i = 0; i + 1 < nx; ++i) {
      const std::size_t cell = j * nx + i;
      const auto values = *field.cell_values(i, j);
      const auto corners = *field.grid().cell_corners(i, j);
      if (!std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); })) {
        r.polygons_in_bad_cells += count[cell];
        continue;
      }
      r.cell_area += quad_area(corners);
      if (visited++ % sample_stride != 0) {
        continue;
      }
      const CellSample s = CellSample::from_corners(corners, values);
      for (std::size_t t = 0; t < 4; ++t) {
        const SampleVertex& a = s.corners[t];
        const SampleVertex& b = s.corners[(t + 1) % 4];
        const SampleVertex& c = s.center;
        for (const auto& w : kBary) {
          const Point2 p{w[0] * a.p.x + w[1] * b.p.x + w[2] * c.p.x,
                         w[0] * a.p.y + w[1] * b.p.y + w[2] * c.p.y};
          const double v = w[0] * a.v + w[1] * b.v + w[2] * c.v;
          // Points on (or within rounding of) a threshold may go either way.
          bool near_threshold = false;
          for (double th : topo.thresholds) {
            near_threshold |= std::abs(v - th) <= 1e-9 * std::max(1.0, std::abs(th));
          }
          if (near_threshold) {
            continue;
          }
          std::ptrdiff_t want = -1;
          for (const LevelBin& bin : topo.bins) {
            if (bin.contains(v)) {
              want = static_cast<std::ptrdiff_t>(bin.index);
            }
          }
          std::size_t hits = 0;
          bool right_bin = true;
          for (std::size_t k = 0; k < count[cell]; ++k) {
            const BandPolygon& poly = topo.polygons[first[cell] + k];
            if (point_in_ring(poly.polygon.exterior, p)) {
              ++hits;
              right_bin &= static_cast<std::ptrdiff_t>(poly.bin_index) == want;
            }
          }
          ++r.samples;
          const bool ok = want < 0 ? hits == 0 : (hits == 1 && right_bin);
          r.sample_failures += ok ? 0 : 1;
        }
      }
    }
  }
  return r;
}

inline ScalarField2D make_field(std::size_t nx, std::size_t ny, double x0, double y0, double h,
                                const std::function<double(double, double)>& f) {
  std::vector<Point2> pts;
  std::vector<double> vals;
  for (std::size_t j = 0; j < ny; ++j) {
    for (std::size_t i = 0; i < nx; ++i) {
      const Point2 p{x0 + h * static_cast<double>(i), y0 + h * static_cast<double>(j)};
      pts.push_back(p);
      vals.push_back(f(p.x, p.y));
    }
  }
  auto grid = ProjectedGrid::create(nx, ny, std::move(pts));
  EXPECT_TRUE(grid.has_value());
  auto field = ScalarField2D::create(std::move(*grid), std::move(vals));
  EXPECT_TRUE(field.has_value());
  return std::move(*field);
}

}  // namespace corvane_contour::testing
