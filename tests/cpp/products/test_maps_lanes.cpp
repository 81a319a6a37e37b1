// Real lane maps drawn end to end: a decoded GFS field becomes a severe-weather request on the frame
// the lanes choose for a domain, and the rendered image is compared with a reviewed reference
// (kept at a quarter of the size) within a tolerance. The fields are
// the real samples in tests/data/collection.
// CORVANE_UPDATE_LANE_REFERENCES=1 rewrites the references (full-size copies go to the temp folder).
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "io/extract.hpp"
#include "products/direct/direct.hpp"
#include "products/frame/presentation_frame.hpp"
#include "products/frame/shared_context.hpp"
#include "products/runtime/surface_decode.hpp"
#include "render/layout.hpp"
#include "render/png.hpp"
#include "render/render.hpp"
#include "render/settings.hpp"
#include "corvane_test/reference_maps.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/fixed_basemap.hpp"
#include "products/places/render_environment.hpp"

namespace corvane_products {
namespace {

namespace fs = std::filesystem;
using corvane_render::RgbaImage;

// Stays empty when the shared samples can't be found, so each test asks for it before any helper
// dereferences it.
std::optional<fs::path> g_shared;
fs::path g_basemap;

// Registered while the globals are initialised, which happens before the tests run. The two
// variables above are handed over by reference and must stay declared first, because globals in
// one source file are initialised from top to bottom. GoogleTest takes ownership of the
// environment and deletes it, so nothing here may do so.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new corvane_test::FixedBasemapEnv("corvane_lane_maps_", g_shared, g_basemap));

// Stream buffer iterators copy the bytes as they are, whitespace included. A file that can't be
// opened gives an empty vector and no error, so callers have to treat empty as a failure.
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

RgbaImage read_png(const fs::path& path) {
  return corvane_test::read_png_rgba(path);
}

// The name is the file stem of the reference under tests/data/products. The variable's name is
// passed on so that the shared checker knows which switch asks for a rewrite.
void check_against_reference(const RgbaImage& full, const std::string& name) {
  corvane_test::check_map_reference(full,
                                    fs::path(CORVANE_SOURCE_ROOT) / "tests/data/products" / (name + ".png"),
                                    "CORVANE_UPDATE_LANE_REFERENCES");
}

// GFS surface-based CAPE as severe-weather product 0 on the frame the lanes choose for the bounds.
RgbaImage gfs_sbcape_map(const BoundsBox& bounds, std::optional<corvane_render::ProjectionFrame>* frame) {
  const auto bytes = read_bytes(*g_shared / "grib2-noaa" / "gfs.t00z.pgrb2.2p50.f000");
  auto surface = decode_surface_fields(bytes);
  // ASSERT macros return void and so can't be used in a function with a result. Each step
  // therefore records its failure with EXPECT and then returns an empty image by hand.
  EXPECT_TRUE(surface && surface->native_sbcape_jkg);
  if (!surface || !surface->native_sbcape_jkg) return {};
  // The range constructors convert element by element, which gives the map builder float
  // coordinates whatever type the decoder keeps.
  const std::vector<float> lat(surface->lat_deg.begin(), surface->lat_deg.end());
  const std::vector<float> lon(surface->lon_deg.begin(), surface->lon_deg.end());
  const std::uint32_t width = 1200, height = 900;
  // The projected map is built to this aspect, so it has to be worked out first, from the same
  // mode, width and height as the final image.
  const double aspect = corvane_render::map_frame_aspect_ratio_for_mode_with_chrome_scale(
      corvane_render::ProductVisualMode::SevereDiagnostic, width, height, true, true,
      corvane_render::ChromeScale{}, corvane_products::render_settings_from_environment().plot_style);
  auto map = build_projected_map_with_projection(lat, lon, surface->projection, aspect, bounds, corvane_products::render_settings_from_environment(),
                                                 FrameSettings{});
  EXPECT_TRUE(map) << (map ? "" : map.error());
  // The frame is handed out only past this point, so a caller whose frame is still empty knows
  // that decoding or projection failed. A later failure leaves the frame set and the image empty.
  if (!map) return {};
  *frame = map->projection;
  auto grid = surface->core_grid();
  EXPECT_TRUE(grid);
  auto field = shared_context::WeatherPanelField::make(*corvane_render::weather_product_from_index(0), "J/kg",
                                                       *surface->native_sbcape_jkg);
  const auto subtitle = shared_context::model_time_subtitle_with_lead_label(corvane_core::ModelId::Gfs,
                                                                            "20250322", 0, 0, "F000");
  // With a lead of 0 hours the valid time equals the start of the run, so 20250322 at cycle 0
  // reads 03/22 00Z twice.
  EXPECT_EQ(subtitle, "Init 03/22 00Z | F000 | Valid 03/22 00Z | GFS");
  auto request =
      shared_context::build_weather_map_request(*grid, *map, field, width, height, subtitle, "J/kg");
  EXPECT_TRUE(request);
  if (!request) return {};
  auto image = corvane_render::NativeRenderer{}.render_image(*request, corvane_products::render_settings_from_environment());
  EXPECT_TRUE(image) << (image ? "" : image.error().message());
  // The image is moved out of the result to avoid copying the pixels. A failed render was recorded
  // on the line above and comes back as an empty image.
  return image ? std::move(*image) : RgbaImage{};
}

TEST(LaneMaps, GfsSbcapeOnTheGlobeIsRobinson) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  std::optional<corvane_render::ProjectionFrame> frame;
  // Bounds are given as west, east, south, north.
  const auto image = gfs_sbcape_map({-180, 180, -90, 90}, &frame);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(std::holds_alternative<corvane_render::projection_spec::Robinson>(frame->spec.value));
  // Checking the size first stops the test on the empty image of a failed render, before the
  // reference comparison.
  ASSERT_EQ(image.width, 1200u);
  ASSERT_EQ(image.height, 900u);
  check_against_reference(image, "ref_lane_gfs_sbcape_global");
}

TEST(LaneMaps, GfsSbcapeOverConusIsLambert) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  std::optional<corvane_render::ProjectionFrame> frame;
  const auto image = gfs_sbcape_map({-125, -66, 22, 51}, &frame);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(std::holds_alternative<corvane_render::projection_spec::LambertConformal>(frame->spec.value));
  // The origin is a set latitude and not the middle of the box, which would be (22 + 51) / 2 =
  // 36.5.
  EXPECT_EQ(frame->origin_latitude, 39.0);
  check_against_reference(image, "ref_lane_gfs_sbcape_conus");
}

