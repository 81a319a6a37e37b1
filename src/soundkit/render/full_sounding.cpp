/*
 * Draws a sounding chart into one RGBA buffer and encodes that buffer as PNG bytes. The title and
 * the storm slinky are drawn straight on the chart canvas; its pixels are then taken out, and the
 * Skew-T, hodograph and parameter table are blended in from buffers of their own. The separator
 * lines are written into the raw bytes after that, so no panel can cover them. Drawing and
 * encoding can be called separately by a caller that wants to change the pixels in between.
 */
#include "soundkit/render/full_sounding.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "render/png.hpp"
#include "soundkit/render/canvas.hpp"
#include "soundkit/render/hodograph.hpp"
#include "soundkit/render/panels.hpp"
#include "soundkit/render/param_table.hpp"
#include "soundkit/render/skewt.hpp"

namespace soundkit::render::compositor {

namespace {

constexpr std::uint32_t kTitleBand = canvas::rgba(30, 30, 50);
constexpr std::uint32_t kTitleText = canvas::rgba(230, 230, 230);
constexpr std::uint8_t kSeparator[3] = {50, 50, 70};

// Source-alpha compositing in 32-bit floats; the destination becomes opaque. An opaque source pixel
// gives its own colour and a transparent one leaves the destination's, exactly as the float rule does,
// so those two (most of a panel) skip the arithmetic, and runs of opaque ones are copied as blocks.
void composite(std::vector<std::uint8_t>& dst, std::uint32_t dst_w, std::uint32_t dst_h,
               const std::vector<std::uint8_t>& src, std::uint32_t src_w, std::uint32_t src_h, std::uint32_t ox,
               std::uint32_t oy) {
  for (std::uint32_t r = 0; r < src_h; ++r) {
    // The sum is made in 64 bits so that a large offset cannot wrap round and pass the bounds
    // test. Rows and columns beyond the destination are clipped.
    const std::uint64_t dy = static_cast<std::uint64_t>(oy) + r;
    if (dy >= dst_h) break;
    for (std::uint32_t c = 0; c < src_w; ++c) {
      const std::uint64_t dx = static_cast<std::uint64_t>(ox) + c;
      if (dx >= dst_w) break;
      const std::size_t si = (static_cast<std::size_t>(r) * src_w + c) * 4;
      // A source shorter than its stated size leaves the destination untouched there. The
      // destination has no such test, so it must hold dst_w * dst_h * 4 bytes.
      if (si + 3 >= src.size()) continue;
      std::uint8_t* d = dst.data() + (static_cast<std::size_t>(dy) * dst_w + dx) * 4;
      if (src[si + 3] == 255) {
        // A run of opaque pixels is copied whole: their colour, and their alpha is the 255 due.
        std::uint32_t n = 1;
        while (c + n < src_w && dx + n < dst_w && si + 4 * n + 3 < src.size() && src[si + 4 * n + 3] == 255) ++n;
        std::memcpy(d, &src[si], 4 * static_cast<std::size_t>(n));
        // The loop's own increment makes the last step: a run of 5 from column 10 sets c to 14,
        // and the next pass starts at 15.
        c += n - 1;
        continue;
      }
      if (src[si + 3] == 0) {
        d[3] = 255;
        continue;
      }
      const float a = static_cast<float>(src[si + 3]) / 255.0f;
      for (int ch = 0; ch < 3; ++ch) {
        // The cast drops the fraction: 200 at alpha 128 over 100 gives 150.196, stored as 150.
        const float v = a * static_cast<float>(src[si + ch]) + (1.0f - a) * static_cast<float>(d[ch]);
        d[ch] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
      }
      d[3] = 255;
    }
  }
}

// Uses the chart's row width and checks no bounds, so it fits only the full chart buffer with x
// and y inside it.
void separator(std::vector<std::uint8_t>& px, std::uint32_t x, std::uint32_t y) {
  std::uint8_t* d = px.data() + (static_cast<std::size_t>(y) * kChartWidth + x) * 4;
  d[0] = kSeparator[0];
  d[1] = kSeparator[1];
  d[2] = kSeparator[2];
  d[3] = 255;
}

}  // namespace

std::string chart_title(const profile::Profile& prof) {
  const auto& st = prof.station;
  if (st.station_id.empty() && st.valid_time.empty()) return "corvane Sounding Analysis";
  return "corvane Sounding Analysis - " + st.station_id + " " + st.valid_time;
}

std::vector<std::uint8_t> render_full_sounding_pixels(const profile::Profile& prof, const ComputedParams& params,
                                                      ChartParts parts) {
  auto chart = canvas::Canvas::create(kChartWidth, kChartHeight);
  if (parts.title_band) {
    chart.fill_rect(0, 0, static_cast<std::int32_t>(kChartWidth), 44, kTitleBand);
    const std::string title = chart_title(prof);
    // Centred on x = 1200, half the chart width: a title 300 pixels wide starts at 1050.
    const auto w = static_cast<std::int64_t>(canvas::Canvas::text_width_scaled(title, 1));
    chart.draw_text_scaled(title, static_cast<std::int32_t>(1200 - w / 2), 12, kTitleText, 1);
  }

  // The Skew-T, the hodograph (on a canvas of its own) and the table are composited after the slinky
  // has drawn in place; their regions do not overlap, so the order does not show.
  // (A text-box log, when one records, places each panel's texts where the panel lands.)
  const auto skew = [&] {
    // The lambda ends the life of this origin before the hodograph sets its own. Its values must
    // match the offsets given to composite below.
    const canvas::TextBoxLog::Origin at(0, 44);
    return skewt::render_skewt(prof, 1680, 1120);
  }();
  std::vector<std::uint8_t> hodo_px;
  // On an error the pixel buffer stays empty, the hodograph is not composited, and the rest of the
  // chart is still drawn.
  if (const auto data = hodograph::hodograph_data_from_profile(prof)) {
    const canvas::TextBoxLog::Origin at(1680, 44);
    auto hodo = canvas::Canvas::create(720, 600);
    hodograph::draw_hodograph(hodo, *data, 0, 0, 720, 600);
    hodo_px = std::move(hodo).take_pixels();
  }

  std::vector<panels::SlinkyPoint> points;
  const auto& rm = params.bunkers_right;
  // Without a storm motion or a parcel trace the list stays empty, but the slinky panel is still
  // drawn.
  if (std::isfinite(rm.u) && std::isfinite(rm.v) && !params.sfcpcl.trace_pres.empty()) {
    const double hsfc = prof.hght[prof.sfc_index];
    for (const double p : params.sfcpcl.trace_pres) {
      // The negated test also rejects NaN, and the second one rejects infinity.
      if (!(p > 0.0) || !std::isfinite(p)) continue;
      const double h = prof.interp_by_pressure(prof.hght, p);
      if (!std::isfinite(h)) continue;
      const double agl = h - hsfc;
      if (agl < 0.0) continue;
      const double u = prof.interp_by_pressure(prof.u, p);
      const double v = prof.interp_by_pressure(prof.v, p);
      if (!std::isfinite(u) || !std::isfinite(v)) continue;
      // Winds are stored relative to the right mover: u = 30 with a motion of 10 becomes 20.
      points.push_back({agl, u - rm.u, v - rm.v});
    }
  }
  // The panel fills the right column between the hodograph, which ends at 44 + 600 = 644, and the
  // table, which begins at 644 + 520 = 1164.
  panels::draw_storm_slinky(chart, points, std::nullopt, 1680, 644, 720, 520);

  auto px = std::move(chart).take_pixels();
  composite(px, kChartWidth, kChartHeight, skew, 1680, 1120, 0, 44);
  if (!hodo_px.empty()) composite(px, kChartWidth, kChartHeight, hodo_px, 720, 600, 1680, 44);
  if (parts.parameter_table) {
    const auto table = param_table::build_param_table(prof, params);
    // The 636 rows are what remains of 1800 below row 1164. The returned size is used for
    // blending, and composite clips what would stick out.
    const auto buf = param_table::render_sized(table, kChartWidth, 636);
    if (buf.width > 0 && buf.height > 0) {
      composite(px, kChartWidth, kChartHeight, buf.pixels, static_cast<std::uint32_t>(buf.width),
                static_cast<std::uint32_t>(buf.height), 0, 1164);
    }
    for (std::uint32_t x = 0; x < kChartWidth; ++x) separator(px, x, 1164);
  }
  // Rows 44 to 1163 are the 1120 rows of the Skew-T, so the line stops just above the table.
  for (std::uint32_t y = 44; y <= 1163; ++y) separator(px, 1680, y);
  for (std::uint32_t x = 1680; x < kChartWidth; ++x) separator(px, x, 644);
  return px;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_chart_png(std::span<const std::uint8_t> rgba,
                                                                       std::uint32_t width, std::uint32_t height) {
  // The temporary vector selects the rvalue overload, so this call copies the pixels and does not
  // call itself.
  return encode_chart_png(std::vector<std::uint8_t>(rgba.begin(), rgba.end()), width, height);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_chart_png(std::vector<std::uint8_t>&& rgba,
                                                                       std::uint32_t width, std::uint32_t height) {
  corvane_render::RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels = std::move(rgba);
  corvane_render::PngWriteOptions options;
  options.compression = corvane_render::PngCompression::Fast;
  auto [bytes, ms] = corvane_render::encode_rgba_png_profile_with_options(image, options);
  (void)ms;
  // Empty output is the only sign of failure looked at here.
  if (bytes.empty()) return std::unexpected(std::string("PNG encode"));
  // A structured binding is not moved implicitly on return, so without the explicit move the bytes
  // would be copied.
  return std::move(bytes);
}

std::expected<std::vector<std::uint8_t>, std::string> render_full_sounding(const profile::Profile& prof,
                                                                           const ComputedParams& params) {
  // As px is const, this picks the span overload, which copies the pixels for the encoder.
  const auto px = render_full_sounding_pixels(prof, params);
  return encode_chart_png(px, kChartWidth, kChartHeight);
}

}  // namespace soundkit::render::compositor
