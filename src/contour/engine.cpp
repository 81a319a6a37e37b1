#include "contour/engine.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace corvane_contour {

namespace {

// Rows per task: enough work per task to amortise scheduling, small enough to balance.
constexpr std::size_t kRowsPerBlock = 8;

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

bool inside(ClipSide side, double v, double t) {
  switch (side) {
    case ClipSide::AtLeast:
      return v >= t;
    case ClipSide::Below:
      return v < t;
    case ClipSide::AtMost:
      return v <= t;
  }
  return false;
}

// Cell (i, j) as a sample when all four corners are finite.
bool sample_cell(const ScalarField2D& field, std::size_t i, std::size_t j, CellSample& out) {
  const ProjectedGrid& grid = field.grid();
  const std::size_t nx = grid.nx();
  const auto& pts = grid.points();
  const auto& vals = field.values();
  const std::size_t k0 = j * nx + i;
  const std::size_t k3 = k0 + nx;
  const double z0 = vals[k0];
  const double z1 = vals[k0 + 1];
  const double z2 = vals[k3 + 1];
  const double z3 = vals[k3];
  if (!std::isfinite(z0) || !std::isfinite(z1) || !std::isfinite(z2) || !std::isfinite(z3)) {
    return false;
  }
  out = CellSample::from_corners({pts[k0], pts[k0 + 1], pts[k3 + 1], pts[k3]}, {z0, z1, z2, z3});
  return true;
}

std::size_t block_count(std::size_t rows) {
  return (rows + kRowsPerBlock - 1) / kRowsPerBlock;
}

}  // namespace