// ------------------------------------------------------------------------------ direct lane maps

using corvane_core::FieldSelector;

// Whole GRIB2 messages only (a file cut inside its fifth message keeps the first four).
std::vector<std::uint8_t> complete_messages(std::vector<std::uint8_t> bytes) {
  // Walks from header to header by each message's own length, so the start of the next message is
  // never searched for. The offset always stands just after the last whole message.
  std::size_t at = 0;
  // A GRIB2 message opens with a 16-byte section, so the size test comes first to keep the reads
  // up to byte 15 inside the buffer. Other bytes between or after messages end the walk.
  while (at + 16 <= bytes.size() && std::equal(bytes.begin() + at, bytes.begin() + at + 4, "GRIB")) {
    std::uint64_t len = 0;
    // The total length is a big-endian 64-bit number in bytes 8 to 15. For example, six zero bytes
    // followed by 1 and 44 give 1 * 256 + 44 = 300.
    for (int i = 8; i < 16; ++i) len = (len << 8) | bytes[at + i];
    // A length below 16 can't cover its own header, and a length of 0 would keep the loop on the
    // same spot forever. A length running past the end marks the cut message.
    if (len < 16 || at + len > bytes.size()) break;
    at += len;
  }
  // Drops the cut message and whatever follows it. If the first bytes aren't a message the result
  // is empty, which direct_map turns into no map.
  bytes.resize(at);
  return bytes;
}

