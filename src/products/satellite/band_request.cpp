/*
 * Turns one satellite channel file into a map render request: the channel's values on their mesh,
 * a colour scale for the band, and a projection framed to the requested bounds. Each band has a
 * short table of anchor colours, which smooth_scale expands into many narrow steps by blending
 * neighbouring anchors. The builder picks the scale, reads the field, checks the mesh shape,
 * builds the grid and then the projection, and returns at the first step that fails with that
 * step's message. Nothing is kept between calls.
 */
#include "products/satellite/band_request.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "products/goes/netcdf.hpp"
#include "products/satellite/composite.hpp"
#include "render/layout.hpp"
#include "render/projected_map.hpp"
#include "render/settings.hpp"

namespace corvane_products::satellite::render {

namespace {

using corvane_render::Rgba;

constexpr Rgba rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {r, g, b, 255}; }

// The stops must ascend, because stop_color takes the first stop that is not below the sample. In
// each table below the first and last stops sit exactly on minimum and maximum, so the whole range
// is blended and no part of it is a flat end colour.
struct BandScale {
  double minimum, maximum, step;
  std::vector<ColorStop> stops;
};

// Bands 1 to 6 hold reflectance and share one dark-to-light ramp over 0 to 1; the higher bands
// hold brightness temperature in kelvin and have a table each. Any number is accepted here, so the
// caller has to check the range first.
BandScale band_scale(std::uint8_t band) {
  if (band <= 6)
    return {0.0, 1.0, 0.0125,
            {{0.0, rgb(3, 5, 8)}, {0.18, rgb(24, 29, 35)}, {0.36, rgb(61, 69, 78)}, {0.56, rgb(118, 128, 138)},
             {0.76, rgb(190, 197, 204)}, {1.0, rgb(252, 253, 254)}}};
  switch (band) {
    // This table runs the other way from the infrared tables after it: cold is dark, and warm
    // values climb through orange and red to white at 430. The others start near white at the cold
    // end and finish dark.
    case 7:
      return {240, 430, 2.0,
              {{240, rgb(5, 9, 18)}, {270, rgb(28, 44, 78)}, {295, rgb(58, 85, 103)}, {315, rgb(98, 104, 88)},
               {335, rgb(156, 130, 58)}, {355, rgb(219, 135, 34)}, {375, rgb(224, 61, 31)},
               {395, rgb(196, 28, 72)}, {415, rgb(255, 236, 180)}, {430, rgb(255, 255, 255)}}};
    case 8:
      return {184, 268, 1.0,
              {{184, rgb(252, 253, 255)}, {196, rgb(200, 229, 242)}, {210, rgb(66, 129, 195)},
               {226, rgb(68, 80, 151)}, {240, rgb(112, 78, 128)}, {254, rgb(151, 113, 82)},
               {260, rgb(90, 80, 65)}, {268, rgb(38, 38, 36)}}};
    case 9:
      return {188, 276, 1.0,
              {{188, rgb(252, 253, 255)}, {200, rgb(200, 229, 242)}, {214, rgb(78, 145, 198)},
               {230, rgb(68, 80, 151)}, {244, rgb(112, 78, 128)}, {258, rgb(151, 113, 82)},
               {268, rgb(90, 80, 65)}, {276, rgb(38, 38, 36)}}};
    case 10:
      return {196, 286, 1.0,
              {{196, rgb(252, 252, 255)}, {208, rgb(194, 224, 239)}, {222, rgb(97, 158, 205)},
               {236, rgb(70, 91, 160)}, {250, rgb(116, 79, 135)}, {264, rgb(159, 117, 84)},
               {276, rgb(98, 85, 68)}, {286, rgb(43, 42, 39)}}};
    case 11:
      return {188, 325, 1.5,
              {{188, rgb(255, 255, 255)}, {202, rgb(207, 234, 252)}, {216, rgb(122, 191, 231)},
               {230, rgb(76, 124, 190)}, {244, rgb(84, 78, 139)}, {258, rgb(103, 93, 111)},
               {274, rgb(95, 95, 95)}, {292, rgb(61, 61, 61)}, {310, rgb(31, 31, 31)}, {325, rgb(8, 8, 8)}}};
    case 12:
      return {190, 320, 1.5,
              {{190, rgb(252, 251, 255)}, {205, rgb(201, 223, 245)}, {220, rgb(129, 169, 218)},
               {235, rgb(94, 104, 174)}, {250, rgb(119, 82, 139)}, {265, rgb(153, 112, 91)},
               {282, rgb(107, 100, 91)}, {300, rgb(59, 59, 59)}, {320, rgb(12, 12, 12)}}};
    case 13:
      return {188, 328, 1.5,
              {{188, rgb(255, 255, 255)}, {202, rgb(218, 239, 254)}, {216, rgb(143, 204, 235)},
               {230, rgb(83, 146, 202)}, {244, rgb(67, 91, 154)}, {258, rgb(87, 76, 122)},
               {272, rgb(99, 95, 102)}, {288, rgb(72, 72, 72)}, {306, rgb(36, 36, 36)}, {328, rgb(4, 4, 4)}}};
    case 14:
      return {188, 330, 1.5,
              {{188, rgb(255, 255, 255)}, {204, rgb(225, 238, 250)}, {220, rgb(157, 196, 222)},
               {236, rgb(91, 137, 185)}, {252, rgb(86, 85, 132)}, {268, rgb(102, 96, 101)},
               {286, rgb(76, 76, 76)}, {306, rgb(37, 37, 37)}, {330, rgb(5, 5, 5)}}};
    case 15:
      return {188, 330, 1.5,
              {{188, rgb(255, 255, 255)}, {204, rgb(224, 237, 248)}, {220, rgb(158, 193, 216)},
               {236, rgb(104, 137, 178)}, {252, rgb(96, 86, 132)}, {268, rgb(117, 97, 94)},
               {286, rgb(83, 78, 72)}, {306, rgb(39, 39, 37)}, {330, rgb(5, 5, 5)}}};
    // With band_color_scale admitting nothing above 16, this is the table of band 16.
    default:
      return {188, 315, 1.5,
              {{188, rgb(255, 255, 255)}, {202, rgb(218, 232, 253)}, {216, rgb(148, 188, 231)},
               {230, rgb(91, 120, 194)}, {244, rgb(95, 80, 151)}, {258, rgb(125, 89, 124)},
               {274, rgb(96, 91, 88)}, {294, rgb(48, 48, 48)}, {315, rgb(7, 7, 7)}}};
  }
}

std::uint8_t mix_channel(std::uint8_t a, std::uint8_t b, double t) {
  const double v = std::round(static_cast<double>(a) + (static_cast<double>(b) - static_cast<double>(a)) * t);
  return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
}

// Samples below the first stop or above the last take that end's colour, and an empty list gives
// full transparency. In band 13, m = 195 lies halfway between the stops at 188 and 202, so (255,
// 255, 255) and (218, 239, 254) blend to (237, 247, 255).
Rgba stop_color(std::span<const ColorStop> stops, double m) {
  if (stops.empty()) return Rgba{0, 0, 0, 0};
  if (m <= stops.front().value) return stops.front().color;
  for (std::size_t k = 1; k < stops.size(); ++k) {
    if (m <= stops[k].value) {
      const double span = stops[k].value - stops[k - 1].value;
      // Reaching this point means m is above stop k-1 and not above stop k, so the span is
      // positive for ordinary numbers. The 0.0 branch covers a previous stop whose value is NaN.
      const double t = span > 0.0 ? std::clamp((m - stops[k - 1].value) / span, 0.0, 1.0) : 0.0;
      const Rgba& a = stops[k - 1].color;
      const Rgba& b = stops[k].color;
      return Rgba{mix_channel(a.r, b.r, t), mix_channel(a.g, b.g, t), mix_channel(a.b, b.b, t),
                  mix_channel(a.a, b.a, t)};
    }
  }
  return stops.back().color;
}

}  // namespace

