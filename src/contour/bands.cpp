// The filled bands of a field: every cell wholly in one bin is its own polygon, every split cell goes
// through the traced tables or the merges, in blocks of rows over the shared pool.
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

bool lower_admits_max(const LevelBin& bin, double max) {
  switch (bin.lower.kind) {
    case BinBound::Kind::NegInfinity:
      return true;
    case BinBound::Kind::Finite:
      return bin.lower.value <= max;
    case BinBound::Kind::PosInfinity:
      return false;
  }
  return false;
}

bool upper_admits_min(const LevelBin& bin, double min) {
  switch (bin.upper.kind) {
    case BinBound::Kind::PosInfinity:
      return true;
    case BinBound::Kind::Finite:
      return bin.include_upper ? bin.upper.value >= min : bin.upper.value > min;
    case BinBound::Kind::NegInfinity:
      return false;
  }
  return false;
}

// LevelBin::contains for a finite value, inline.
bool value_in_bin(const LevelBin& bin, double v) {
  if (bin.lower.kind == BinBound::Kind::PosInfinity || (bin.lower.is_finite() && !(v >= bin.lower.value))) {
    return false;
  }
  switch (bin.upper.kind) {
    case BinBound::Kind::PosInfinity:
      return true;
    case BinBound::Kind::Finite:
      return bin.include_upper ? v <= bin.upper.value : v < bin.upper.value;
    case BinBound::Kind::NegInfinity:
      return false;
  }
  return false;
}

// Bins `b` and `c` meet at one threshold (b's upper, excluded from b, is c's lower) and a cell with
// values in [lo, hi] needs neither b's lower clip nor c's upper one.
bool meet_without_other_clips(const LevelBin& b, const LevelBin& c, double lo, double hi) {
  if (!b.upper.is_finite() || b.include_upper || !c.lower.is_finite() || c.lower.value != b.upper.value) {
    return false;
  }
  const bool no_lower_clip = !b.lower.is_finite() || lo >= b.lower.value;
  const bool no_upper_clip =
      !c.upper.is_finite() || (c.include_upper ? hi <= c.upper.value : hi < c.upper.value);
  return no_lower_clip && no_upper_clip;
}

// The bins' bounds as plain numbers (an open bound as an infinity): for a finite value the same
// membership as LevelBin::contains, without the switches.
struct BinBounds {
  std::vector<double> lower;
  std::vector<double> upper;
  std::vector<char> upper_in;

  explicit BinBounds(const std::vector<LevelBin>& bins)
      : lower(bins.size()), upper(bins.size()), upper_in(bins.size()) {
    for (std::size_t b = 0; b < bins.size(); ++b) {
      lower[b] = bins[b].lower.is_finite()
                     ? bins[b].lower.value
                     : (bins[b].lower.kind == BinBound::Kind::NegInfinity ? -INFINITY : INFINITY);
      upper[b] = bins[b].upper.is_finite()
                     ? bins[b].upper.value
                     : (bins[b].upper.kind == BinBound::Kind::PosInfinity ? INFINITY : -INFINITY);
      upper_in[b] = bins[b].include_upper || bins[b].upper.kind == BinBound::Kind::PosInfinity ? 1 : 0;
    }
  }
  bool contains(std::size_t b, double v) const {
    return v >= lower[b] && (upper_in[b] ? v <= upper[b] : v < upper[b]);
  }
};

