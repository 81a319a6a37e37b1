#pragma once
// What the engine returns: isoline segments per level and band polygons per bin, in production order.

#include <cstddef>
#include <vector>

#include "contour/geometry.hpp"
#include "contour/levels.hpp"

namespace corvane_contour::topology {

struct ContourSegment {
  Point2 start;
  Point2 end;
  std::size_t i = 0;  // cell column
  std::size_t j = 0;  // cell row
};

// One level and its segments; segments are not chained into longer lines.
struct ContourLayer {
  double level = 0.0;
  std::vector<ContourSegment> segments;
};

struct BandPolygon {
  Polygon polygon;
  std::size_t bin_index = 0;
  std::size_t i = 0;
  std::size_t j = 0;
};

struct FillTopology {
  std::vector<double> thresholds;
  std::vector<LevelBin> bins;
  ExtendMode extend = ExtendMode::Neither;
  std::vector<BandPolygon> polygons;
};

}  // namespace corvane_contour::topology

namespace corvane_contour {
using topology::BandPolygon;
using topology::ContourLayer;
using topology::ContourSegment;
using topology::FillTopology;
}  // namespace corvane_contour