// Keeps the request beside the written PNG so that a test can render it again or look at its
// field.
struct DirectMap {
  corvane_render::MapRenderRequest request;
  fs::path png;
};

// One catalogue recipe from a shared sample, through the direct builder on its presentation frame,
// written by the renderer's PNG driver at 1400 x 1100.
std::optional<DirectMap> direct_map(corvane_core::ModelId model, const char* file, std::string_view slug,
                                    bool with_surface_pressure, const std::string& png_name) {
  // A missing file and a file without one whole message both arrive here as empty bytes and end in
  // no map.
  auto bytes = complete_messages(read_bytes(*g_shared / "grib2-noaa" / file));
  const auto* recipe = corvane_models::plot_recipe(slug);
  EXPECT_NE(recipe, nullptr) << slug;
  if (recipe == nullptr || bytes.empty()) return std::nullopt;
  std::vector<FieldSelector> selectors;
  // A recipe may leave slots null or without a selector, and two slots may share one. Each
  // distinct selector is asked for once, in slot order.
  for (const auto* slot : {recipe->fill, recipe->contour, recipe->wind_u, recipe->wind_v}) {
    if (slot != nullptr && slot->selector &&
        std::ranges::find(selectors, *slot->selector) == selectors.end()) {
      selectors.push_back(*slot->selector);
    }
  }
  // Surface pressure is requested on top of the recipe's slots and reaches the builder in the same
  // field map.
  if (with_surface_pressure) {
    selectors.push_back(
        FieldSelector{corvane_core::CanonicalField::Pressure, corvane_core::VerticalSelector::surface(), {}});
  }
  auto got = corvane_io::extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
      model, bytes, std::nullopt, selectors, std::nullopt, std::nullopt);
  EXPECT_TRUE(got) << (got ? "" : got.error().message());
  if (!got) return std::nullopt;
  // A partial extraction can succeed and still lack fields, so the list of missing selectors has
  // to be checked separately.
  EXPECT_TRUE(got->missing.empty()) << slug;
  direct::FieldMap fields;
  // Fields are keyed by selector, which is how the fill is looked up below and how the builder is
  // handed the other layers.
  for (auto& f : got->fields) fields.emplace(f.selector, std::move(f));
  // The slug must name a recipe whose fill slot has a selector. If that field was not extracted,
  // at() throws and GoogleTest reports the exception as a failure.
  const auto& fill = fields.at(*recipe->fill->selector);
  // The same box as the built-in "conus" region.
  const BoundsBox conus{-127, -66, 23, 51.5};
  const std::uint32_t width = 1400, height = 1100;
  // The mode follows from the recipe and the fill's kind of level. It is needed before the aspect,
  // which depends on it.
  const auto mode = direct::visual_mode_for_direct_recipe(*recipe, fill.selector.vertical.kind, false);
  const double aspect = corvane_render::map_frame_aspect_ratio_for_mode_with_domain_frame_and_chrome_scale(
      mode, width, height, true, true, shared_context::static_chrome_scale({}), true, corvane_products::render_settings_from_environment().plot_style);
  auto map = build_projected_map_with_projection(fill.grid.lat_deg(), fill.grid.lon_deg(),
                                                 fill.native_projection, aspect, conus, corvane_products::render_settings_from_environment(),
                                                 FrameSettings{});
  EXPECT_TRUE(map) << (map ? "" : map.error());
  if (!map) return std::nullopt;
  direct::RenderCaches caches;
  // The map is moved into the builder and must not be used after this call.
  auto built = direct::build_render_request(*recipe, fill, fields, std::move(*map), conus, width, height,
                                            caches, 0, 1, std::nullopt);
  EXPECT_TRUE(built) << (built ? "" : built.error().message());
  if (!built) return std::nullopt;
  // A fixed subtitle replaces the builder's text before the PNG is written, so the compared
  // picture carries no run-dependent text there.
  built->request.subtitle_left = "test sample";
  // PNGs share the folder of the test basemap, so each call needs its own png_name or it would
  // overwrite an earlier picture.
  DirectMap out{std::move(built->request), fs::path(g_basemap) / (png_name + ".png")};
  auto saved = corvane_render::save_png_profile_with_options_and_style(
      out.request, out.png, {}, corvane_render::RenderSettings{});
  EXPECT_TRUE(saved) << (saved ? "" : saved.error().message());
  // Any value counts as set, even an empty one or 0, since only the presence of the variable is
  // tested.
  if (std::getenv("CORVANE_UPDATE_LANE_REFERENCES"))
    fs::copy_file(out.png, fs::temp_directory_path() / (png_name + "_full.png"),
                  fs::copy_options::overwrite_existing);
  return out;
}