// A cell wholly in one bin: its quadrilateral, sanitised.
inline void write_whole_cell(const std::array<Point2, 4>& corners, std::size_t i, std::size_t j,
                             std::size_t bin, BlockWriter& out) {
  // Corners apart from their neighbours pass sanitising as they are: the common case needs
  // only the area test.
  if (!nearly_same_point(corners[0], corners[1]) && !nearly_same_point(corners[1], corners[2]) &&
      !nearly_same_point(corners[2], corners[3]) && !nearly_same_point(corners[3], corners[0])) {
    if (!ring_degenerate_any(corners)) {
      out.whole_cell(i, j, bin);
    }
    return;
  }
  FragRing ring;
  for (const Point2& c : corners) {
    ring.push_back(c);
  }
  sanitize_ring(ring);
  if (ring.size() >= 3 && !ring_degenerate_any(ring)) {
    // Sanitising only drops points: four left are the corners as they were.
    if (ring.size() == 4) {
      out.whole_cell(i, j, bin);
    } else {
      out.ring(i, j, bin, ring.begin(), ring.size());
    }
  }
}

}  // namespace

CellSample CellSample::from_corners(const std::array<Point2, 4>& positions,
                                    const std::array<double, 4>& values) {
  double sx = 0.0;
  double sy = 0.0;
  double sv = 0.0;
  for (std::size_t k = 0; k < 4; ++k) {
    sx += positions[k].x;
    sy += positions[k].y;
    sv += values[k];
  }
  // Every member given, so nothing is zeroed first (a split cell makes one of these).
  return CellSample{{SampleVertex{positions[0], values[0]}, SampleVertex{positions[1], values[1]},
                     SampleVertex{positions[2], values[2]}, SampleVertex{positions[3], values[3]}},
                    SampleVertex{Point2{sx * 0.25, sy * 0.25}, sv * 0.25}};
}

bool CellSample::all_values_in_bin(const LevelBin& bin) const {
  if (!bin.contains(center.v)) {
    return false;
  }
  return std::all_of(corners.begin(), corners.end(),
                     [&](const SampleVertex& c) { return bin.contains(c.v); });
}

std::vector<Point2> CellSample::full_cell_polygon() const {
  return {corners[0].p, corners[1].p, corners[2].p, corners[3].p};
}