// There is one colour fewer than there are levels. Band 13 steps from 188 by 1.5 up to 327.5 and
// then adds 328, which makes 95 levels and 94 colours; its last interval is 0.5 wide and its first
// colour is sampled at 188.75.
corvane_render::ColorScale smooth_scale(double minimum, double maximum, double step,
                                        std::span<const ColorStop> stops) {
  corvane_render::DiscreteColorScale scale;
  if (maximum > minimum) {
    double v = minimum;
    // A step that does not advance would never reach the maximum; such a scale is its two ends.
    for (std::size_t guard = 0; guard < 1'000'000; ++guard) {
      // Rounding touches the stored level and not v, so it does not build up over the steps: after
      // 0.0 the reflectance ramp stores 0.013 while v carries on from 0.0125.
      scale.levels.push_back(std::round(v * 1000.0) / 1000.0);
      const double next = v + step;
      // A next value equal to the maximum also ends the loop, so the maximum is not stored twice:
      // band 8 stops at 267 and 268 is added below. Both tests are negated so that a NaN step ends
      // the loop too.
      if (!(maximum > next) || !(next > v)) break;
      v = next;
    }
  }
  scale.levels.push_back(maximum);
  for (std::size_t j = 0; j + 1 < scale.levels.size(); ++j)
    scale.colors.push_back(stop_color(stops, (scale.levels[j] + scale.levels[j + 1]) * 0.5));
  scale.extend = corvane_render::ExtendMode::Both;
  return corvane_render::ColorScale{scale};
}

std::optional<corvane_render::ColorScale> band_color_scale(std::uint8_t band) {
  if (band < 1 || band > 16) return std::nullopt;
  const BandScale s = band_scale(band);
  return smooth_scale(s.minimum, s.maximum, s.step, s.stops);
}

