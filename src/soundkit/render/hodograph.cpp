/*
 * Samples a profile into hodograph data and paints that data as a panel. The sampling step gathers
 * the wind trace, storm motions, turning, storm-relative layers and finished label texts, so the
 * drawing step needs no profile. Winds are (u, v) pairs in knots, scaled so that 80 kt falls on
 * the outer ring, with north up. One text placer is shared by the whole panel: texts with fixed
 * places are reserved first, because a label can only keep clear of what the placer already knows.
 * Drawing order also decides what lies on top, from the background through rings and trace to
 * markers and bottom texts.
 */
#include "soundkit/render/hodograph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

namespace soundkit::render::hodograph {

namespace {

using canvas::Canvas;
using canvas::rgba;
using canvas::to_px;

constexpr double kDeg = 180.0 / std::numbers::pi;

// Pixel positions are computed in 64 bits and saturate here, so a point far outside the panel does
// not wrap to the opposite side.
std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Adding 180 turns the direction the wind blows towards into the one it comes from: u = 10, v = 0
// gives 90 and then 270, a west wind. Below 0.01 the angle has no meaning and both values are 0.
// NaN fails the comparisons and comes out as NaN.
std::pair<double, double> direction_speed(Wind w) {
  const double speed = std::sqrt(w.first * w.first + w.second * w.second);
  if (speed < 0.01) return {0.0, 0.0};
  double d = std::atan2(w.first, w.second) * kDeg + 180.0;
  // A north wind can come out as exactly 360 and is folded to 0, which keeps the result below 360.
  if (d >= 360.0) d -= 360.0;
  if (d < 0.0) d += 360.0;
  return {d, speed};
}

struct Band {
  std::uint32_t colour;
  const char* name;
};
// Ordered from the ground up. band_colour picks by index and the legend walks the same array, so
// the names here must agree with the limits there.
constexpr std::array<Band, 6> kBands{{
    {rgba(255, 30, 30, 255), "0-1 KM"},
    {rgba(255, 165, 0, 255), "1-3 KM"},
    {rgba(255, 255, 0, 255), "3-6 KM"},
    {rgba(0, 230, 0, 255), "6-9 KM"},
    {rgba(50, 130, 255, 255), "9-12 KM"},
    {rgba(200, 80, 255, 255), "12+ KM"},
}};

// A NaN height fails every test and takes the last band.
std::uint32_t band_colour(double h) {
  // The upper limits are exclusive: a height of exactly 1000 m already belongs to the second band.
  if (h < 1000.0) return kBands[0].colour;
  if (h < 3000.0) return kBands[1].colour;
  if (h < 6000.0) return kBands[2].colour;
  if (h < 9000.0) return kBands[3].colour;
  if (h < 12000.0) return kBands[4].colour;
  return kBands[5].colour;
}

// Makes a line three pixels wide from three parallel ones, shifted along the normal by -1, 0 and
// 1. The floor of 1 on the length avoids a division by zero when both ends coincide; the normal is
// then zero and the three lines fall together.
void offset_lines(Canvas& c, double x0, double y0, double x1, double y1, std::uint32_t colour) {
  const double l = std::max(std::hypot(x1 - x0, y1 - y0), 1.0);
  const double nx = -(y1 - y0) / l, ny = (x1 - x0) / l;
  for (int k = -1; k <= 1; ++k) c.draw_line_aa(x0 + k * nx, y0 + k * ny, x1 + k * nx, y1 + k * ny, colour);
}

}  // namespace

// The direction is padded to three digits, so (10, 0) reads 270/10 and calm reads 000/0. Rounding
// happens in the formatting, so 359.6 degrees prints as 360. NaN is spelled out here and does not
// depend on the formatter.
std::string direction_speed_text(Wind w) {
  const auto [d, s] = direction_speed(w);
  const std::string dir = std::isnan(d) ? std::string("NaN") : fmt::format("{:03.0f}", d);
  const std::string speed = std::isnan(s) ? std::string("NaN") : fmt::format("{:.0f}", s);
  return dir + "/" + speed;
}

// An error from the Bunkers motion, the Corfidi motion or the 0-6 km mean wind ends the call.
// Other gaps are tolerated: the critical angle falls back to 0, and a layer that cannot be
// averaged is left out.
std::expected<HodographData, winds::ParamError> hodograph_data_from_profile(const profile::Profile& prof) {
  HodographData data;
  const std::size_t s = prof.sfc_index;
  const double h0 = prof.hght[s];
  // Samples every 100 m from the surface to 14 km, at most 141 points. Levels without a finite
  // pressure or wind are skipped, so the heights rise but the steps may be uneven.
  for (int k = 0; k <= 140; ++k) {
    const double d = 100.0 * k;
    const double p = prof.pres_at_height(h0 + d);
    if (!std::isfinite(p)) continue;
    const double u = prof.interp_by_pressure(prof.u, p), v = prof.interp_by_pressure(prof.v, p);
    if (!std::isfinite(u) || !std::isfinite(v)) continue;
    data.points.push_back({d, u, v});
  }
  auto bunkers = winds::non_parcel_bunkers_motion(prof);
  if (!bunkers) return std::unexpected(bunkers.error());
  data.right_mover = {bunkers->right.u, bunkers->right.v};
  data.left_mover = {bunkers->left.u, bunkers->left.v};
  auto corfidi = winds::corfidi_mcs_motion(prof);
  if (!corfidi) return std::unexpected(corfidi.error());
  data.upshear = {corfidi->upshear.u, corfidi->upshear.v};
  data.downshear = {corfidi->downshear.u, corfidi->downshear.v};
  const double p6 = prof.pres_at_height(h0 + 6000.0);
  // When this pressure is not finite, mean_wind keeps its initial value and the call goes on.
  if (std::isfinite(p6)) {
    auto mean = winds::mean_wind_npw(prof, prof.pres[s], p6, -1.0, 0.0, 0.0);
    if (!mean) return std::unexpected(mean.error());
    data.mean_wind = {mean->u, mean->v};
  }
  auto angle = winds::critical_angle(prof, data.right_mover.first, data.right_mover.second);
  data.critical_angle_deg = angle ? *angle : 0.0;

  const HodographPoint* a = nullptr;
  const HodographPoint* b = nullptr;
  // On the 100 m grid only the surface sample lies under 100 m, so a stays null if that one was
  // skipped. b is overwritten by each match and ends as the highest point within 200 m of 3 km,
  // which is 3100 m when that sample exists.
  for (const auto& pt : data.points) {
    if (a == nullptr && pt.height_agl < 100.0) a = &pt;
    if (std::fabs(pt.height_agl - 3000.0) < 200.0) b = &pt;
  }
  if (a != nullptr && b != nullptr) {
    double turn = direction_speed({b->u, b->v}).first - direction_speed({a->u, a->v}).first;
    // Folds the difference to the shorter way round: from 350 to 10 degrees gives -340 and then
    // 20, a clockwise turn.
    if (turn > 180.0) turn -= 360.0;
    if (turn < -180.0) turn += 360.0;
    data.directional_turn = turn;
  }

  const std::array<std::tuple<const char*, double, double>, 3> layers{{
      {"0-2 KM SR", 0.0, 2000.0},
      {"4-6 KM SR", 4000.0, 6000.0},
      {"8-10 KM SR", 8000.0, 10000.0},
  }};
  for (const auto& [name, bottom, top] : layers) {
    const double pb = prof.pres_at_height(h0 + bottom), pt = prof.pres_at_height(h0 + top);
    if (!std::isfinite(pb) || !std::isfinite(pt)) continue;
    // The right mover is passed where the mean wind above passes zeros, which makes these averages
    // storm-relative. The arrows are therefore drawn from the right mover's marker.
    auto mean = winds::mean_wind_npw(prof, pb, pt, -1.0, data.right_mover.first, data.right_mover.second);
    if (mean) data.sr_layers.push_back({name, mean->u, mean->v});
  }

  // The labels are built last because they need the finished motions.
  data.right_mover_label = direction_speed_text(data.right_mover) + " RM";
  data.left_mover_label = direction_speed_text(data.left_mover) + " LM";
  data.mean_wind_label = "MW=" + direction_speed_text(data.mean_wind);
  data.upshear_label = "UP=" + direction_speed_text(data.upshear);
  data.downshear_label = "DN=" + direction_speed_text(data.downshear);
  return data;
}

namespace {

// A height mark on the trace: its kilometre, the height (m) and its pixel.
struct KmMark {
  std::int64_t km;
  double height;
  std::int64_t x, y;
  bool major;
};

// The whole kilometres the trace reaches, each at the wind interpolated there (or at the nearest
// point within 200 m when no segment spans it).
template <class Pixel>
std::vector<KmMark> km_marks(const HodographData& data, Pixel pixel) {
  std::vector<KmMark> out;
  const auto& pts = data.points;
  // With fewer than two points no trace is drawn either, so there is nothing to mark.
  if (pts.size() < 2) return out;
  const double top = pts.back().height_agl;
  // The cap of 1000 ends the loop even for an infinite top height, and a NaN top fails the first
  // comparison.
  for (std::int64_t km = 0; static_cast<double>(km) * 1000.0 <= top && km <= 1000; ++km) {
    const double hk = static_cast<double>(km) * 1000.0;
    std::optional<Wind> wind;
    for (std::size_t i = 0; i + 1 < pts.size() && !wind; ++i) {
      const double ha = pts[i].height_agl, hb = pts[i + 1].height_agl;
      // The smaller and larger ends are sorted out first, so a segment with falling height is
      // accepted as well. Both ends count as inside, and at a point shared by two segments the
      // first one is used.
      if (!(std::min(ha, hb) <= hk && hk <= std::max(ha, hb))) continue;
      // Ends less than 1 m apart would make the division below unstable or divide by zero, so the
      // lower end's wind is taken unchanged.
      if (std::fabs(hb - ha) < 1.0) {
        const auto& lower = ha <= hb ? pts[i] : pts[i + 1];
        wind = Wind{lower.u, lower.v};
      } else {
        // If the 1000 m sample was skipped, the mark lies between 900 and 1100 m: t is 0.5, and u
        // values of 10 and 14 give 12.
        const double t = (hk - ha) / (hb - ha);
        wind = Wind{pts[i].u + t * (pts[i + 1].u - pts[i].u), pts[i].v + t * (pts[i + 1].v - pts[i].v)};
      }
    }
    // With rising heights this is reached only below the first point. A trace that starts at 100 m
    // gives its first wind to the 0 km mark, while one that starts at 300 m gets no such mark.
    if (!wind) {
      const HodographPoint* nearest = nullptr;
      double best = std::numeric_limits<double>::infinity();
      for (const auto& pt : pts) {
        const double dist = std::fabs(pt.height_agl - hk);
        if (dist < best) {
          best = dist;
          nearest = &pt;
        }
      }
      if (nearest == nullptr || !(best < 200.0)) continue;
      wind = Wind{nearest->u, nearest->v};
    }
    const auto [px, py] = pixel(*wind);
    const bool major = km == 0 || km == 1 || km == 3 || km == 6 || km == 9 || km == 12;
    out.push_back({km, hk, px, py, major});
  }
  return out;
}

}  // namespace

// The backing box is tw + 4 pixels wide and 18 high. place_motion_label works with the same
// margins, so the two must be changed together.
void draw_text_with_bg(Canvas& c, std::string_view text, std::int32_t x, std::int32_t y, std::uint32_t colour) {
  const std::int64_t tw = Canvas::text_width_scaled(text, 1);
  const std::int64_t x0 = static_cast<std::int64_t>(x) - 2, y0 = static_cast<std::int64_t>(y) - 2;
  const std::int64_t x1 = static_cast<std::int64_t>(x) + tw + 1, y1 = static_cast<std::int64_t>(y) + 15;
  c.fill_rect(clamp_i32(x0), clamp_i32(y0), clamp_i32(x1 - x0 + 1), clamp_i32(y1 - y0 + 1), rgba(10, 10, 22, 180));
  c.draw_text_scaled(text, x, y, colour, 1);
}

void draw_hodograph(Canvas& c, const HodographData& data, std::int32_t x32, std::int32_t y32, std::int32_t w32,
                    std::int32_t h32) {
  const std::int64_t x = x32, y = y32, w = w32, h = h32;
  // For a 720 by 600 panel at the origin, plot_h is 562, the centre is (360, 313), the radius is
  // 281 - 8 = 273 and s is 3.4125 pixels per knot.
  const std::int64_t plot_h = std::max<std::int64_t>(h - 38, 90);
  const std::int64_t cx = x + w / 2;
  const std::int64_t cy = y + plot_h / 2 + 32;
  // The floor of 38 leaves a radius of at least 30, so the scale stays positive in a very small
  // panel.
  const std::int64_t radius = std::max<std::int64_t>(std::min(plot_h, w - 16) / 2, 38) - 8;
  const double s = static_cast<double>(radius) / 80.0;
  // Keeps fractions of a pixel for the anti-aliased lines, while pixel below gives whole ones for
  // markers and labels. v is subtracted because y grows downwards.
  auto real = [&](Wind wv) {
    return std::pair<double, double>{static_cast<double>(cx) + wv.first * s, static_cast<double>(cy) - wv.second * s};
  };
  auto pixel = [&](Wind wv) {
    const auto [px, py] = real(wv);
    return std::pair<std::int64_t, std::int64_t>{to_px(px), to_px(py)};
  };
  auto clamp_label = [&](std::int64_t lx, std::int64_t ly, std::int64_t tw, bool ring) {
    // The outer max keeps the upper limit from falling below the lower one, as std::clamp
    // requires, when a text is wider than the panel. Ring speeds stop 8 pixels higher than the
    // other labels.
    const std::int64_t xmax = std::max(x + w - 12 - tw, x + 12);
    const std::int64_t ymax = std::max(ring ? y + plot_h - 2 : y + plot_h + 6, y + 44);
    return std::pair<std::int32_t, std::int32_t>{clamp_i32(std::clamp(lx, x + 12, xmax)),
                                                 clamp_i32(std::clamp(ly, y + 44, ymax))};
  };

  c.fill_rect(x32, y32, w32, h32, rgba(18, 18, 32, 255));
  c.draw_rect(x32, y32, w32, h32, rgba(50, 50, 70, 255));
  // Texts keep off each other: the title, the bottom lines, the legend and the height numbers on the
  // trace hold their places; the ring speeds move up or down, the marker labels the least in any way.
  canvas::TextPlacer placer({x + 2, y + 2, x + w - 2, y + h - 2});
  const std::int64_t critical_y = y + h - 70, advection_y = y + h - 34;
  {
    const std::string title = "Hodograph (kts)";
    const std::int64_t tw = Canvas::text_width_scaled(title, 2);
    c.draw_text_scaled(title, clamp_i32(x + (w - tw) / 2), clamp_i32(y + 3), rgba(100, 190, 255, 255), 2);
    placer.reserve(title, 2, x + (w - tw) / 2, y + 3);
  }
  // Two lines at the bottom left, clear of each other and of the panel's bottom edge.
  const double angle = data.critical_angle_deg;
  const std::string critical_text = std::isnan(angle) ? std::string("Critical Angle = NaN deg")
                                                      : fmt::format("Critical Angle = {:.0f} deg", angle);
  const double turn = data.directional_turn;
  // A clockwise turn of more than half a degree between the surface and 3 km reads as warm
  // advection, an anticlockwise one as cold. A NaN turn fails both tests and reads as neutral.
  const bool warm = turn > 0.5, cold = turn < -0.5;
  const char* advection_text = warm ? "Temp Adv: WAA (WARM)" : cold ? "Temp Adv: CAA (COLD)" : "Temp Adv: NEUTRAL";
  placer.reserve(critical_text, 2, x + 6, critical_y);
  placer.reserve(advection_text, 2, x + 6, advection_y);
  for (std::int64_t i = 0; i < 6; ++i) {
    // i / 3 is the column and i % 3 the row; at w = 720 the second column starts 340 / 2 = 170
    // pixels after the first. The legend loop at the end computes the same positions again, so a
    // change here must be made there too.
    const std::int64_t ex = cx + 10 + (std::max<std::int64_t>(w / 2, 100) - 20) * (i / 3) / 2;
    const std::int64_t ey = y + h - 62 + 18 * (i % 3);
    placer.reserve({ex, ey + 3, ex + 12, ey + 13});
    placer.reserve(kBands[static_cast<std::size_t>(i)].name, 1, ex + 16, ey);
  }
  // The marks are worked out before anything is plotted, because their boxes must be reserved
  // before the ring speeds look for a place.
  const auto marks = km_marks(data, pixel);
  for (const auto& m : marks) {
    const std::int64_t r = m.major ? 7 : 4;
    placer.reserve({m.x - r, m.y - r, m.x + r + 1, m.y + r + 1});
  }
  for (double speed : {20.0, 40.0, 60.0, 80.0}) {
    const std::int64_t r = to_px(speed * s);
    c.draw_circle(clamp_i32(cx), clamp_i32(cy), clamp_i32(r), rgba(40, 40, 52, 255));
    const std::string text = fmt::format("{:.0f}", speed);
    const std::int64_t tw = Canvas::text_width_scaled(text, 2);
    auto [lx, ly] = clamp_label(cx + r + 4, cy - 10, tw, true);
    // Moves only up or down, so the number keeps its horizontal distance from the centre and can
    // still be matched to its ring.
    std::tie(lx, ly) = placer.place(text, 2, lx, ly, canvas::TextPlacer::Moves::Vertical, 8);
    const std::int64_t bx0 = static_cast<std::int64_t>(lx) - 3, by0 = static_cast<std::int64_t>(ly) - 2;
    const std::int64_t bx1 = lx + tw + 2, by1 = static_cast<std::int64_t>(ly) + 23;
    c.fill_rect(clamp_i32(bx0), clamp_i32(by0), clamp_i32(bx1 - bx0 + 1), clamp_i32(by1 - by0 + 1), rgba(10, 10, 22, 180));
    c.draw_text_scaled(text, lx, ly, rgba(130, 130, 155, 255), 2);
  }
  {
    const std::int64_t rr = to_px(80.0 * s);
    const std::uint32_t axis = rgba(55, 55, 70, 255);
    c.draw_line(clamp_i32(cx - rr), clamp_i32(cy), clamp_i32(cx + rr), clamp_i32(cy), axis);
    c.draw_line(clamp_i32(cx), clamp_i32(cy - rr), clamp_i32(cx), clamp_i32(cy + rr), axis);
  }

  const auto& pts = data.points;
  if (pts.size() >= 2) {
    for (std::size_t i = 1; i < pts.size(); ++i) {
      const auto [x0, y0] = real({pts[i - 1].u, pts[i - 1].v});
      const auto [x1, y1] = real({pts[i].u, pts[i].v});
      // A segment takes the colour of its later point, so the one from 900 to 1000 m already has
      // the second band's colour.
      offset_lines(c, x0, y0, x1, y1, band_colour(pts[i].height_agl));
    }
  }
  // Drawn after the trace so that the filled circles cover the line. Only the larger ones have
  // room for their number.
  for (const auto& m : marks) {
    const std::int32_t r = m.major ? 7 : 4;
    c.fill_circle(clamp_i32(m.x), clamp_i32(m.y), r, rgba(255, 255, 255, 255));
    c.draw_circle(clamp_i32(m.x), clamp_i32(m.y), r, band_colour(m.height));
    if (m.major) {
      const std::string text = fmt::format("{}", m.km);
      const std::int64_t tw = Canvas::text_width_scaled(text, 1);
      c.draw_text_scaled(text, clamp_i32(m.x - tw / 2), clamp_i32(m.y - 7), rgba(10, 10, 22, 255), 1);
    }
  }

  // The trace as boxes of its drawn width (3 pixels) along it. A motion label that would cover it
  // where the placer puts it is placed again clear of it; one that does not stays where it was.
  std::vector<canvas::PixelBox> trace_boxes;
  for (std::size_t i = 1; i < pts.size(); ++i) {
    const auto [x0, y0] = real({pts[i - 1].u, pts[i - 1].v});
    const auto [x1, y1] = real({pts[i].u, pts[i].v});
    // A non-finite end would spoil the step count and the pixel conversion, so such a segment gets
    // no boxes.
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) continue;
    // One box about every 2 pixels lets the 3-pixel boxes overlap without gaps: a segment of 25
    // pixels takes 13 steps and 14 boxes. The cap of 2000 bounds the work for ends far outside the
    // panel.
    const auto steps =
        static_cast<std::int64_t>(std::min(std::ceil(std::hypot(x1 - x0, y1 - y0) / 2.0), 2000.0));
    for (std::int64_t k = 0; k <= steps; ++k) {
      // A segment of no length has zero steps and still gets one box, without dividing zero by
      // zero.
      const double f = steps == 0 ? 0.0 : static_cast<double>(k) / static_cast<double>(steps);
      const std::int64_t bx = to_px(x0 + (x1 - x0) * f), by = to_px(y0 + (y1 - y0) * f);
      trace_boxes.push_back({bx - 1, by - 1, bx + 2, by + 2});
    }
  }
  auto place_motion_label = [&](const std::string& text, std::int64_t lx, std::int64_t ly) {
    // The first attempt works on a copy, so a place that turns out to cover the trace can be
    // dropped without staying reserved in the shared placer.
    canvas::TextPlacer trial = placer;
    auto at = trial.place(text, 1, lx, ly, canvas::TextPlacer::Moves::Any, 5);
    const std::int64_t tw = Canvas::text_width_scaled(text, 1);
    // The label's backing box, as draw_text_with_bg paints it.
    const canvas::PixelBox backing{at.first - 2, at.second - 2, at.first + tw + 2, at.second + 16};
    if (std::none_of(trace_boxes.begin(), trace_boxes.end(),
                     [&](const canvas::PixelBox& b) { return b.meets(backing); })) {
      placer = std::move(trial);
      return at;
    }
    // Placed again, it keeps clear of the line and of the five motion markers as well.
    trial = placer;
    for (const auto& b : trace_boxes) trial.reserve(b);
    for (const Wind& motion :
         {data.right_mover, data.left_mover, data.mean_wind, data.upshear, data.downshear}) {
      const auto [mx, my] = pixel(motion);
      trial.reserve({mx - 8, my - 8, mx + 9, my + 9});
    }
    at = trial.place(text, 1, lx, ly, canvas::TextPlacer::Moves::Any, 5);
    // Only the label's own box goes into the shared placer. Keeping the trial would also block the
    // trace and marker boxes for the labels that follow.
    placer.reserve(canvas::TextPlacer::glyph_box(text, 1, at.first, at.second));
    return at;
  };
  // A marker label beside its point: right of it when it fits, else left; then clamped.
  auto side_label = [&](const std::string& text, std::int64_t px, std::int64_t py, std::int64_t offset,
                        std::uint32_t colour) {
    const std::int64_t tw = Canvas::text_width_scaled(text, 1);
    // With x = 0, w = 720, offset 11 and a text 80 wide, a point at 620 would end at 711, past the
    // limit of 706, so the label starts at 529 on the left.
    const std::int64_t lx = px + offset + tw <= x + w - 14 ? px + offset : px - tw - offset;
    const auto [cx2, cy2] = clamp_label(lx, py - 7, tw, false);
    const auto [fx, fy] = place_motion_label(text, cx2, cy2);
    draw_text_with_bg(c, text, fx, fy, colour);
  };
  {
    // The labels are placed in the order of these blocks, so a later one gives way to those before
    // it.
    const auto [px, py] = pixel(data.right_mover);
    c.fill_circle(clamp_i32(px), clamp_i32(py), 6, rgba(255, 50, 50, 255));
    c.draw_circle(clamp_i32(px), clamp_i32(py), 6, rgba(255, 255, 255, 200));
    side_label(data.right_mover_label, px, py, 11, rgba(255, 50, 50, 255));
  }
  {
    const auto [px, py] = pixel(data.left_mover);
    const auto fx = static_cast<double>(px), fy = static_cast<double>(py);
    c.fill_triangle(fx, fy - 8, fx - 7, fy + 7, fx + 7, fy + 7, rgba(60, 130, 255, 255));
    c.draw_circle(clamp_i32(px), clamp_i32(py), 7, rgba(255, 255, 255, 140));
    side_label(data.left_mover_label, px, py, 12, rgba(60, 130, 255, 255));
  }
  {
    const auto [px, py] = pixel(data.mean_wind);
    c.draw_circle(clamp_i32(px), clamp_i32(py), 5, rgba(210, 210, 210, 255));
    side_label(data.mean_wind_label, px, py, 10, rgba(210, 210, 210, 255));
  }
  auto fixed_label = [&](const std::string& text, std::int64_t px, std::int64_t py, std::uint32_t colour) {
    const std::int64_t tw = Canvas::text_width_scaled(text, 1);
    // Starts to the right of the marker and does not switch sides as side_label does; near the
    // panel's edge the clamp pulls it back.
    const auto [lx, ly] = clamp_label(px + 8, py - 7, tw, false);
    const auto [fx, fy] = place_motion_label(text, lx, ly);
    draw_text_with_bg(c, text, fx, fy, colour);
  };
  {
    const auto [px, py] = pixel(data.upshear);
    const std::uint32_t colour = rgba(255, 180, 60, 255);
    c.draw_line(clamp_i32(px - 5), clamp_i32(py - 5), clamp_i32(px + 5), clamp_i32(py + 5), colour);
    c.draw_line(clamp_i32(px - 5), clamp_i32(py + 5), clamp_i32(px + 5), clamp_i32(py - 5), colour);
    fixed_label(data.upshear_label, px, py, colour);
  }
  {
    const auto [px, py] = pixel(data.downshear);
    const std::uint32_t colour = rgba(60, 220, 255, 255);
    c.draw_line(clamp_i32(px - 5), clamp_i32(py), clamp_i32(px + 5), clamp_i32(py), colour);
    c.draw_line(clamp_i32(px), clamp_i32(py - 5), clamp_i32(px), clamp_i32(py + 5), colour);
    fixed_label(data.downshear_label, px, py, colour);
  }
  {
    const auto [ox, oy] = pixel(data.right_mover);
    const std::uint32_t colour = rgba(180, 255, 180, 200);
    for (std::size_t i = 0; i < data.sr_layers.size(); ++i) {
      const auto& layer = data.sr_layers[i];
      const double fx = static_cast<double>(ox), fy = static_cast<double>(oy);
      // The arrow shows 0.6 of the layer's wind at the plot's scale: 20 kt eastward at s = 3.4125
      // runs 40.95 pixels to the right.
      const double ex = fx + 0.6 * layer.u * s, ey = fy - 0.6 * layer.v * s;
      offset_lines(c, fx, fy, ex, ey, colour);
      const double len = std::hypot(ex - fx, ey - fy);
      // A shorter arrow gets no head, which also keeps a zero length out of the divisions. The two
      // barbs run 8 pixels back from the tip and 4 to either side.
      if (len >= 2.0) {
        const double dx = (ex - fx) / len, dy = (ey - fy) / len;
        const double nx = -dy, ny = dx;
        c.draw_line_aa(ex, ey, ex - 8 * dx + 4 * nx, ey - 8 * dy + 4 * ny, colour);
        c.draw_line_aa(ex, ey, ex - 8 * dx - 4 * nx, ey - 8 * dy - 4 * ny, colour);
      }
      std::string name = layer.name;
      // The suffix is six characters long, so "0-2 KM SR" is drawn as "0-2".
      for (auto pos = name.find(" KM SR"); pos != std::string::npos; pos = name.find(" KM SR")) name.erase(pos, 6);
      const std::int64_t tw = Canvas::text_width_scaled(name, 1);
      // Each further layer starts 16 pixels lower, at -23, -7 and 9 from its tip, so names of
      // arrows that end close together do not begin in the same place.
      const auto [lx, ly] = clamp_label(static_cast<std::int64_t>(to_px(ex)) + 4,
                                        static_cast<std::int64_t>(to_px(ey)) + 16 * static_cast<std::int64_t>(i) - 23,
                                        tw, false);
      // Goes straight to the shared placer, so these names keep clear of reserved texts and marks
      // but are not tested against the trace.
      const auto [nx, ny] = placer.place(name, 1, lx, ly, canvas::TextPlacer::Moves::Any, 5);
      draw_text_with_bg(c, name, nx, ny, colour);
    }
  }
  {
    // The range from 80 to 120 degrees is highlighted, both ends included. A NaN angle fails the
    // tests and takes the plain colour.
    const std::uint32_t colour =
        angle >= 80.0 && angle <= 120.0 ? rgba(255, 210, 80, 255) : rgba(240, 240, 240, 255);
    c.draw_text_scaled(critical_text, clamp_i32(x + 6), clamp_i32(critical_y), colour, 2);
  }
  {
    const std::uint32_t colour =
        warm ? rgba(255, 210, 80, 255) : cold ? rgba(100, 160, 255, 255) : rgba(150, 150, 165, 255);
    // Uses the text, corner and scale reserved at the start. Drawn this late, it lies over any
    // trace or arrow that reaches the corner.
    c.draw_text_scaled(advection_text, clamp_i32(x + 6), clamp_i32(advection_y), colour, 2);
  }
  for (std::int64_t i = 0; i < 6; ++i) {
    const std::int64_t column = i / 3, row = i % 3;
    const std::int64_t ex = cx + 10 + (std::max<std::int64_t>(w / 2, 100) - 20) * column / 2;
    const std::int64_t ey = y + h - 62 + 18 * row;
    const auto& band = kBands[static_cast<std::size_t>(i)];
    c.fill_rect(clamp_i32(ex), clamp_i32(ey + 3), 12, 10, band.colour);
    c.draw_text_scaled(band.name, clamp_i32(ex + 16), clamp_i32(ey), rgba(150, 150, 165, 255), 1);
  }
}

}  // namespace soundkit::render::hodograph