FillTopology ContourEngine::extract_filled_bands(const ScalarField2D& field, const LevelBins& level_bins) {
  FillTopology topo;
  topo.thresholds = level_bins.thresholds();
  topo.bins = level_bins.bins();
  topo.extend = level_bins.extend();
  const std::vector<LevelBin>& bins = topo.bins;
  const std::size_t nx = field.grid().nx();
  const std::size_t ny = field.grid().ny();
  if (nx < 2 || ny < 2 || bins.empty()) {
    return topo;
  }
  const std::size_t cell_rows = ny - 1;
  // Cells of rows [j0, j1) in traversal order, appended to `out`.
  const Point2* const nodes = field.grid().points().data();
  const double* const values = field.values().data();
  const BinBounds bounds(bins);
  auto in_bin = [&](std::size_t b, double v) { return bounds.contains(b, v); };
  auto rows = [&](std::size_t j0, std::size_t j1, BlockWriter& out) {
    MergeRing scratch;
    std::size_t hint = 0;
    for (std::size_t j = j0; j < j1; ++j) {
      const double* const z = values + j * nx;
      const Point2* const p = nodes + j * nx;
      for (std::size_t i = 0; i + 1 < nx; ++i) {
        const std::array<double, 4> zs{z[i], z[i + 1], z[nx + i + 1], z[nx + i]};
        // The centre value as CellSample sums it; the positions wait until the cell is split. A
        // finite sum means four finite values (and finite extremes); only an infinite or NaN one
        // needs the values looked at one by one.
        double sum = 0.0;
        for (double v : zs) {
          sum += v;
        }
        const bool finite_sum = std::isfinite(sum);
        if (!finite_sum &&
            !(std::isfinite(zs[0]) && std::isfinite(zs[1]) && std::isfinite(zs[2]) && std::isfinite(zs[3]))) {
          continue;
        }
        const double center = sum * 0.25;
        double lo = center;
        double hi = lo;
        for (double v : zs) {
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        }
        const std::array<Point2, 4> corners{p[i], p[i + 1], p[nx + i + 1], p[nx + i]};
        // Most cells lie wholly in the bin the previous cell started in. The bins partition the
        // values, so all five values in one bin means it is the only bin the cell overlaps.
        if (finite_sum && in_bin(hint, lo) && in_bin(hint, hi)) {
          write_whole_cell(corners, i, j, bins[hint].index, out);
          continue;
        }
        // Lower bounds ascend with the bin index and so do upper bounds: the overlapping bins form
        // one run, from the first whose upper bound admits the minimum to the last whose lower bound
        // admits the maximum.
        // Neighbouring cells mostly start in the same bin, so the previous cell's first bin is tried
        // before a binary search; the partition point is unique, so both give the same bin.
        auto first = bins.begin() + static_cast<std::ptrdiff_t>(hint);
        if (!(upper_admits_min(*first, lo) &&
              (first == bins.begin() || !upper_admits_min(*(first - 1), lo)))) {
          first = std::partition_point(bins.begin(), bins.end(),
                                       [&](const LevelBin& b) { return !upper_admits_min(b, lo); });
        }
        if (first != bins.end()) {
          hint = static_cast<std::size_t>(first - bins.begin());
        }
        const auto last = (first != bins.end() && lower_admits_max(*first, hi) &&
                           (first + 1 == bins.end() || !lower_admits_max(*(first + 1), hi)))
                              ? first + 1
                              : std::partition_point(first, bins.end(), [&](const LevelBin& b) {
                                  return lower_admits_max(b, hi);
                                });
        if (first == last) {
          continue;
        }
        // All five values lie in the bin exactly when all are finite and the bounds admit the
        // extremes (the bounds are monotone in the value): the same test as all_values_in_bin.
        if (last - first == 1 && std::isfinite(lo) && std::isfinite(hi) && value_in_bin(*first, lo) &&
            value_in_bin(*first, hi)) {
          write_whole_cell(corners, i, j, first->index, out);
          continue;
        }
        const CellSample cell = CellSample::from_corners(corners, zs);
        const double spread = hi - lo;
        // Most split cells are cut by one threshold between two bins that need no other clip: the
        // table gives both bins' polygons, or else one walk over the triangles both bins' fragments.
        const bool cut_once = last - first == 2 && std::isfinite(spread) &&
                              meet_without_other_clips(*first, *(first + 1), lo, hi);
        if (cut_once && cut_cell(cell, first->upper.value, first->index, (first + 1)->index, i, j, out)) {
          continue;
        }
        if (cut_once) {
          split_cut_cell(cell, *first, *(first + 1), i, j, spread, out, scratch);
          continue;
        }
        for (auto bin = first; bin != last; ++bin) {
          if (!std::isfinite(spread) || !table_bin(cell, *bin, i, j, out)) {
            split_cell_bin(cell, CellTriangles(cell), *bin, nullptr, i, j, spread, out, scratch);
          }
        }
      }
    }
  };
  // Blocks are reserved for about what real fields give (a record and four points per cell); an
  // unused tail is never touched. Blocks of rows fill their own blocks of the list, which then join
  // it as they are, so the list has the same blocks whatever the number of workers.
  const std::size_t blocks = block_count(cell_rows);
  std::vector<std::vector<BandPolygonList::Block>> parts(blocks);
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
    corvane_core::stop_if_interrupted();
    const std::size_t j0 = block * kRowsPerBlock;
    const std::size_t j1 = std::min(cell_rows, j0 + kRowsPerBlock);
    BlockWriter writer(parts[block], j0, (j1 - j0) * (nx - 1), (j1 - j0) * (nx - 1) * 4);
    rows(j0, j1, writer);
  });
  std::vector<BandPolygonList::Block> joined;
  joined.reserve(blocks);
  for (auto& part : parts) {
    for (auto& b : part) {
      joined.push_back(std::move(b));
    }
  }
  topo.polygons = BandPolygonList(field.grid().shared_points(), nx, std::move(joined));
  return topo;
}

}  // namespace corvane_contour