CellSample CellSample::from_corners(const std::array<Point2, 4>& positions,
                                    const std::array<double, 4>& values) {
  CellSample s;
  double sx = 0.0;
  double sy = 0.0;
  double sv = 0.0;
  for (std::size_t k = 0; k < 4; ++k) {
    s.corners[k] = SampleVertex{positions[k], values[k]};
    sx += positions[k].x;
    sy += positions[k].y;
    sv += values[k];
  }
  s.center = SampleVertex{Point2{sx * 0.25, sy * 0.25}, sv * 0.25};
  return s;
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

void clip_polygon(const std::vector<SampleVertex>& in, ClipSide side, double t,
                  std::vector<SampleVertex>& out) {
  out.clear();
  if (in.empty()) {
    return;
  }
  SampleVertex prev = in.back();
  bool prev_in = inside(side, prev.v, t);
  for (const SampleVertex& cur : in) {
    const bool cur_in = inside(side, cur.v, t);
    if (cur_in != prev_in) {
      SampleVertex cross{prev.p, t};
      const double dv = cur.v - prev.v;
      if (std::abs(dv) > 1e-9) {
        const double s = std::clamp((t - prev.v) / dv, 0.0, 1.0);
        cross.p = Point2{prev.p.x + s * (cur.p.x - prev.p.x), prev.p.y + s * (cur.p.y - prev.p.y)};
      }
      out.push_back(cross);
    }
    if (cur_in) {
      out.push_back(cur);
    }
    prev = cur;
    prev_in = cur_in;
  }
}

std::vector<std::vector<Point2>> band_fragments_for_cell(const CellSample& cell, const LevelBin& bin) {
  std::vector<std::vector<Point2>> fragments;
  std::vector<SampleVertex> tri(3);
  std::vector<SampleVertex> a;
  std::vector<SampleVertex> b;
  a.reserve(8);
  b.reserve(8);
  for (std::size_t k = 0; k < 4; ++k) {
    tri[0] = cell.corners[k];
    tri[1] = cell.corners[(k + 1) % 4];
    tri[2] = cell.center;
    const std::vector<SampleVertex>* cur = &tri;
    if (bin.lower.is_finite()) {
      clip_polygon(*cur, ClipSide::AtLeast, bin.lower.value, a);
      if (a.size() < 3) {
        continue;
      }
      cur = &a;
    }
    if (bin.upper.is_finite()) {
      clip_polygon(*cur, bin.include_upper ? ClipSide::AtMost : ClipSide::Below, bin.upper.value, b);
      if (b.size() < 3) {
        continue;
      }
      cur = &b;
    }
    std::vector<Point2> ring;
    ring.reserve(cur->size());
    for (const SampleVertex& v : *cur) {
      ring.push_back(v.p);
    }
    sanitize_ring(ring);
    if (ring.size() >= 3 && !ring_is_degenerate(ring)) {
      fragments.push_back(std::move(ring));
    }
  }
  return fragments;
}

std::vector<Polygon> merge_fragments(const std::vector<std::vector<Point2>>& fragments) {
  struct Edge {
    Point2 a;
    Point2 b;
    PointKey ka;
    PointKey kb;
    PointKey lo;  // undirected key, lexicographically ordered
    PointKey hi;
  };
  std::vector<Edge> edges;
  std::vector<Point2> ring;
  for (const auto& fragment : fragments) {
    ring = fragment;
    sanitize_ring(ring);
    if (ring.size() < 3) {
      continue;
    }
    for (std::size_t k = 0; k < ring.size(); ++k) {
      const Point2 a = ring[k];
      const Point2 b = ring[(k + 1) % ring.size()];
      if (nearly_same_point(a, b)) {
        continue;
      }
      const PointKey ka = point_key(a);
      const PointKey kb = point_key(b);
      edges.push_back(Edge{a, b, ka, kb, std::min(ka, kb), std::max(ka, kb)});
    }
  }
  // Edges counted once lie on the boundary of the union; shared edges are interior.
  std::vector<Edge> boundary;
  for (const Edge& e : edges) {
    std::size_t count = 0;
    for (const Edge& f : edges) {
      count += (f.lo == e.lo && f.hi == e.hi) ? 1 : 0;
    }
    if (count == 1) {
      boundary.push_back(e);
    }
  }
  std::vector<char> walked(boundary.size(), 0);
  std::vector<Polygon> polygons;
  for (std::size_t first = 0; first < boundary.size(); ++first) {
    if (walked[first]) {
      continue;
    }
    walked[first] = 1;
    const Edge& e0 = boundary[first];
    std::vector<Point2> pts{e0.a, e0.b};
    const PointKey start_key = e0.ka;
    PointKey current = e0.kb;
    Point2 last = e0.b;
    bool complete = current == start_key;
    // Every step walks one more edge, so the loop ends after at most boundary.size() steps.
    while (!complete) {
      std::size_t next = boundary.size();
      for (std::size_t k = 0; k < boundary.size(); ++k) {
        if (!walked[k] && (boundary[k].ka == current || boundary[k].kb == current)) {
          next = k;
          break;
        }
      }
      if (next == boundary.size()) {
        break;  // open chain: the ring is discarded
      }
      walked[next] = 1;
      const Edge& e = boundary[next];
      Point2 point;
      if (e.ka == current) {
        current = e.kb;
        point = e.b;
      } else {
        current = e.ka;
        point = e.a;
      }
      if (!nearly_same_point(point, last)) {
        pts.push_back(point);
      }
      last = point;
      complete = current == start_key;
    }
    if (!complete) {
      continue;
    }
    sanitize_ring(pts);
    if (pts.size() >= 3 && !ring_is_degenerate(pts)) {
      polygons.push_back(Polygon{std::move(pts), {}});
    }
  }
  return polygons;
}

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
  // Segments per block and level, joined in block order afterwards.
  std::vector<std::vector<std::vector<ContourSegment>>> parts(blocks);
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
    auto& mine = parts[block];
    mine.resize(lv.size());
    const std::size_t j_end = std::min(cell_rows, (block + 1) * kRowsPerBlock);
    CellSample cell;
    for (std::size_t j = block * kRowsPerBlock; j < j_end; ++j) {
      for (std::size_t i = 0; i + 1 < nx; ++i) {
        if (!sample_cell(field, i, j, cell)) {
          continue;
        }
        double lo = cell.corners[0].v;
        double hi = lo;
        for (std::size_t k = 1; k < 4; ++k) {
          lo = std::min(lo, cell.corners[k].v);
          hi = std::max(hi, cell.corners[k].v);
        }
        // Only levels in (lo, hi] cut the cell: the others leave all corners on one side.
        for (auto it = std::upper_bound(lv.begin(), lv.end(), lo); it != lv.end() && *it <= hi; ++it) {
          const CellSegments segs = contour_segments_for_cell(cell, *it);
          auto& out = mine[static_cast<std::size_t>(it - lv.begin())];
          for (std::size_t s = 0; s < segs.count; ++s) {
            out.push_back(ContourSegment{segs.segments[s][0], segs.segments[s][1], i, j});
          }
        }
      }
    }
  });
  for (std::size_t l = 0; l < lv.size(); ++l) {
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
  }
  return layers;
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
  const std::size_t blocks = block_count(cell_rows);
  std::vector<std::vector<BandPolygon>> parts(blocks);
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
    auto& out = parts[block];
    const std::size_t j_end = std::min(cell_rows, (block + 1) * kRowsPerBlock);
    CellSample cell;
    for (std::size_t j = block * kRowsPerBlock; j < j_end; ++j) {
      for (std::size_t i = 0; i + 1 < nx; ++i) {
        if (!sample_cell(field, i, j, cell)) {
          continue;
        }
        double lo = cell.center.v;
        double hi = lo;
        for (const SampleVertex& c : cell.corners) {
          lo = std::min(lo, c.v);
          hi = std::max(hi, c.v);
        }
        // Lower bounds ascend with the bin index and so do upper bounds: the overlapping bins form
        // one run, from the first whose upper bound admits the minimum to the last whose lower bound
        // admits the maximum.
        const auto first = std::partition_point(bins.begin(), bins.end(),
                                                [&](const LevelBin& b) { return !upper_admits_min(b, lo); });
        const auto last = std::partition_point(first, bins.end(),
                                               [&](const LevelBin& b) { return lower_admits_max(b, hi); });
        if (first == last) {
          continue;
        }
        if (last - first == 1 && cell.all_values_in_bin(*first)) {
          std::vector<Point2> ring = cell.full_cell_polygon();
          sanitize_ring(ring);
          if (ring.size() >= 3 && !ring_is_degenerate(ring)) {
            out.push_back(BandPolygon{Polygon{std::move(ring), {}}, first->index, i, j});
          }
          continue;
        }
        for (auto bin = first; bin != last; ++bin) {
          for (Polygon& polygon : merge_fragments(band_fragments_for_cell(cell, *bin))) {
            out.push_back(BandPolygon{std::move(polygon), bin->index, i, j});
          }
        }
      }
    }
  });
  std::size_t total = 0;
  for (const auto& p : parts) {
    total += p.size();
  }
  topo.polygons.reserve(total);
  for (auto& p : parts) {
    std::move(p.begin(), p.end(), std::back_inserter(topo.polygons));
    std::vector<BandPolygon>().swap(p);
  }
  return topo;
}

}  // namespace corvane_contour
