// The panels of real and analytic soundings: the GFS column fixture (read through the sounding bridge)
// and the Weisman-Klemp profile, against reviewed reference images (quarter size, compared with a
// tolerance; CORVANE_UPDATE_CHART_REFERENCES=1 rewrites them after a review).

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>

#include "corvane_test/reference_maps.hpp"
#include "python/sounding_request.hpp"
#include "sounding/bridge.hpp"
#include "soundkit/render/canvas.hpp"
#include "soundkit/render/hodograph.hpp"
#include "soundkit/render/panels.hpp"
#include "soundkit/render/skewt.hpp"
#include "wk82.hpp"

namespace {

namespace fs = std::filesystem;
namespace sk = soundkit::render;
using sk::canvas::Canvas;

// Renders a skew-T, a hodograph and a storm slinky for two profiles and compares each with a
// stored PNG, then checks two skew-T features by pixel colour. gfs_sounding() and wk82_profile()
// supply the profiles, and check_panels() takes either through the three renderers, wrapping the
// raw bytes with image() for the comparison. The variable named here is handed to each comparison,
// which can then rewrite the reference.
constexpr const char* kUpdate = "CORVANE_UPDATE_CHART_REFERENCES";

corvane_sounding::bridge::NativeSounding gfs_sounding() {
  std::ifstream in(fs::path(CORVANE_TEST_DATA_DIR) / "sounding" / "gfs_2p50_32.5N_97.5W.json");
  std::stringstream text;
  text << in.rdbuf();
  auto column = corvane_python::parse_sounding_column_json(text.str());
  EXPECT_TRUE(column);
  auto sounding = corvane_sounding::bridge::NativeSounding::from_column(*column);
  EXPECT_TRUE(sounding);
  return std::move(sounding).value();
}

// The wind goes from (-10, 0) m/s at the ground through (0, 10) at 2 km to (20, 10) at 6 km and
// stays there above, because both height terms are clamped.
soundkit::profile::Profile wk82_profile() {
  const auto c = soundkit_test::weisman_klemp(81, 16000.0);
  std::vector<double> u, v;
  for (double z : c.z) {
    // A quarter circle of 10 m/s radius in the lowest 2 km, then straight westerly shear to 6 km (kt).
    const double a = std::min(z, 2000.0) / 2000.0 * std::numbers::pi / 2;
    const double ms_u = -10.0 * std::cos(a) + std::clamp(z - 2000.0, 0.0, 4000.0) / 4000.0 * 20.0;
    // The two constants cancel, leaving v = 10 sin(a), which rises from 0 to 10 m/s.
    const double ms_v = 10.0 * std::sin(a) - 10.0 + 10.0;
    u.push_back(ms_u * 1.9438444924406046);
    v.push_back(ms_v * 1.9438444924406046);
  }
  auto prof = soundkit::profile::Profile::from_uv(c.p, c.z, c.t, c.td, u, v, {}, {"WK82", "analytic", 0, 0, 0});
  return std::move(prof).value();
}

// The bytes carry no size of their own, so w and h must be those the panel was drawn with.
corvane_render::RgbaImage image(std::vector<std::uint8_t> pixels, std::uint32_t w, std::uint32_t h) {
  corvane_render::RgbaImage out;
  out.width = w;
  out.height = h;
  out.pixels = std::move(pixels);
  return out;
}

fs::path reference(const std::string& name) { return fs::path(CORVANE_TEST_DATA_DIR) / "soundkit" / (name + ".png"); }

// The chart's slinky points: the surface parcel's trace levels, storm-relative to the right mover.
std::vector<sk::panels::SlinkyPoint> slinky_points(const soundkit::profile::Profile& prof) {
  std::vector<sk::panels::SlinkyPoint> out;
  const auto view = sk::skewt::parcel_view(prof);
  const auto sp = sk::skewt::compute_skewt_params(prof, view);
  const auto& [ru, rv] = sp.bunkers_right;
  for (double p : sp.sb_parcel->trace_pres) {
    // Trace levels are pressures; heights are made relative to the ground by subtracting the
    // surface level's height, not the first level's.
    const double h = prof.interp_by_pressure(prof.hght, p) - prof.hght[prof.sfc_index];
    const double u = prof.interp_by_pressure(prof.u, p), v = prof.interp_by_pressure(prof.v, p);
    // Levels below ground or without a finite height or wind are dropped, since a single NaN would
    // spoil the drawn path. The storm motion is subtracted here, so callers get storm-relative
    // winds.
    if (std::isfinite(h) && h >= 0 && std::isfinite(u) && std::isfinite(v)) out.push_back({h, u - ru, v - rv});
  }
  return out;
}

void check_panels(const soundkit::profile::Profile& prof, const std::string& name) {
  corvane_test::check_map_reference(image(sk::skewt::render_skewt(prof, 1680, 1120), 1680, 1120),
                                    reference(name + "_skewt"), kUpdate);
  auto data = sk::hodograph::hodograph_data_from_profile(prof);
  // A failed assertion leaves only this helper, after the skew-T has been compared but before the
  // other two panels.
  ASSERT_TRUE(data) << data.error().message();
  auto hodo = Canvas::create(720, 600);
  sk::hodograph::draw_hodograph(hodo, *data, 0, 0, 720, 600);
  corvane_test::check_map_reference(image(hodo.pixels(), 720, 600), reference(name + "_hodograph"), kUpdate);
  auto slinky = Canvas::create(720, 520);
  const auto points = slinky_points(prof);
  sk::panels::draw_storm_slinky(slinky, points, std::nullopt, 0, 0, 720, 520);
  corvane_test::check_map_reference(image(slinky.pixels(), 720, 520), reference(name + "_slinky"), kUpdate);
}

TEST(ChartReferences, GfsColumnPanels) { check_panels(gfs_sounding().profile, "gfs_32.5N_97.5W"); }

TEST(ChartReferences, WeismanKlempPanels) { check_panels(wk82_profile(), "wk82"); }

TEST(ChartReferences, GfsLclMarkerAtTheBoltonLcl) {
  const auto sounding = gfs_sounding();
  const auto img = sk::skewt::render_skewt(sounding.profile, 1680, 1120);
  // The geometry must be built for the size of the rendered image, or its rows would not match the
  // pixels.
  const auto g = sk::skewt::SkewTGeometry::of(1680, 1120);
  // numpy: Bolton (1980) LCL of the surface parcel (980.76 hPa, 24.1 C, 18.15 C) is 898.62 hPa.
  const int expected = static_cast<int>(g.y(898.622100792091));
  int found = -1;
  // The search reaches 6 rows either way although only 3 are accepted, so a slightly misplaced
  // marker is reported with its offset instead of as missing. It runs downwards and stops at the
  // first match.
  for (int y = expected - 6; y <= expected + 6 && found < 0; ++y) {
    const std::size_t i = (static_cast<std::size_t>(y) * 1680 + 77) * 4;
    // Green means low red and blue here. The blue limit matters because the inflow bracket stands
    // in the same column, 77, and is expected to have blue above 150.
    if (img[i] <= 80 && img[i + 1] >= 150 && img[i + 2] <= 80) found = y;
  }
  ASSERT_GE(found, 0);
  EXPECT_LE(std::abs(found - expected), 3);
  // The inflow layer of this column exists: its bracket stands at x = 76 .. 79.
  const auto sp = sk::skewt::compute_skewt_params(sounding.profile, sk::skewt::parcel_view(sounding.profile));
  // Must come before the row is computed: converting a NaN to an integer index is undefined.
  ASSERT_TRUE(std::isfinite(sp.eff_inflow_bottom));
  const std::size_t mid = (static_cast<std::size_t>(g.y((sp.eff_inflow_bottom + sp.eff_inflow_top) / 2)) * 1680 + 77) * 4;
  EXPECT_GT(img[mid + 1], 150);
  EXPECT_GT(img[mid + 2], 150);
}

}  // namespace