// The size must match before the comparison. A failed ASSERT leaves only this helper, and the
// calling test carries on.
void check_png_against_reference(const fs::path& png, const std::string& name) {
  const auto image = read_png(png);
  ASSERT_EQ(image.width, 1400u);
  ASSERT_EQ(image.height, 1100u);
  check_against_reference(image, name);
}

TEST(DirectLaneMaps, Nam500HeightsAndIsotachs) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  ::unsetenv("CORVANE_WIND_STREAMLINES");
  const auto m =
      direct_map(corvane_core::ModelId::Nam, "eta.grb", "500mb_height_winds", false, "ref_direct_nam_500mb");
  ASSERT_TRUE(m);
  check_png_against_reference(m->png, "ref_direct_nam_500mb");
  // The same request twice gives the same bytes.
  const fs::path again = g_basemap / "again.png";
  ASSERT_TRUE(corvane_render::save_png_profile_with_options_and_style(
      m->request, again, {}, corvane_render::RenderSettings{}));
  // Compares the encoded files byte for byte, which is stricter than the tolerance used against
  // the reference.
  EXPECT_EQ(read_bytes(again), read_bytes(m->png));
}

TEST(DirectLaneMaps, Nam850WithTerrainBelowGround) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  const auto m = direct_map(corvane_core::ModelId::Nam, "eta.grb", "850mb_temperature_height_winds", true,
                            "ref_direct_nam_850mb_terrain");
  ASSERT_TRUE(m);
  check_png_against_reference(m->png, "ref_direct_nam_850mb_terrain");
}

TEST(DirectLaneMaps, GfsMslpAndWinds) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  const auto m = direct_map(corvane_core::ModelId::Gfs, "gfs.t00z.pgrb2.2p50.f000", "mslp_10m_winds", false,
                            "ref_direct_gfs_mslp");
  ASSERT_TRUE(m);
  check_png_against_reference(m->png, "ref_direct_gfs_mslp");
}

TEST(DirectLaneMaps, HrrrSurfaceMaps) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  // The dewpoint and smoke maps only have to build and save. Of the three, reflectivity alone is
  // compared with a reference picture.
  const auto dew =
      direct_map(corvane_core::ModelId::Hrrr, "dpt2m.grib2", "2m_dewpoint", false, "direct_hrrr_dewpoint");
  ASSERT_TRUE(dew);
  const auto refl = direct_map(corvane_core::ModelId::Hrrr, "hrrr.t11z.wrfsfcf12.grib2",
                               "composite_reflectivity", false, "ref_direct_hrrr_reflectivity");
  ASSERT_TRUE(refl);
  check_png_against_reference(refl->png, "ref_direct_hrrr_reflectivity");
  const auto smoke = direct_map(corvane_core::ModelId::Hrrr, "hrrr.t00z.wrfprsf00-atmo-chem.grib2",
                                "smoke_pm25_native", false, "direct_hrrr_smoke");
  ASSERT_TRUE(smoke);
  EXPECT_EQ(smoke->request.field.units, "ug/m^3");
}

}  // namespace
}  // namespace corvane_products
