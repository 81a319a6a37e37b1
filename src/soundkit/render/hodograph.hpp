#pragma once
// The hodograph panel of the sounding chart: the wind trace in knots coloured by height, the Bunkers
// storm motions, the 0-6 km mean wind, the Corfidi vectors, storm-relative layer means, the critical
// angle and a warm- or cold-advection verdict. The data are computed once from the profile; drawing
// only reads them.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "soundkit/profile.hpp"
#include "soundkit/render/canvas.hpp"
#include "soundkit/winds.hpp"

namespace soundkit::render::hodograph {

using Wind = std::pair<double, double>;  // (u, v) in kt

struct HodographPoint {
  double height_agl;  // m
  double u, v;        // kt
};

struct SRWindLayer {
  std::string name;  // "0-2 KM SR", "4-6 KM SR", "8-10 KM SR"
  double u, v;       // layer mean minus the right mover, kt
};

struct HodographData {
  std::vector<HodographPoint> points;  // ascending height, at most 141
  std::string right_mover_label;
  Wind right_mover{0, 0};
  std::string left_mover_label;
  Wind left_mover{0, 0};
  std::string mean_wind_label;
  Wind mean_wind{0, 0};
  std::string upshear_label;
  Wind upshear{0, 0};
  std::string downshear_label;
  Wind downshear{0, 0};
  std::vector<SRWindLayer> sr_layers;
  double critical_angle_deg = 0;
  double directional_turn = 0;  // degrees, positive when veering with height
};

// Fails with the error of the Bunkers motion, the Corfidi vectors or the 0-6 km mean wind.
std::expected<HodographData, winds::ParamError> hodograph_data_from_profile(const profile::Profile& prof);

void draw_hodograph(canvas::Canvas& c, const HodographData& data, std::int32_t x, std::int32_t y, std::int32_t w,
                    std::int32_t h);

// A scale-1 text on a translucent dark box.
void draw_text_with_bg(canvas::Canvas& c, std::string_view text, std::int32_t x, std::int32_t y, std::uint32_t colour);

// "245/35": direction the wind blows from, zero-padded to three digits, and speed.
std::string direction_speed_text(Wind w);

}  // namespace soundkit::render::hodograph