std::expected<corvane_render::MapRenderRequest, BoxedError> build_goes_abi_band_render_request(
    const GoesAbiBandMapRequest& request) {
  auto scale = band_color_scale(request.band);
  if (!scale) return std::unexpected(batch::boxed_error(fmt::format("GOES ABI channel out of range: {}", request.band)));
  auto field = abi::read_goes_abi_field(request.path.string(), request.variable);
  if (!field) return std::unexpected(batch::boxed_error(field.error().message()));
  const abi::GoesAbiScene& scene = field->scene;
  abi::LatLonMesh mesh = scene.lat_lon_mesh();
  const std::size_t nx = scene.width, ny = scene.height;
  // Dividing the point count by nx avoids forming nx * ny, which could overflow. Six points with
  // nx = 3 and ny = 2 pass, as 6 / 3 is 2 with no remainder. The zero tests must come first to
  // keep the division valid.
  if (nx == 0 || ny == 0 || mesh.lat.size() / nx != ny || mesh.lat.size() % nx != 0 ||
      mesh.lon.size() != mesh.lat.size())
    return std::unexpected(batch::boxed_error(fmt::format("invalid grid shape: nx={}, ny={}", nx, ny)));
  // The mesh is passed without a move because the projection below reads the same coordinates
  // again.
  auto grid = corvane_render::LatLonGrid::make(nx, ny, mesh.lat, mesh.lon);
  if (!grid) return std::unexpected(batch::boxed_error(grid.error().message()));
  auto data = corvane_render::Field2D::make(fmt::format("goes_abi_band_{:02}", request.band),
                                            field->units.value_or(""), std::move(*grid), std::move(field->values));
  if (!data) return std::unexpected(batch::boxed_error(data.error().message()));

  // The visual mode, width and height given here are the ones set on the request further down;
  // change them together, or the projection is framed for a different picture shape.
  const double aspect = corvane_render::map_frame_aspect_ratio_for_mode_with_domain_frame_and_chrome_scale(
      corvane_render::ProductVisualMode::OverlayAnalysis, request.width, request.height, true, true,
      corvane_render::ChromeScale{}, true, request.render_settings.plot_style);
  const double west = request.bounds.west, east = request.bounds.east;
  double south = request.bounds.south, north = request.bounds.north;
  if (std::isnan(south)) south = north;
  if (std::isnan(north)) north = south;
  const double lat0 = (request.bounds.south + request.bounds.north) * 0.5;
  // The centre longitude is the midpoint going east from west to east. Both edges are brought into
  // 0..360, and a full turn is added when east falls behind west. West -10 and east 20 become 350
  // and 20, the sum 370 becomes 730, and the centre comes out as 5; a plain mean of 350 and 20
  // would give 185.
  double a = std::fmod(west, 360.0);
  if (a < 0) a += 360.0;
  double b = std::fmod(east, 360.0);
  if (b < 0) b += 360.0;
  double s = a + b;
  if (b < a) s += 360.0;
  double lon0 = std::fmod(s * 0.5 + 180.0, 360.0);
  if (lon0 < 0) lon0 += 360.0;
  lon0 -= 180.0;
  // Leaves lon0 above -180 and at most 180, so the 180th meridian has a single spelling: west 170
  // and east -170 give 180.
  if (lon0 == -180.0) lon0 = 180.0;

  const auto options = rgb::scene_map_options(
      lat0, lon0, corvane_render::GeographicBounds{west, east, std::min(south, north), std::max(south, north)},
      aspect, request.render_settings);
  auto map = corvane_render::build_projected_map_with_options(mesh.lat, mesh.lon, options);
  if (!map) return std::unexpected(batch::boxed_error(std::string(map.error())));

  auto out = corvane_render::MapRenderRequest::base(std::move(*data), std::move(*scale));
  out.title = fmt::format("Band {}", request.band);
  const auto start = std::chrono::floor<std::chrono::seconds>(scene.start);
  out.subtitle_left = fmt::format("{} | {:%Y-%m-%d %H:%M}Z", request.domain_label, start);
  out.subtitle_right = fmt::format("{} {}", scene.satellite.as_str(), scene.product);
  out.width = request.width;
  out.height = request.height;
  out.visual_mode = corvane_render::ProductVisualMode::OverlayAnalysis;
  out.supersample_factor = 2;
  out.supersample_sharpen = true;
  out.chrome_scale.value = corvane_render::ChromeScale::Auto{1500, 1300, 1.0f, 2.3f};
  out.level_density = 4;
  out.level_density_min_levels = 6;
  out.palette_density = 16;
  out.colorbar_level_density = 1;
  out.colorbar_density_min_levels = corvane_render::kUnlimited;
  out.smooth_colorbar = true;
  out.domain_frame = corvane_render::DomainFrame{5, Rgba{0, 0, 0, 255}, 3, true, true, true};
  corvane_render::apply_projected_map(out, *map);
  return out;
}

}  // namespace corvane_products::satellite::render
