#pragma once
// The storm slinky panel: storm-relative wind vectors by height, one dot per level joined in order,
// on axes scaled to the largest vector.

#include <cstdint>
#include <optional>
#include <span>

#include "soundkit/render/canvas.hpp"

namespace soundkit::render::panels {

struct SlinkyPoint {
  double height_agl;  // m above the surface
  double u, v;        // storm-relative, kt
};

void draw_storm_slinky(canvas::Canvas& c, std::span<const SlinkyPoint> points, std::optional<double> tilt_deg,
                       std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);

}  // namespace soundkit::render::panels
