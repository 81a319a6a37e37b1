// Isolines: the segments of each level cell by cell, in blocks of rows over the shared pool. The
// filled bands are in bands.cpp, merge.cpp and trace.cpp.
#include "contour/engine.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "contour/cell_parts.hpp"
#include "core/interrupt.hpp"

namespace corvane_contour {

using namespace cell_parts;

namespace {

// Crossing of `level` on the edge a -> b, if it has one.
bool edge_crossing(const SampleVertex& a, const SampleVertex& b, double level, Point2& out) {
  const bool a_high = a.v >= level;
  const bool b_high = b.v >= level;
  if (a_high == b_high || !(std::abs(b.v - a.v) > 1e-9)) {
    return false;
  }
  const double t = std::clamp((level - a.v) / (b.v - a.v), 0.0, 1.0);
  out = Point2{a.p.x + t * (b.p.x - a.p.x), a.p.y + t * (b.p.y - a.p.y)};
  return true;
}

}  // namespace

CellSegments contour_segments_for_cell(const CellSample& cell, double level) {
  CellSegments result;
  const auto& c = cell.corners;
  const int index = (c[0].v >= level ? 1 : 0) + (c[1].v >= level ? 2 : 0) + (c[2].v >= level ? 4 : 0) +
                    (c[3].v >= level ? 8 : 0);
  if (index == 0 || index == 15) {
    return result;
  }
  const bool center_high = cell.center.v >= level;
  // Edge pairs per case; edge k runs from corner k to corner k + 1 (mod 4).
  std::array<std::array<int, 2>, 2> pairs{};
  std::size_t npairs = 1;
  switch (index) {
    case 1:
    case 14:
      pairs[0] = {3, 0};
      break;
    case 2:
    case 13:
      pairs[0] = {0, 1};
      break;
    case 3:
    case 12:
      pairs[0] = {3, 1};
      break;
    case 4:
    case 11:
      pairs[0] = {1, 2};
      break;
    case 6:
    case 9:
      pairs[0] = {0, 2};
      break;
    case 7:
    case 8:
      pairs[0] = {3, 2};
      break;
    case 5:
      npairs = 2;
      if (center_high) {
        pairs = {{{0, 1}, {2, 3}}};
      } else {
        pairs = {{{3, 0}, {1, 2}}};
      }
      break;
    case 10:
      npairs = 2;
      if (center_high) {
        pairs = {{{3, 0}, {1, 2}}};
      } else {
        pairs = {{{0, 1}, {2, 3}}};
      }
      break;
    default:
      return result;
  }
  for (std::size_t p = 0; p < npairs; ++p) {
    Point2 a;
    Point2 b;
    const int ea = pairs[p][0];
    const int eb = pairs[p][1];
    if (!edge_crossing(c[ea], c[(ea + 1) % 4], level, a) ||
        !edge_crossing(c[eb], c[(eb + 1) % 4], level, b)) {
      continue;
    }
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    if (dx * dx + dy * dy > 1e-18) {
      result.segments[result.count++] = {a, b};
    }
  }
  return result;
}

std::vector<ContourLayer> ContourEngine::extract_isolines(const ScalarField2D& field,
                                                          const ContourLevels& levels) {
  const std::vector<double>& lv = levels.values();
  const std::size_t nx = field.grid().nx();
  const std::size_t ny = field.grid().ny();
  std::vector<ContourLayer> layers(lv.size());
  for (std::size_t l = 0; l < lv.size(); ++l) {
    layers[l].level = lv[l];
  }
  if (nx < 2 || ny < 2) {
    return layers;
  }
  const std::size_t cell_rows = ny - 1;
  const std::size_t blocks = block_count(cell_rows);
  const Point2* const nodes = field.grid().points().data();
  const double* const values = field.values().data();
  // Segments per block and level, joined in block order afterwards.
  std::vector<std::vector<std::vector<ContourSegment>>> parts(blocks);
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
    corvane_core::stop_if_interrupted();
    auto& mine = parts[block];
    mine.resize(lv.size());
    const std::size_t j_end = std::min(cell_rows, (block + 1) * kRowsPerBlock);
    // The first level above the previous cell's minimum: neighbouring cells mostly share it.
    std::size_t hint = 0;
    CellSample cell;
    for (std::size_t j = block * kRowsPerBlock; j < j_end; ++j) {
      const double* const z = values + j * nx;
      const Point2* const p = nodes + j * nx;
      for (std::size_t i = 0; i + 1 < nx; ++i) {
        const std::array<double, 4> zs{z[i], z[i + 1], z[nx + i + 1], z[nx + i]};
        if (!std::isfinite(zs[0]) || !std::isfinite(zs[1]) || !std::isfinite(zs[2]) ||
            !std::isfinite(zs[3])) {
          continue;
        }
        const double lo = std::min(std::min(zs[0], zs[1]), std::min(zs[2], zs[3]));
        const double hi = std::max(std::max(zs[0], zs[1]), std::max(zs[2], zs[3]));
        // Only levels in (lo, hi] cut the cell: the others leave all corners on one side. The first
        // level above lo is the hint when the hint's level is above lo and the one before is not.
        if (!(hint < lv.size() && lv[hint] > lo && (hint == 0 || !(lv[hint - 1] > lo)))) {
          hint = static_cast<std::size_t>(std::upper_bound(lv.begin(), lv.end(), lo) - lv.begin());
        }
        if (hint == lv.size() || lv[hint] > hi) {
          continue;
        }
        // The sample as CellSample::from_corners makes it, but for the centre's position, which the
        // segments do not use.
        const std::array<const Point2*, 4> at{p + i, p + i + 1, p + nx + i + 1, p + nx + i};
        double center = 0.0;
        for (std::size_t k = 0; k < 4; ++k) {
          cell.corners[k] = SampleVertex{*at[k], zs[k]};
          center += zs[k];
        }
        cell.center.v = center * 0.25;
        for (std::size_t l = hint; l < lv.size() && lv[l] <= hi; ++l) {
          const CellSegments segs = contour_segments_for_cell(cell, lv[l]);
          auto& out = mine[l];
          for (std::size_t s = 0; s < segs.count; ++s) {
            out.push_back(ContourSegment{segs.segments[s][0], segs.segments[s][1], i, j});
          }
        }
      }
    }
  });
  // Levels are joined side by side: each one's copy (and the first touch of its pages) is its own.
  tbb::parallel_for(std::size_t{0}, lv.size(), [&](std::size_t l) {
    std::size_t total = 0;
    for (const auto& p : parts) {
      total += p[l].size();
    }
    auto& out = layers[l].segments;
    out.reserve(total);
    for (auto& p : parts) {
      out.insert(out.end(), p[l].begin(), p[l].end());
      std::vector<ContourSegment>().swap(p[l]);
    }
  });
  return layers;
}

}  // namespace corvane_contour
