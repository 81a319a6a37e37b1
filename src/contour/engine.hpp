#pragma once
// The contour engine: isolines by marching squares with a centre-value saddle rule, and filled bands
// cell by cell (the whole cell when it lies inside one bin, otherwise four centre triangles clipped
// to each bin and merged along their shared edges). Geometry stays in the grid's own units; the
// output is not merged across cells. Stateless: every operation is a pure function of its inputs.
//
// merge_fragments matches edges by point key; the band extraction reaches the same polygons, bit for
// bit, by walking the fragments around the cell (their shared edges lie on the four spokes), and
// falls back to the key matching in cells where points come within the point tolerance. The clips
// and the walk depend only on which side of a bin's bounds each of a cell's five values lies, so
// they are worked out once per such case, on point slots, and a split cell computes just the
// crossings its case uses.
//
// Both extractions fan blocks of rows out over the shared oneTBB pool and join the results in cell
// order, so the output does not depend on the number of workers. Each block first asks for Ctrl-C
// (corvane_core::stop_if_interrupted): told to stop, an extraction throws corvane_core::Interrupted
// to its caller and returns nothing. Band polygons join their list in
// the blocks they were written in (see BandPolygonList), without being copied.

#include <array>
#include <cstddef>
#include <vector>

#include "contour/field.hpp"
#include "contour/levels.hpp"
#include "contour/topology.hpp"

namespace corvane_contour {

struct SampleVertex {
  Point2 p;
  double v = 0.0;
};

// One cell's four corners (corner order c0..c3) and its centre (mean position, mean value).
struct CellSample {
  std::array<SampleVertex, 4> corners;
  SampleVertex center;

  static CellSample from_corners(const std::array<Point2, 4>& positions, const std::array<double, 4>& values);
  bool all_values_in_bin(const LevelBin& bin) const;
  std::vector<Point2> full_cell_polygon() const;
};

enum class ClipSide { AtLeast, Below, AtMost };

// Sutherland-Hodgman clip of a polygon with per-vertex values against value threshold `t`; a vertex
// made on a crossing carries the value t. `out` is overwritten.
void clip_polygon(const std::vector<SampleVertex>& in, ClipSide side, double t,
                  std::vector<SampleVertex>& out);

// Clip fragments of one bin in one cell: at most four triangles around the centre.
std::vector<std::vector<Point2>> band_fragments_for_cell(const CellSample& cell, const LevelBin& bin);

// Joins one cell's fragments of one bin: edges shared by two fragments vanish, the rest is traced
// into rings. No holes are detected and orientation is not normalised.
std::vector<Polygon> merge_fragments(const std::vector<std::vector<Point2>>& fragments);

// Up to two segments of one cell for one level.
struct CellSegments {
  std::array<std::array<Point2, 2>, 2> segments;
  std::size_t count = 0;
};
CellSegments contour_segments_for_cell(const CellSample& cell, double level);

class ContourEngine {
 public:
  static std::vector<ContourLayer> extract_isolines(const ScalarField2D& field, const ContourLevels& levels);
  static FillTopology extract_filled_bands(const ScalarField2D& field, const LevelBins& bins);
};

}  // namespace corvane_contour
