/*
 * Turns nested point lists into a shapefile on disk, flattening each record's parts into shared
 * coordinate arrays, and supplies a closed rectangle for use as a ring.
 */
#pragma once
// Writes small shapefiles with shapelib for the basemap tests.
#include <shapefil.h>

#include <filesystem>
#include <vector>

#include "render/features.hpp"

namespace render_test {

struct Record {
  int type = SHPT_ARC;
  std::vector<std::vector<corvane_render::XY>> parts;
};

inline void write_shapefile(const std::filesystem::path& path, int type, const std::vector<Record>& records) {
  std::filesystem::create_directories(path.parent_path());
  SHPHandle h = SHPCreate(path.c_str(), type);
  int id = 0;
  for (const auto& r : records) {
    std::vector<int> starts;
    std::vector<double> xs, ys;
    for (const auto& part : r.parts) {
      // Taken before the part's points are added: parts of two and three points start at 0 and 2.
      starts.push_back(static_cast<int>(xs.size()));
      for (const auto& p : part) {
        xs.push_back(p.x);
        ys.push_back(p.y);
      }
    }
    SHPObject* o = SHPCreateObject(r.type, id++, static_cast<int>(starts.size()), starts.data(), nullptr,
                                   static_cast<int>(xs.size()), xs.data(), ys.data(), nullptr, nullptr);
    // An index of -1 appends the shape.
    SHPWriteObject(h, -1, o);
    SHPDestroyObject(o);
  }
  SHPClose(h);
}

inline std::vector<corvane_render::XY> rect(double w, double s, double e, double n) {
  // Clockwise from the south-west corner, which is repeated to close the ring.
  return {{w, s}, {w, n}, {e, n}, {e, s}, {w, s}};
}

}  // namespace render_test
