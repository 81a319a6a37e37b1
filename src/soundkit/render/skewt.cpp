/*
 * Turns a sounding into the pixels of a skew-T chart with a side panel that holds a hodograph and
 * a list of derived values. render_skewt drives the work: the profile is converted once for the
 * parcel routines, compute_skewt_params gathers the numbers, and the drawing helpers read both
 * without changing them. Diagram positions come from two mappings, temperature with pressure to x
 * and pressure to y, scaled by the sizes in SkewTGeometry. The canvas is shared and later strokes
 * land on earlier ones, so the calls run from grid to shading, traces, labels and side panel.
 * Movable labels also share a TextPlacer, which has to know the fixed axis labels before it places
 * others.
 */
#include "soundkit/render/skewt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <tuple>

namespace soundkit::render::skewt {

using canvas::TextPlacer;

namespace {

using canvas::Canvas;
using canvas::rgba;
using canvas::to_px;
namespace cape = params::cape;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Natural logarithm of 1050, the pressure in hPa at the bottom of the plot; both axis mappings
// measure from it.
constexpr double kLn1050 = 6.956545443151569;
constexpr double kLnRange = 2.351375257163477;  // ln 1050 - ln 100 = ln 10.5
// Left and top margins of the plot in pixels. Several drawing calls below repeat them as plain 70
// and 28, so a change here has to be made there too.
constexpr double kLeft = 70.0;
constexpr double kTop = 28.0;
constexpr double kDeg = 180.0 / std::numbers::pi;

// For values that are shown as 0 when the parcel calculation has no result.
double nan_to_zero(double v) { return std::isnan(v) ? 0.0 : v; }

// Logarithmic in pressure: 1050 hPa falls on kTop + ph, 100 hPa on kTop, and about 324 hPa, their
// geometric mean, halfway between. Pressure must be above zero.
double y_of(double p, double ph) { return kTop + ph * (1.0 - (kLn1050 - std::log(p)) / kLnRange); }
double x_of(double t, double p, double pw) { return kLeft + pw * (t + 40.0 + 25.0 * (kLn1050 - std::log(p))) / 90.0; }

std::int32_t clamp_i32(std::int64_t v) {
  // Saturates instead of wrapping, so a far-off 64-bit position stays on its own side of the
  // canvas.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// fill_rect over inclusive column and row ranges.
void fill_span(Canvas& c, std::int64_t x0, std::int64_t x1, std::int64_t y0, std::int64_t y1, std::uint32_t colour) {
  // The + 1 makes both ends count: 62 to 70 is nine columns. Callers pass the smaller end first,
  // otherwise the size comes out zero or negative.
  c.fill_rect(clamp_i32(x0), clamp_i32(y0), clamp_i32(x1 - x0 + 1), clamp_i32(y1 - y0 + 1), colour);
}

// Parallel anti-aliased copies of a segment at integer offsets along its unit normal.
void offset_lines(Canvas& c, double x0, double y0, double x1, double y1, int from, int to, std::uint32_t colour) {
  // The floor of 1 prevents division by zero. A segment shorter than one pixel gets a normal
  // shorter than one, so its copies lie closer together, and a segment of no length draws them all
  // on one point.
  const double l = std::max(std::hypot(x1 - x0, y1 - y0), 1.0);
  const double nx = -(y1 - y0) / l, ny = (x1 - x0) / l;
  // Both ends of the range are drawn: -1 to 1 gives three lines, -2 to 2 gives five.
  for (int k = from; k <= to; ++k) c.draw_line_aa(x0 + k * nx, y0 + k * ny, x1 + k * nx, y1 + k * ny, colour);
}

// Direction the wind blows from (degrees, 0 to below 360) and speed; both 0 for a calm wind.
std::pair<double, double> direction_speed(double u, double v) {
  const double s = std::sqrt(u * u + v * v);
  if (s < 1e-10) return {0.0, 0.0};
  // atan2(u, v) is the compass bearing the wind blows towards; adding 180 turns it into the
  // bearing it comes from. With u = 10 and v = 0 that is 90 + 180 = 270, a west wind. A wind with
  // u = 0 and v below 0 gives exactly 360, which the next line brings back to 0.
  double d = std::atan2(u, v) * kDeg + 180.0;
  if (d >= 360.0) d -= 360.0;
  if (d < 0.0) d += 360.0;
  return {d, s};
}

// True for a pair of adjacent levels the traces draw: finite values and pressures inside the axis.
bool drawable_pair(double v0, double v1, double p0, double p1) {
  // The first pressure is held against the top of the axis and the second against the bottom. With
  // pressure falling along the arrays, a pair that straddles an end still passes, for example 1060
  // to 1040 hPa, while a pair wholly beyond an end does not.
  return std::isfinite(v0) && std::isfinite(v1) && std::isfinite(p0) && std::isfinite(p1) && p0 >= 100.0 &&
         p1 <= 1050.0;
}

// Start column of a label whose right edge should sit at the given column, held at 2 or more. A
// label 40 pixels wide ending at 66 starts at 26; one of 64 pixels or wider starts at 2.
std::int32_t left_axis_x(std::int32_t right, std::uint32_t w) {
  const std::int64_t x = static_cast<std::int64_t>(right) - w;
  return x < 3 ? 2 : clamp_i32(x);
}

void draw_mixing_ratio_lines(Canvas& c, const SkewTGeometry& g) {
  const std::uint32_t colour = rgba(35, 110, 65, 55);
  // Mixing ratios in g/kg. Each line joins 33 points, from 1050 up to 410 hPa in steps of 20.
  for (double w : {1.0, 2.0, 4.0, 7.0, 10.0, 16.0, 24.0}) {
    const double r = w / 1000.0;
    double px = 0, py = 0;
    for (int k = 0; k < 33; ++k) {
      const double p = 1050.0 - 20.0 * k;
      // Vapour pressure in hPa for this mixing ratio. The next two lines invert the saturation
      // formula 6.112 * exp(17.67 t / (t + 243.5)) to get the dewpoint; the subtracted constant is
      // ln 6.112. For 10 g/kg at 1050 hPa, e is about 16.6, l about 1.0 and td about 14.6 C.
      const double e = std::max(r * p / (r + 0.622), 0.001);
      const double l = std::log(e) - 1.8102540518642194;
      const double td = std::fabs(17.67 - l) < 0.001 ? -40.0 : 243.5 * l / (17.67 - l);
      const double qx = g.x(td, p), qy = g.y(p);
      if (k > 0) {
        const double dx = qx - px, dy = qy - py;
        const double len2 = dx * dx + dy * dy;
        const double len = std::sqrt(len2);
        // Drops pieces that are not finite, shorter than a pixel, or so long that the dash loop
        // would run for thousands of rounds.
        if (std::isfinite(px) && std::isfinite(py) && std::isfinite(qx) && std::isfinite(qy) && len >= 1.0 &&
            len <= 10000.0 && len2 > 0.0) {
          const double ux = dx / len, uy = dy / len;
          double s = 0.0;
          bool on = true;
          // Alternates 4 pixels drawn and 4 skipped, starting afresh with a dash on each piece. A
          // 10 pixel piece is drawn from 0 to 4 and from 8 to 10; the loop ends once a dash or gap
          // reaches the full length.
          while (true) {
            const double e2 = std::min(len, s + 4.0);
            if (on) c.draw_line_aa(px + s * ux, py + s * uy, px + e2 * ux, py + e2 * uy, colour);
            on = !on;
            if (e2 >= len) break;
            s = e2;
          }
        }
      }
      // Moves on even when the piece was not drawn, so the next one starts at its true neighbour.
      px = qx;
      py = qy;
    }
  }
}

void draw_moist_adiabats(Canvas& c, const SkewTGeometry& g) {
  const std::uint32_t colour = rgba(35, 120, 70, 62);
  // Dry adiabatic lapse rate in degrees per metre, 9.80665 / 1005.7. It is also the fallback
  // wherever the moist formula cannot be evaluated.
  constexpr double dry = 0.009751068907228795;
  for (int k = 0; k < 17; ++k) {
    // The seventeen curves start at 1050 hPa from -28 C to 36 C, 4 degrees apart.
    double t = -28.0 + 4.0 * k;
    double p = 1050.0;
    std::int32_t lx = 0, ly = 0;
    bool have = false;
    // At most 95 steps from 1050 to 110 hPa.
    while (true) {
      const std::int32_t qx = to_px(g.x(t, p)), qy = to_px(g.y(p));
      if (have) c.draw_line(lx, ly, qx, qy, colour);
      lx = qx;
      ly = qy;
      have = true;
      const double tk = t + 273.15;
      // Scale height of the air in metres: a pressure step dp is worth about hs * dp / p metres,
      // which turns the lapse rate per metre into a temperature change per step further down.
      const double hs = 287.04 * tk / 9.80665;
      double lapse = dry;
      if (!std::isinf(p) && tk > 0.0) {
        const double es = 6.112 * std::exp(17.67 * t / (t + 243.5));
        // Saturation mixing ratio in kg/kg. The floor of 0.1 hPa keeps the divisor positive where
        // the saturation pressure comes close to the total pressure.
        const double r = 0.622 * es / std::max(p - es, 0.1);
        const double d = 1.0 + 6255001000000.0 * r / (464130.55000000005 * tk * tk);
        if (std::fabs(d) >= 1e-10) {
          // Pseudoadiabatic lapse rate: condensation releases heat, so it is below the dry rate in
          // warm moist air and approaches it as r goes to zero in the cold.
          lapse = dry * (1.0 + 2501000.0 * r / (287.04 * tk)) / d;
          if (!std::isfinite(lapse)) lapse = dry;
        }
      }
      // Uses the pressure at the start of the step, so it has to come before p is lowered.
      t = t - lapse * hs * 10.0 / p;
      p = p - 10.0;
      if (p <= 100.0 || !std::isfinite(t)) break;
    }
  }
}

void draw_dry_adiabats(Canvas& c, const SkewTGeometry& g) {
  const std::uint32_t colour = rgba(120, 90, 55, 70);
  for (double theta = -40.0; theta <= 80.0; theta += 20.0) {
    std::int32_t lx = 0, ly = 0;
    for (int k = 0; k < 96; ++k) {
      // 96 points from 1050 down to exactly 100 hPa.
      const double p = 1050.0 - 10.0 * k;
      // Poisson's equation: theta is the temperature the air has at 1000 hPa. For theta = 20 C at
      // 500 hPa, 293.15 * 0.820 gives about 240.5 K, or -32.7 C.
      const double t = (theta + 273.15) * std::pow(p / 1000.0, 0.28571426) - 273.15;
      const std::int32_t qx = to_px(g.x(t, p)), qy = to_px(g.y(p));
      if (k > 0) c.draw_line(lx, ly, qx, qy, colour);
      lx = qx;
      ly = qy;
    }
  }
}

void draw_isobars_and_isotherms(Canvas& c, const SkewTGeometry& g) {
  // The right edge of the plot: 70 of left margin plus a plot width of diagram_width - 125.
  const std::int32_t right = to_px(static_cast<double>(g.diagram_width) - 55.0);
  for (double p : {1000.0, 925.0, 850.0, 700.0, 500.0, 400.0, 300.0, 250.0, 200.0, 150.0, 100.0}) {
    const std::int32_t y = to_px(g.y(p));
    c.draw_line(70, y, right, y, rgba(58, 62, 76, 215));
  }
  for (int t = -80; t <= 60; t += 10) {
    // Both axes are linear in ln p, so an isotherm is a straight line and its two ends are enough.
    // The 0 C line gets three parallel strokes to stand out.
    const double x0 = g.x(t, 1050.0), x1 = g.x(t, 100.0);
    if (t != 0) {
      c.draw_line(to_px(x0), to_px(g.bottom), to_px(x1), 28, rgba(38, 42, 52, 175));
    } else {
      offset_lines(c, x0, g.bottom, x1, 28.0, -1, 1, rgba(90, 135, 230, 210));
    }
  }
}

void draw_shading(Canvas& c, const SkewTGeometry& g, const SkewTParams& sp, const cape::Profile& view) {
  if (!sp.ml_parcel) return;
  const auto& pres = sp.ml_parcel->trace_pres;
  const auto& temp = sp.ml_parcel->trace_tvrc;
  if (pres.size() < 2 || temp.size() < 2) return;
  // The two trace arrays are read side by side, so only their common length is used.
  const std::size_t n = std::min(pres.size(), temp.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double pp = pres[i], tp = temp[i];
    if (!std::isfinite(pp) || !std::isfinite(tp) || pp < 100.0 || pp > 1050.0) continue;
    // Environment virtual temperature at the parcel's pressure, to match the parcel trace, which
    // is virtual temperature as well.
    const double tv = view.interp(view.tvrc, pp);
    if (std::isnan(tv)) continue;
    const std::int64_t y = to_px(g.y(pp));
    const std::int64_t xp = to_px(g.x(tp, pp));
    const std::int64_t xe = to_px(g.x(tv, pp));
    // x grows with temperature at a fixed pressure, so this choice also puts the smaller end first
    // for fill_span. Each trace point shades a band three rows high: red where the parcel is
    // warmer, blue where it is colder or equal.
    if (tp > tv) {
      fill_span(c, xe, xp, y - 1, y + 1, rgba(255, 60, 40, 70));
    } else {
      fill_span(c, xp, xe, y - 1, y + 1, rgba(60, 80, 255, 60));
    }
  }
}

void draw_traces(Canvas& c, const SkewTGeometry& g, const profile::Profile& prof, const SkewTParams& sp) {
  // Environment first, then the parcels, then the downdraft, so the dashed curves stay visible
  // where they cross the thick solid ones.
  draw_profile_trace(c, prof, false, rgba(255, 50, 50, 255), g.plot_width, g.plot_height);
  draw_profile_trace(c, prof, true, rgba(50, 255, 50, 255), g.plot_width, g.plot_height);
  const auto& p = prof.pres;
  if (p.size() >= 2) {
    for (std::size_t i = 0; i + 1 < p.size(); ++i) {
      // Read at each pressure index, so tmwc must be at least as long as pres.
      const double w0 = prof.tmwc[i], w1 = prof.tmwc[i + 1];
      if (!drawable_pair(w0, w1, p[i], p[i + 1])) continue;
      c.draw_line_aa(g.x(w0, p[i]), g.y(p[i]), g.x(w1, p[i + 1]), g.y(p[i + 1]), rgba(0, 220, 220, 180));
    }
  }
  // The same trace that bounds the shading, so the dashes run along its parcel side.
  if (sp.ml_parcel) draw_parcel_trace(c, *sp.ml_parcel, rgba(255, 210, 50, 255), g.plot_width, g.plot_height);
  if (sp.mu_parcel) draw_parcel_trace(c, *sp.mu_parcel, rgba(255, 165, 0, 230), g.plot_width, g.plot_height);
  if (sp.dcape_result) {
    const auto& t = sp.dcape_result->trace_tmpc;
    const auto& dp = sp.dcape_result->trace_pres;
    if (t.size() >= 2 && dp.size() >= 2) {
      const std::size_t n = std::min(t.size(), dp.size());
      for (std::size_t i = 0; i + 1 < n; ++i) {
        if (!drawable_pair(t[i], t[i + 1], dp[i], dp[i + 1])) continue;
        c.draw_thick_dashed_line(g.x(t[i], dp[i]), g.y(dp[i]), g.x(t[i + 1], dp[i + 1]), g.y(dp[i + 1]),
                                 rgba(220, 80, 220, 200), 2, 6.0, 4.0);
      }
    }
  }
}

void draw_barbs(Canvas& c, const SkewTGeometry& g, const profile::Profile& prof) {
  // Centre of the 55 pixel margin between the plot and the side panel.
  const double x = static_cast<double>(g.diagram_width) - 27.5;
  for (double p : {1000.0, 925.0, 850.0, 800.0, 750.0, 700.0, 650.0, 600.0, 550.0, 500.0, 450.0, 400.0, 350.0,
                   300.0, 250.0, 200.0, 150.0}) {
    const double u = prof.interp_by_pressure(prof.u, p);
    const double v = prof.interp_by_pressure(prof.v, p);
    if (!std::isfinite(u) || !std::isfinite(v)) continue;
    const auto [d, s] = direction_speed(u, v);
    // Leaves out near-calm winds, which also covers the 0, 0 that direction_speed returns for no
    // wind.
    if (!std::isfinite(d) || s < 0.5) continue;
    const double rad = d / kDeg;
    // The two components come back to u and -v: for a west wind of 10, d = 270 gives 10 and 0.
    c.draw_wind_barb(x, g.y(p), -s * std::sin(rad), s * std::cos(rad), 23.0, rgba(0, 220, 220, 255), 1);
  }
}

void draw_omega(Canvas& c, const SkewTGeometry& g, const profile::Profile& prof) {
  c.draw_line(25, 28, 25, to_px(g.bottom), rgba(35, 35, 45, 200));
  const auto& p = prof.pres;
  // The zero line above is drawn even when there is no usable omega column.
  if (p.size() < 2 || prof.omeg.size() < p.size()) return;
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    const double o0 = prof.omeg[i], o1 = prof.omeg[i + 1];
    if (!drawable_pair(o0, o1, p[i], p[i + 1])) continue;
    // Zero sits at column 25 and one unit is 20 pixels. The clamp keeps the curve left of the
    // plot: values of -1 or less stay at 5, values of 1.15 or more at 48.
    const double x0 = std::clamp(25.0 + 20.0 * o0, 5.0, 48.0);
    const double x1 = std::clamp(25.0 + 20.0 * o1, 5.0, 48.0);
    c.draw_line_aa(x0, g.y(p[i]), x1, g.y(p[i + 1]), rgba(40, 200, 40, 200));
  }
}

// Where the axis labels stand (pressures on the left, temperatures under the plot): fixed, so the
// other labels near the axis make room for them.
template <class F>
void for_each_axis_label(const SkewTGeometry& g, F&& f) {
  // render_skewt walks this list to reserve the places and draw_labels walks it again to draw, so
  // what is kept clear is what appears. Labels are right-aligned against the plot's left edge and
  // raised to centre on their isobar.
  for (int p : {1000, 850, 700, 500, 300, 200, 100}) {
    const std::string text = fmt::format("{}", p);
    const std::uint32_t w = Canvas::text_width_scaled(text, 2);
    f(text, left_axis_x(66, w), clamp_i32(static_cast<std::int64_t>(to_px(g.y(p))) - 10), rgba(220, 220, 230, 255), 2);
  }
  for (int p : {925, 400, 250, 150}) {
    const std::string text = fmt::format("{}", p);
    const std::uint32_t w = Canvas::text_width_scaled(text, 1);
    f(text, left_axis_x(67, w), clamp_i32(static_cast<std::int64_t>(to_px(g.y(p))) - 5), rgba(200, 200, 210, 255), 1);
  }
  const std::int32_t row = clamp_i32(static_cast<std::int64_t>(to_px(g.bottom)) + 4);
  for (int t = -30; t <= 40; t += 10) {
    const std::string text = fmt::format("{}C", t);
    const std::uint32_t w = Canvas::text_width_scaled(text, 2);
    // The x mapping at 1050 hPa, where the skew term is zero. The width is unsigned, so it is cast
    // before the subtraction.
    const std::int64_t x = to_px(kLeft + g.plot_width * (t + 40) / 90.0) - static_cast<std::int64_t>(w / 2);
    f(text, clamp_i32(x), row, rgba(220, 220, 230, 255), 2);
  }
}

// Draws at the place the placer gives (when there is one) and returns the y drawn at.
std::int32_t placed_text(Canvas& c, TextPlacer* placer, std::string_view text, std::int32_t x, std::int32_t y,
                         std::uint32_t colour, std::int32_t scale, TextPlacer::Moves moves) {
  if (placer != nullptr) std::tie(x, y) = placer->place(text, scale, x, y, moves);
  c.draw_text_scaled(text, x, y, colour, scale);
  return y;
}

void draw_height_marks(Canvas& c, const SkewTGeometry& g, const profile::Profile& prof, TextPlacer* placer) {
  const double h0 = prof.hght[prof.sfc_index];
  for (int k : {0, 1, 3, 6, 9, 12, 15}) {
    // Heights are above the surface level, so 3KM means h0 + 3000 m. Marks with no pressure, or
    // one outside the axis, are left out.
    const double p = prof.pres_at_height(h0 + 1000.0 * k);
    if (!std::isfinite(p) || p < 100.0 || p > 1050.0) continue;
    const std::int32_t y = to_px(g.y(p));
    const std::string text = fmt::format("{}KM", k);
    const std::uint32_t w = Canvas::text_width_scaled(text, 2);
    // The tick keeps the height; the label moves off a pressure label it would overprint.
    placed_text(c, placer, text, left_axis_x(66, w), clamp_i32(static_cast<std::int64_t>(y) - 10),
                rgba(0, 220, 220, 255), 2, TextPlacer::Moves::Vertical);
    fill_span(c, 62, 70, static_cast<std::int64_t>(y) - 1, y, rgba(0, 220, 220, 255));
  }
}

void inflow_bracket(Canvas& c, const SkewTGeometry& g, const SkewTParams& sp, TextPlacer* placer) {
  // Both ends are pressures in hPa. Without an inflow layer there is no bracket and no label.
  if (!std::isfinite(sp.eff_inflow_bottom) || !std::isfinite(sp.eff_inflow_top)) return;
  const std::uint32_t colour = rgba(0, 220, 220, 220);
  const std::int32_t yb = to_px(g.y(sp.eff_inflow_bottom));
  const std::int32_t yt = to_px(g.y(sp.eff_inflow_top));
  // A bar four pixels wide joined to two caps, each three rows high and centred on its pressure.
  for (std::int32_t x = 76; x <= 79; ++x) c.draw_line(x, yt, x, yb, colour);
  fill_span(c, 71, 82, static_cast<std::int64_t>(yb) - 1, static_cast<std::int64_t>(yb) + 1, colour);
  fill_span(c, 71, 82, static_cast<std::int64_t>(yt) - 1, static_cast<std::int64_t>(yt) + 1, colour);
  const std::uint32_t w = Canvas::text_width_scaled("EFF", 1);
  const std::int64_t right = std::min<std::int64_t>(static_cast<std::int64_t>(w) + 85, static_cast<std::int64_t>(g.width) - 1);
  // Centres the label between the caps: with yt = 400 and yb = 500 it starts at row 445. Adding in
  // 64 bits avoids overflow.
  std::int32_t y = clamp_i32((static_cast<std::int64_t>(yt) + yb) / 2 - 5);
  // Only the row is taken, since the label moves vertically and stays at column 84.
  if (placer != nullptr) y = placer->place("EFF", 1, 84, y, TextPlacer::Moves::Vertical, 5).second;
  // The backing box follows the moved label and is cut at the last column; on a panel too narrow
  // to hold any of it, it is skipped.
  if (right >= 82) fill_span(c, 82, right, static_cast<std::int64_t>(y) - 2, static_cast<std::int64_t>(y) + 11, rgba(10, 10, 22, 200));
  c.draw_text_scaled("EFF", 84, y, colour, 1);
}

void draw_labels(Canvas& c, const SkewTGeometry& g, const profile::Profile& prof, TextPlacer* placer) {
  for_each_axis_label(g, [&](const std::string& text, std::int32_t x, std::int32_t y, std::uint32_t colour,
                             std::int32_t scale) { c.draw_text_scaled(text, x, y, colour, scale); });
  const std::int32_t row = clamp_i32(static_cast<std::int64_t>(to_px(g.bottom)) + 4);
  const std::size_t s = prof.sfc_index;
  const double ps = prof.pres[s];
  const double ts = prof.tmpc[s];
  // Without a surface temperature the dewpoint and wet-bulb labels are left out as well.
  if (!std::isfinite(ts)) return;
  // The surface values in the temperature axis's row, each moved sideways off the labels there.
  auto surface = [&](double t, std::int32_t y, std::uint32_t colour) {
    const std::string text = surface_label_text(t);
    const std::uint32_t w = Canvas::text_width_scaled(text, 2);
    // Placed at the real surface pressure, so the label stands under the foot of its trace and not
    // at its value on the axis. At 850 hPa the skew moves it right by 25 * ln(1050 / 850), about
    // 5.3 degrees.
    const std::int64_t x = static_cast<std::int64_t>(to_px(g.x(t, ps))) - static_cast<std::int64_t>(w / 2);
    placed_text(c, placer, text, clamp_i32(x), y, colour, 2, TextPlacer::Moves::Horizontal);
  };
  // Temperature is placed first, then dewpoint, then wet-bulb, so where values lie close together
  // the later ones have to give way.
  surface(ts, row, rgba(255, 50, 50, 255));
  if (std::isfinite(prof.dwpc[s])) surface(prof.dwpc[s], row, rgba(50, 255, 50, 255));
  if (std::isfinite(prof.tmwc[s])) {
    // A row lower the wet-bulb value ran off the panel's bottom edge; with the others it can be read.
    surface(prof.tmwc[s], placer != nullptr ? row : clamp_i32(static_cast<std::int64_t>(to_px(g.bottom)) + 26),
            rgba(0, 220, 220, 180));
  }
}

void parcel_markers(Canvas& c, const SkewTGeometry& g, const SkewTParams& sp, TextPlacer* placer) {
  // Markers belong to the surface-based parcel, while the shading uses the mixed-layer one, so the
  // two need not line up.
  if (!sp.sb_parcel) return;
  const auto& pcl = *sp.sb_parcel;
  const std::array<std::tuple<const char*, double, std::uint32_t>, 3> markers{{
      {"LCL", pcl.lcl_pres, rgba(0, 255, 0, 255)},
      {"LFC", pcl.lfc_pres, rgba(255, 255, 0, 255)},
      {"EL", pcl.el_pres, rgba(255, 100, 255, 255)},
  }};
  for (const auto& [text, p, colour] : markers) {
    // Levels the parcel does not reach are not finite and get no marker; levels exactly on the
    // ends of the axis are left out too.
    if (!std::isfinite(p) || !(p > 100.0 && p < 1050.0)) continue;
    const double y = g.y(p);
    // The tick keeps the level; the label moves off another it would overprint (LCL and LFC close
    // together near the ground).
    std::int32_t ty = clamp_i32(static_cast<std::int64_t>(to_px(y)) - 10);
    // (Its dark box reaches 9 pixels above the letters: that keeps clear too.)
    if (placer != nullptr) ty = placer->place(text, 2, 84, ty, TextPlacer::Moves::Vertical, 9).second;
    draw_text_with_bg_2x(c, text, ty, colour);
    for (int k = -1; k <= 1; ++k) c.draw_line_aa(72.0, y + k, 82.0, y + k, colour);
  }
}

}  // namespace

// With a null placer the label stays at its natural row, even over other text.
void draw_inflow_bracket(Canvas& c, const SkewTGeometry& g, const SkewTParams& sp, TextPlacer* placer) {
  inflow_bracket(c, g, sp, placer);
}
void draw_parcel_markers(Canvas& c, const SkewTGeometry& g, const SkewTParams& sp, TextPlacer* placer) {
  parcel_markers(c, g, sp, placer);
}

// The diagram takes the left 70 percent and the side panel the rest. For 2000 x 1000 that gives a
// diagram width of 1400, a plot of 1275 x 934 and a bottom row of 962. The plot width is positive
// only for widths of 180 or more.
SkewTGeometry SkewTGeometry::of(std::uint32_t width, std::uint32_t height) {
  SkewTGeometry g;
  g.width = width;
  g.height = height;
  const double d = static_cast<double>(width) * 0.7;
  g.diagram_width = d >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(d);
  g.plot_width = static_cast<double>(g.diagram_width) - 125.0;
  g.plot_height = static_cast<double>(height) - 66.0;
  g.bottom = kTop + g.plot_height;
  return g;
}

double SkewTGeometry::y(double p) const { return y_of(p, plot_height); }
double SkewTGeometry::x(double t, double p) const { return x_of(t, p, plot_width); }

std::string format_number(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  // Any decimals value other than 0 gives one decimal place.
  return decimals == 0 ? fmt::format("{:.0f}", value) : fmt::format("{:.1f}", value);
}

// Converts to whole degrees Fahrenheit: 20 C becomes "68F".
std::string surface_label_text(double tmpc) { return format_number(9.0 * tmpc / 5.0 + 32.0, 0) + "F"; }

std::string storm_motion_text(Wind motion) {
  const double s = std::sqrt(motion.first * motion.first + motion.second * motion.second);
  double d = 0.0, speed = 0.0;
  // Written as a negated test so that a NaN motion enters the branch and shows as NaN instead of
  // passing for calm, which shows as "0/0 KT". A motion of (10, 10) gives "225/14 KT".
  if (!(s < 1e-10)) {
    d = std::atan2(motion.first, motion.second) * kDeg + 180.0;
    if (d >= 360.0) d -= 360.0;
    speed = s;
  }
  return fmt::format("{}/{} KT", format_number(d, 0), format_number(speed, 0));
}

cape::Profile parcel_view(const profile::Profile& prof) {
  return cape::Profile::create(prof.pres, prof.hght, prof.tmpc, prof.dwpc, prof.sfc_index);
}

// The view must come from the same profile. The surface index has to be valid in the arrays, since
// it is used without a check. Fields whose inputs are missing mostly keep the initial values of
// SkewTParams.
SkewTParams compute_skewt_params(const profile::Profile& prof, const cape::Profile& view) {
  SkewTParams sp;
  const std::size_t n = prof.size();
  const std::size_t s = prof.sfc_index;
  const double h0 = prof.hght[s];

  sp.sb_parcel = cape::parcelx(view, cape::define_parcel(view, cape::Surface{}));
  sp.sbcape = nan_to_zero(sp.sb_parcel->cape);
  sp.sbcin = nan_to_zero(sp.sb_parcel->cinh);
  sp.lcl_hgt = nan_to_zero(sp.sb_parcel->lcl_hght);
  // Left as NaN when there is no such level, so the panel can show "--"; zero would read as a
  // level at the ground.
  sp.lfc_hgt = sp.sb_parcel->lfc_hght;
  sp.el_hgt = sp.sb_parcel->el_hght;
  sp.ml_parcel = cape::parcelx(view, cape::define_parcel(view, cape::MixedLayer{100.0}));
  sp.mlcape = nan_to_zero(sp.ml_parcel->cape);
  sp.mlcin = nan_to_zero(sp.ml_parcel->cinh);
  sp.mu_parcel = cape::parcelx(view, cape::define_parcel(view, cape::MostUnstable{300.0}));
  sp.mucape = nan_to_zero(sp.mu_parcel->cape);
  sp.mucin = nan_to_zero(sp.mu_parcel->cinh);
  sp.dcape_result = cape::dcape(view);
  sp.dcape_value = sp.dcape_result->dcape;
  // Starts from the most unstable parcel, so that one has to be lifted first.
  const auto eil = cape::effective_inflow_layer(view, &*sp.mu_parcel, 100.0, -250.0);
  sp.eff_inflow_bottom = eil.bottom;
  sp.eff_inflow_top = eil.top;

  auto interp = [&](const std::vector<double>& values, double p) { return prof.interp_by_pressure(values, p); };

  if (n > 2) {
    const double ts = prof.tmpc[s];
    const double t3 = interp(prof.tmpc, prof.pres_at_height(h0 + 3000.0));
    const double t6 = interp(prof.tmpc, prof.pres_at_height(h0 + 6000.0));
    if (std::isfinite(t3)) {
      // Falling temperature counts as positive: 20 C at the surface and -1 C at 3 km give 7.0
      // C/km. The 3-6 km rate also needs the 3 km value, hence the nesting.
      sp.lapse_0_3km = (ts - t3) / 3.0;
      if (std::isfinite(t6)) sp.lapse_3_6km = (t3 - t6) / 3.0;
    }
    const double t700 = interp(prof.tmpc, 700.0), t500 = interp(prof.tmpc, 500.0);
    const double z700 = interp(prof.hght, 700.0), z500 = interp(prof.hght, 500.0);
    if (std::isfinite(t700) && std::isfinite(t500) && std::isfinite(z700) && std::isfinite(z500)) {
      // Divides by the measured thickness in km. With 5 C at 3050 m and -15 C at 5650 m the rate
      // is 20 / 2.6, about 7.7 C/km.
      sp.lapse_700_500 = (t700 - t500) / ((z500 - z700) / 1000.0);
    }
  }

  const double us = prof.u[s], vs = prof.v[s];
  const bool surface_wind = std::isfinite(us) && std::isfinite(vs);
  if (surface_wind) {
    for (int k : {1, 3, 6}) {
      const double pk = prof.pres_at_height(h0 + 1000.0 * k);
      const double uk = interp(prof.u, pk), vk = interp(prof.v, pk);
      if (!std::isfinite(uk) || !std::isfinite(vk)) continue;
      // Length of the vector difference, not the difference of the speeds: from (0, 10) to (40,
      // 40) it is 50.
      const double shear = std::sqrt((uk - us) * (uk - us) + (vk - vs) * (vk - vs));
      (k == 1 ? sp.shear_0_1km : k == 3 ? sp.shear_0_3km : sp.shear_0_6km) = shear;
    }
  }

  if (n >= 2) {
    double sum = 0.0;
    for (std::size_t i = 1; i < n; ++i) {
      const double p0 = prof.pres[i - 1], p1 = prof.pres[i];
      const double w0 = prof.mixr[i - 1], w1 = prof.mixr[i];
      if (!std::isfinite(p0) || !std::isfinite(p1) || !std::isfinite(w0) || !std::isfinite(w1)) continue;
      // Trapezoid rule for the water in each layer: g/kg to kg/kg, hPa to Pa, divided by gravity,
      // giving kg per square metre, which equals mm. From 1000 to 900 hPa with 12 and 8 g/kg it
      // adds about 10.2 mm. Layers with a missing value add nothing.
      sum += ((w0 + w1) / 2.0 / 1000.0) * std::fabs(p0 - p1) * 100.0 / 9.80665;
    }
    sp.pwat = sum;
  }

  const double t850 = interp(prof.tmpc, 850.0), t700 = interp(prof.tmpc, 700.0), t500 = interp(prof.tmpc, 500.0);
  const double td850 = interp(prof.dwpc, 850.0), td700 = interp(prof.dwpc, 700.0);
  if (std::isfinite(t850) && std::isfinite(t700) && std::isfinite(t500) && std::isfinite(td850) &&
      std::isfinite(td700)) {
    // K index: with 850 hPa at 15 and dewpoint 10, 700 hPa at 5 and dewpoint 0, and 500 hPa at
    // -10, it is 25 + 10 - 5 = 30.
    sp.kindex = (t850 - t500) + td850 - (t700 - td700);
  }
  // Tested apart from the K index because it needs nothing from 700 hPa and can exist when that
  // level is missing. The same sounding gives 20 + 25 = 45.
  if (std::isfinite(t850) && std::isfinite(t500) && std::isfinite(td850)) {
    sp.total_totals = (td850 - t500) + (t850 - t500);
  }

  if (surface_wind) {
    double su = 0.0, sv = 0.0;
    int count = 0;
    // 61 samples, one every 100 m from the surface to 6 km, so the mean is weighted by height and
    // not by how densely the levels are reported.
    for (int j = 0; j <= 60; ++j) {
      const double p = prof.pres_at_height(h0 + 6000.0 * j / 60.0);
      if (!std::isfinite(p)) continue;
      const double u = interp(prof.u, p), v = interp(prof.v, p);
      if (!std::isfinite(u) || !std::isfinite(v)) continue;
      su += u;
      sv += v;
      ++count;
    }
    // The mean of the samples that exist: dividing by all 61 would weaken a shallow column's mean.
    if (count > 0) sp.mean_wind_0_6km = {su / count, sv / count};
    const double pt = prof.pres_at_height(h0 + 6000.0);
    const double ut = interp(prof.u, pt), vt = interp(prof.v, pt);
    if (std::isfinite(ut) && std::isfinite(vt)) {
      const double du = ut - us, dv = vt - vs;
      // The floor of 1 avoids dividing by zero; with no shear at all, both storm motions equal the
      // mean wind.
      const double m = std::max(std::sqrt(du * du + dv * dv), 1.0);
      const double k = 14.5788 / m;
      const auto [mu, mv] = sp.mean_wind_0_6km;
      // Adds a vector of length 14.5788 at right angles to the surface-to-6 km shear, clockwise
      // for the right mover and the opposite way for the left. For shear (30, 0) the right mover
      // is the mean wind plus (0, -14.58).
      sp.bunkers_right = {mu + k * dv, mv - k * du};
      sp.bunkers_left = {mu - k * dv, mv + k * du};
    }
  }
  return sp;
}

void draw_profile_trace(Canvas& c, const profile::Profile& prof, bool dewpoint, std::uint32_t colour,
                        double plot_width, double plot_height) {
  const auto& p = prof.pres;
  const auto& v = dewpoint ? prof.dwpc : prof.tmpc;
  if (p.size() < 2) return;
  for (std::size_t i = 1; i < p.size(); ++i) {
    if (!drawable_pair(v[i - 1], v[i], p[i - 1], p[i])) continue;
    // Five parallel copies, making a line about five pixels thick.
    offset_lines(c, x_of(v[i - 1], p[i - 1], plot_width), y_of(p[i - 1], plot_height), x_of(v[i], p[i], plot_width),
                 y_of(p[i], plot_height), -2, 2, colour);
  }
}

void draw_parcel_trace(Canvas& c, const cape::ParcelResult& parcel, std::uint32_t colour, double plot_width,
                       double plot_height) {
  const auto& p = parcel.trace_pres;
  const auto& t = parcel.trace_tvrc;
  if (p.size() < 2 || t.size() < 2) return;
  const std::size_t n = std::min(p.size(), t.size());
  for (std::size_t i = 1; i < n; ++i) {
    if (!drawable_pair(t[i - 1], t[i], p[i - 1], p[i])) continue;
    c.draw_thick_dashed_line(x_of(t[i - 1], p[i - 1], plot_width), y_of(p[i - 1], plot_height),
                             x_of(t[i], p[i], plot_width), y_of(p[i], plot_height), colour, 2, 8.0, 5.0);
  }
}

void draw_text_with_bg_2x(Canvas& c, std::string_view text, std::int32_t y, std::uint32_t colour) {
  const std::uint32_t w = Canvas::text_width_scaled(text, 2);
  const std::int64_t right =
      std::min<std::int64_t>(static_cast<std::int64_t>(w) + 86, static_cast<std::int64_t>(c.width()) - 1);
  // The box leaves a margin of three pixels to the left of the letters and three rows above them.
  // It is cut at the canvas edge, but the text is drawn either way.
  if (right >= 81) fill_span(c, 81, right, static_cast<std::int64_t>(y) - 3, static_cast<std::int64_t>(y) + 22, rgba(10, 10, 22, 200));
  c.draw_text_scaled(text, 84, y, colour, 2);
}

std::vector<SidePanelRow> side_panel_rows(const SkewTParams& sp) {
  auto j = [](double v) { return format_number(v, 0) + " J/KG"; };
  // A level the parcel does not reach is shown as unknown, not as the ground.
  auto m = [](double v) { return std::isnan(v) ? std::string("--") : format_number(v, 0) + " M"; };
  auto l = [](double v) { return format_number(v, 1) + " C/KM"; };
  auto k = [](double v) { return format_number(v, 0) + " KT"; };
  // Offsets count pixels down from the top of the lower half: 13 to the next line, 15 before a
  // heading. A row added in the middle means moving the later offsets. A row without a value is a
  // heading.
  return {
      {6, "CAPE / CIN", std::nullopt},
      {19, "SB CAPE", j(sp.sbcape)},
      {32, "ML CAPE", j(sp.mlcape)},
      {45, "MU CAPE", j(sp.mucape)},
      {58, "SB CIN", j(sp.sbcin)},
      {71, "ML CIN", j(sp.mlcin)},
      {84, "DCAPE", j(sp.dcape_value)},
      {99, "HEIGHTS", std::nullopt},
      {112, "LCL", m(sp.lcl_hgt)},
      {125, "LFC", m(sp.lfc_hgt)},
      {138, "EL", m(sp.el_hgt)},
      {153, "LAPSE RATES", std::nullopt},
      {166, "0-3 KM", l(sp.lapse_0_3km)},
      {179, "3-6 KM", l(sp.lapse_3_6km)},
      {192, "700-500", l(sp.lapse_700_500)},
      {207, "BULK SHEAR", std::nullopt},
      {220, "0-1 KM", k(sp.shear_0_1km)},
      {233, "0-3 KM", k(sp.shear_0_3km)},
      {246, "0-6 KM", k(sp.shear_0_6km)},
      {261, "OTHER", std::nullopt},
      {274, "PWAT", format_number(sp.pwat, 1) + " MM"},
      {287, "K-INDEX", format_number(sp.kindex, 0)},
      {300, "TT", format_number(sp.total_totals, 0)},
      {315, "STORM MOTION", std::nullopt},
      {328, "BNK RM", storm_motion_text(sp.bunkers_right)},
      {341, "BNK LM", storm_motion_text(sp.bunkers_left)},
  };
}

void draw_side_panel(Canvas& c, const profile::Profile& prof, const SkewTParams& sp) {
  const std::int64_t W = c.width(), H = c.height();
  const std::int64_t D = SkewTGeometry::of(c.width(), c.height()).diagram_width;
  const std::int64_t S = W - D;
  const std::int64_t hh = H / 2;
  const std::int64_t cx = D + S / 2, cy = H / 4 + 8;
  // Fits the 60 knot ring into the smaller of panel width and half height with 20 pixels to spare,
  // and never below a radius of 20. For 2000 x 1000 that is 250 - 20 = 230 pixels, or about 3.83
  // per knot.
  const std::int64_t radius = std::max<std::int64_t>(std::min(S, hh) / 2, 40) - 20;
  const double f = static_cast<double>(radius) / 60.0;
  auto at = [&](double u, double v) {
    // Rows grow downwards, so v is subtracted to put northward wind at the top.
    return std::pair<std::int64_t, std::int64_t>{cx + to_px(u * f), cy - to_px(v * f)};
  };
  const std::uint32_t frame = rgba(50, 50, 70, 255), fill = rgba(18, 18, 32, 255);
  const std::uint32_t grid = rgba(55, 55, 65, 255), dim = rgba(140, 140, 150, 255);
  const std::uint32_t title = rgba(100, 180, 255, 255);

  fill_span(c, D, W - 1, 0, hh - 1, fill);
  c.draw_rect(clamp_i32(D), 0, clamp_i32(S), clamp_i32(hh), frame);
  c.draw_text_scaled("HODOGRAPH", clamp_i32(D + 4), 3, title, 1);
  std::int64_t r60 = 0;
  for (int speed : {20, 40, 60}) {
    const std::int64_t r = to_px(speed * f);
    // Keeps the radius of the last ring for the cross lines below, so the largest speed has to
    // stay last in the list.
    r60 = r;
    c.draw_circle(clamp_i32(cx), clamp_i32(cy), clamp_i32(r), grid);
    c.draw_text_scaled(fmt::format("{}", speed), clamp_i32(cx + 2 + r), clamp_i32(H / 4 + 3), dim, 1);
  }
  c.draw_line(clamp_i32(cx - r60), clamp_i32(cy), clamp_i32(cx + r60), clamp_i32(cy), grid);
  c.draw_line(clamp_i32(cx), clamp_i32(cy - r60), clamp_i32(cx), clamp_i32(cy + r60), grid);

  if (prof.size() >= 2) {
    const double h0 = prof.hght[prof.sfc_index];
    if (std::isfinite(h0)) {
      std::optional<std::pair<std::int64_t, std::int64_t>> last;
      // Samples every 100 m up to 12 km above the surface. A piece takes the colour of its upper
      // end, so the one from 2900 to 3000 m is already green.
      for (int j = 0; j <= 120; ++j) {
        const double p = prof.pres_at_height(h0 + 100.0 * j);
        const double u = prof.interp_by_pressure(prof.u, p), v = prof.interp_by_pressure(prof.v, p);
        // A missing sample leaves the last point in place, so the curve bridges the gap with a
        // straight piece.
        if (!std::isfinite(p) || !std::isfinite(u) || !std::isfinite(v)) continue;
        const int agl = 100 * j;
        const std::uint32_t colour = agl < 3000   ? rgba(255, 60, 60, 255)
                                     : agl < 6000 ? rgba(60, 220, 60, 255)
                                     : agl < 9000 ? rgba(60, 120, 255, 255)
                                                  : rgba(180, 80, 220, 255);
        const auto pt = at(u, v);
        // Only the new end has to lie inside the hodograph box. The last point is updated even
        // when nothing is drawn, so the curve comes back in from where it really was.
        if (last && pt.first >= D && pt.first < W && pt.second >= 0 && pt.second < hh) {
          c.draw_line_aa(static_cast<double>(last->first), static_cast<double>(last->second),
                         static_cast<double>(pt.first), static_cast<double>(pt.second), colour);
        }
        last = pt;
      }
    }
    if (std::isfinite(sp.bunkers_right.first) && std::isfinite(sp.bunkers_right.second)) {
      const auto [bx, by] = at(sp.bunkers_right.first, sp.bunkers_right.second);
      // A nine pixel cross marks the right-moving storm; the circle further down marks the mean
      // wind.
      fill_span(c, bx - 4, bx + 4, by, by, rgba(255, 200, 60, 255));
      fill_span(c, bx, bx, by - 4, by + 4, rgba(255, 200, 60, 255));
    }
    if (std::isfinite(sp.mean_wind_0_6km.first) && std::isfinite(sp.mean_wind_0_6km.second)) {
      const auto [mx, my] = at(sp.mean_wind_0_6km.first, sp.mean_wind_0_6km.second);
      c.draw_circle(clamp_i32(mx), clamp_i32(my), 4, rgba(200, 200, 200, 255));
    }
    const std::array<std::pair<const char*, std::uint32_t>, 4> legend{{
        {"0-3KM", rgba(255, 60, 60, 255)},
        {"3-6KM", rgba(60, 220, 60, 255)},
        {"6-9KM", rgba(60, 120, 255, 255)},
        {"9-12KM", rgba(180, 80, 220, 255)},
    }};
    for (std::int64_t j = 0; j < 4; ++j) {
      // Four rows, 12 pixels apart, the last starting 16 above the bottom of the hodograph box.
      const std::int64_t y0 = hh - 52 + 12 * j;
      fill_span(c, D + 4, D + 13, y0 + 2, y0 + 7, legend[static_cast<std::size_t>(j)].second);
      c.draw_text_scaled(legend[static_cast<std::size_t>(j)].first, clamp_i32(D + 18), clamp_i32(y0), dim, 1);
    }
  }

  fill_span(c, D, W - 1, hh, H - 1, fill);
  // Takes H - hh, not hh, so an odd height leaves no uncovered row: 1001 splits into 500 and 501.
  c.draw_rect(clamp_i32(D), clamp_i32(hh), clamp_i32(S), clamp_i32(H - hh), frame);
  for (const auto& row : side_panel_rows(sp)) {
    const std::int32_t y = clamp_i32(hh + row.offset);
    if (!row.value) {
      c.draw_text_scaled(row.label, clamp_i32(D + 6), y, title, 1);
      continue;
    }
    c.draw_text_scaled(row.label, clamp_i32(D + 6), y, dim, 1);
    const std::int64_t w = Canvas::text_width_scaled(*row.value, 1);
    // Right-aligned, ending 8 pixels from the panel edge.
    c.draw_text_scaled(*row.value, clamp_i32(W - 8 - w), y, rgba(230, 230, 230, 255), 1);
  }
}

std::vector<std::uint8_t> render_skewt(const profile::Profile& prof, std::uint32_t width, std::uint32_t height) {
  auto c = Canvas::create(width, height);
  // One converted view serves both the parcel calculations and the shading, so the two agree on
  // the environment.
  const auto view = parcel_view(prof);
  const SkewTParams sp = compute_skewt_params(prof, view);
  const auto g = SkewTGeometry::of(width, height);
  draw_mixing_ratio_lines(c, g);
  draw_moist_adiabats(c, g);
  draw_dry_adiabats(c, g);
  draw_isobars_and_isotherms(c, g);
  draw_shading(c, g, sp, view);
  draw_traces(c, g, prof, sp);
  draw_barbs(c, g, prof);
  draw_omega(c, g, prof);
  // The axis labels hold their places; the height marks, the inflow label, the surface values and
  // the parcel markers are kept off them and off each other.
  TextPlacer placer({0, 0, static_cast<std::int64_t>(width), static_cast<std::int64_t>(height)});
  // Reserving must come before the first label is placed, or a movable label could take the spot
  // of an axis label drawn later.
  for_each_axis_label(g, [&](const std::string& text, std::int32_t x, std::int32_t y, std::uint32_t,
                             std::int32_t scale) { placer.reserve(text, scale, x, y); });
  draw_height_marks(c, g, prof, &placer);
  draw_inflow_bracket(c, g, sp, &placer);
  draw_labels(c, g, prof, &placer);
  draw_parcel_markers(c, g, sp, &placer);
  // Comes last because its opaque background covers grid lines that run past the diagram's right
  // edge, such as the upper part of the warm isotherms.
  draw_side_panel(c, prof, sp);
  // Moves the pixels out without copying; the canvas is not used again.
  return std::move(c).take_pixels();
}

}  // namespace soundkit::render::skewt
