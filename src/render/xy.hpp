#pragma once

namespace corvane_render {

// A point in projected (or longitude/latitude) coordinates. The basemap's projected lines and the
// overlay passes read the same form, so a map's linework is drawn from where it is kept.
struct XY {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const XY&, const XY&) = default;
};

}  // namespace corvane_render
