// Real derived maps drawn end to end: the GFS 2.5 degree surface and pressure pair as the runtime
// decodes it, the derived fields computed over it, light recipes rendered by the derived render stage
// and heavy recipes by the heavy path, over CONUS and a southern-hemisphere box. Each PNG is compared
// with a reviewed reference (a quarter of its size) within a tolerance. The basemap comes from the
// real samples in tests/data/collection. CORVANE_UPDATE_DERIVED_REFERENCES=1 rewrites the references.
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "core/interrupt.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/grib_bitmap.hpp"
#include "corvane_test/fixed_basemap.hpp"
#include "corvane_test/stop_after.hpp"
#include "corvane_test/reference_maps.hpp"
#include "products/derived/derived_fields.hpp"
#include "products/derived/derived_heavy.hpp"
#include "products/derived/derived_render.hpp"
#include "products/frame/presentation_frame.hpp"
#include "products/frame/facing_grid.hpp"
#include "products/runtime/pressure_decode.hpp"
#include "products/runtime/render_pool.hpp"
#include "products/runtime/surface_decode.hpp"
#include "render/layout.hpp"
#include "render/no_data.hpp"
#include "render/settings.hpp"
#include "products/places/render_environment.hpp"

namespace corvane_products::derived {
namespace {

namespace fs = std::filesystem;
using R = DerivedRecipe;

std::optional<fs::path> g_shared;
fs::path g_basemap;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new corvane_test::FixedBasemapEnv("corvane_derived_maps_", g_shared, g_basemap));

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path fixture(const std::string& name) { return fs::path(CORVANE_SOURCE_ROOT) / "tests/data/products" / name; }

constexpr std::uint32_t kWidth = 1000;
constexpr std::uint32_t kHeight = 780;

struct Domain {
  DomainSpec spec;
};

class DerivedMaps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto sfc = decode_surface_fields(read_bytes(fixture("derived_gfs_2p50_sfc.grib2")));
    ASSERT_TRUE(sfc) << sfc.error().message();
    auto prs = decode_pressure_with_shape(read_bytes(fixture("derived_gfs_2p50_prs.grib2")));
    ASSERT_TRUE(prs) << prs.error().message();
    surface_ = new SurfaceFields(std::move(*sfc));
    pressure_ = new PressureFields(std::move(prs->fields));
    auto fields = compute_derived_fields_generic(*surface_, *pressure_, light_);
    ASSERT_TRUE(fields) << fields.error().message();
    fields_ = new DerivedComputedFields(std::move(*fields));
  }
  static void TearDownTestSuite() {
    delete surface_;
    delete pressure_;
    delete fields_;
  }
  void SetUp() override {
    if (!g_shared) GTEST_SKIP() << "shared test data not found";
    out_ = fs::temp_directory_path() / fmt::format("corvane_derived_maps_out_{}", ::getpid());
    fs::remove_all(out_);
    fs::create_directories(out_);
  }
  void TearDown() override {
    if (!out_.empty()) fs::remove_all(out_);
  }

  // The domain's map of the whole model grid, framed for the severe-diagnostic layout.
  static corvane_render::ProjectedMap domain_map(const DomainSpec& d) { return domain_map(d, *surface_); }
  static corvane_render::ProjectedMap domain_map(const DomainSpec& d, const SurfaceFields& surface) {
    const std::vector<float> lat(surface.lat_deg.begin(), surface.lat_deg.end());
    const std::vector<float> lon(surface.lon_deg.begin(), surface.lon_deg.end());
    const double aspect = corvane_render::map_frame_aspect_ratio_for_mode_with_domain_frame_and_chrome_scale(
        corvane_render::ProductVisualMode::SevereDiagnostic, kWidth, kHeight, true, true,
        shared_context::static_chrome_scale({}), true, corvane_products::render_settings_from_environment().plot_style);
    auto map = build_projected_map_with_projection(
        lat, lon, surface.projection, aspect, BoundsBox{d.west, d.east, d.south, d.north},
        corvane_products::render_settings_from_environment(), FrameSettings{});
    EXPECT_TRUE(map) << (map ? "" : map.error());
    return map ? std::move(*map) : corvane_render::ProjectedMap{};
  }

  DerivedBatchRequest request_for(const DomainSpec& d) const {
    DerivedBatchRequest r;
    r.render_settings = corvane_products::render_settings_from_environment();
    r.date_yyyymmdd = "20250322";
    r.domain = d;
    r.out_dir = out_;
    r.output_width = kWidth;
    r.output_height = kHeight;
    r.model = corvane_core::ModelId::Gfs;
    r.source = corvane_core::SourceId::Nomads;
    return r;
  }

  void check(const fs::path& png, const std::string& reference) {
    const auto image = corvane_test::read_png_rgba(png);
    ASSERT_EQ(image.width, kWidth) << png;
    ASSERT_EQ(image.height, kHeight) << png;
    if (const char* keep = std::getenv("CORVANE_KEEP_DERIVED_MAPS")) {
      fs::create_directories(keep);
      fs::copy_file(png, fs::path(keep) / (reference + ".png"), fs::copy_options::overwrite_existing);
    }
    corvane_test::check_map_reference(image, fixture("derived/" + reference + ".png"),
                                      "CORVANE_UPDATE_DERIVED_REFERENCES");
  }

  // A model's bundle and its light fields; the GFS pair unless another is given.
  struct Bundle {
    const SurfaceFields* surface;
    const DerivedComputedFields* fields;
    corvane_core::ModelId model;
    std::string name;
  };

  void render_light(const DomainSpec& d, std::uint8_t contour_mode, const std::vector<R>& recipes,
                    const std::string& tag) {
    render_light(d, contour_mode, recipes, tag, Bundle{surface_, fields_, corvane_core::ModelId::Gfs, "gfs"});
  }
  void render_light(const DomainSpec& d, std::uint8_t contour_mode, const std::vector<R>& recipes,
                    const std::string& tag, const Bundle& bundle) {
    auto req = request_for(d);
    req.native_contour_fill_mode = contour_mode;
    req.model = bundle.model;
    const auto map = domain_map(d, *bundle.surface);
    const auto grid = bundle.surface->core_grid();
    ASSERT_TRUE(grid);
    auto render_grid = *corvane_render::LatLonGrid::make(grid->nx(), grid->ny(), grid->lat_deg(), grid->lon_deg());
    DerivedRenderJob job;
    job.request = &req;
    job.recipes = recipes;
    job.grid = &render_grid;
    job.native_projection = bundle.surface->projection;
    job.map = &map;
    job.run = DerivedRunIdentity{"20250322", 0, 0, corvane_core::SourceId::Nomads, bundle.model};
    job.fields = bundle.fields;
    job.input_fetch_keys = {bundle.name};
    job.settings.available_processors = 4;
    const auto rendered = render_derived_recipes(job);
    ASSERT_TRUE(rendered) << rendered.error().text;
    ASSERT_EQ(rendered->size(), recipes.size());
    for (std::size_t i = 0; i < recipes.size(); ++i) {
      SCOPED_TRACE(slug(recipes[i]));
      check((*rendered)[i].output_path,
            fmt::format("derived_{}_{}_{}{}", bundle.name, d.slug, slug(recipes[i]), tag));
    }
  }

  static inline SurfaceFields* surface_ = nullptr;
  static inline PressureFields* pressure_ = nullptr;
  static inline DerivedComputedFields* fields_ = nullptr;
  static inline const std::vector<R> light_ = {R::Sbcape, R::Srh01km, R::Dcape, R::LapseRate700500,
                                               R::ThetaE2m10mWinds, R::StpFixed};
  fs::path out_;
};

const DomainSpec kConus{"conus", -125, -66, 22, 51};
const DomainSpec kSouth{"south_america", -80, -35, -45, -10};

TEST_F(DerivedMaps, LightRecipesOverConus) {
  render_light(kConus, 2, {R::Sbcape, R::Dcape, R::LapseRate700500, R::ThetaE2m10mWinds, R::StpFixed}, "");
  // The contour fill of DCAPE paints its low values too: no white holes off the Gulf coast.
  render_light(kConus, 0, {R::Srh01km, R::Dcape}, "_contour");
}

TEST_F(DerivedMaps, LightRecipesOverTheSouthernHemisphere) {
  render_light(kSouth, 2, {R::Sbcape, R::Dcape, R::LapseRate700500, R::ThetaE2m10mWinds, R::StpFixed}, "");
  render_light(kSouth, 0, {R::Srh01km}, "_contour");
}

// The NAM 211 grid (Lambert conformal, winds stored along its axes): 850 hPa advection, whose
// gradient is turned to east and north as the winds are.
TEST_F(DerivedMaps, AdvectionOnTheNamLambertGrid) {
  auto sfc = decode_surface_fields(read_bytes(fixture("nam_surface.grib2")));
  ASSERT_TRUE(sfc) << sfc.error().message();
  auto prs = decode_pressure_with_shape(read_bytes(fixture("nam_pressure.grib2")));
  ASSERT_TRUE(prs) << prs.error().message();
  const std::vector<R> recipes = {R::TemperatureAdvection850mb};
  auto fields = compute_derived_fields_generic(*sfc, prs->fields, recipes);
  ASSERT_TRUE(fields) << fields.error().message();
  render_light(kConus, 2, recipes, "", Bundle{&*sfc, &*fields, corvane_core::ModelId::Nam, "nam"});
}

// ML CIN of a latitude/longitude box, contour-filled over the grid turned to face the box as the
// runner turns it, with the cells of the 850 hPa advection without a value (ground above 850 hPa)
// taken out: those cells are hatched across the frame, past the box too (the Atlas and Iran north of
// 20 N), the fill around them; as a raster cut to the box it left the frame past it blank.
TEST_F(DerivedMaps, ContourFilledCinHatchesCellsWithoutValuePastTheBox) {
  const DomainSpec wide{"wide", -20, 80, -20, 20};
  const BoundsBox box{wide.west, wide.east, wide.south, wide.north};
  auto computed = compute_derived_fields_generic(*surface_, *pressure_,
                                                 std::vector<R>{R::TemperatureAdvection850mb, R::Mlcin});
  ASSERT_TRUE(computed) << computed.error().message();
  std::size_t holes = 0;
  for (std::size_t k = 0; k < computed->mlcin_jkg->size(); ++k) {
    if (!std::isnan((*computed->temperature_advection_850mb_cph)[k])) continue;
    (*computed->mlcin_jkg)[k] = std::numeric_limits<double>::quiet_NaN();
    ++holes;
  }
  ASSERT_GT(holes, 50U);
  const auto grid = surface_->core_grid();
  ASSERT_TRUE(grid);
  const auto turn = facing_turn(*grid, box);
  ASSERT_TRUE(turn);
  const auto turned = turn_grid(*grid, *turn);
  ASSERT_TRUE(turned);
  const auto fields = turn_computed_fields(*computed, *turn);
  const std::vector<float> lat(turned->lat_deg().begin(), turned->lat_deg().end());
  const std::vector<float> lon(turned->lon_deg().begin(), turned->lon_deg().end());
  const auto settings = corvane_products::render_settings_from_environment();
  const double aspect = corvane_render::map_frame_aspect_ratio_for_mode_with_domain_frame_and_chrome_scale(
      corvane_render::ProductVisualMode::SevereDiagnostic, kWidth, kHeight, true, true,
      shared_context::static_chrome_scale({}), true, settings.plot_style);
  const auto map = build_projected_map_with_projection(lat, lon, surface_->projection, aspect, box, settings,
                                                       FrameSettings{});
  ASSERT_TRUE(map) << map.error();
  auto render_grid = *corvane_render::LatLonGrid::make(turned->nx(), turned->ny(), turned->lat_deg(),
                                                       turned->lon_deg());
  auto req = request_for(wide);
  DerivedRenderJob job;
  job.request = &req;
  job.recipes = {R::Mlcin};
  job.grid = &render_grid;
  job.native_projection = surface_->projection;
  job.map = &*map;
  job.run = DerivedRunIdentity{"20250322", 0, 0, corvane_core::SourceId::Nomads, corvane_core::ModelId::Gfs};
  job.fields = &fields;
  job.input_fetch_keys = {"gfs"};
  job.settings.available_processors = 4;
  const auto rendered = render_derived_recipes(job);
  ASSERT_TRUE(rendered) << rendered.error().text;
  const auto image = corvane_test::read_png_rgba(rendered->front().output_path);
  ASSERT_EQ(image.width, kWidth);
  // The map's top fifth below the titles, left of the colour bar: the frame north of about 23 N.
  std::size_t hatched = 0, white = 0;
  for (std::uint32_t y = kHeight / 10; y < kHeight / 4; ++y)
    for (std::uint32_t x = kWidth / 40; x < 9 * kWidth / 10; ++x) {
      const auto c = image.get(x, y);
      hatched += c == corvane_render::kNoDataGround || c == corvane_render::kNoDataLine;
      white += c.r == 255 && c.g == 255 && c.b == 255;
    }
  EXPECT_GT(hatched, 2000U);
  EXPECT_LT(white, 500U);
}

// The world map of ML CIN, contour-filled, with the values at 180 degrees missing from 30 S to
// 30 N: the strip between the west limb and the grid's first column east of the cut is hatched as
// the grid's cells beside the missing column are, where it was left as a blank sliver.
TEST_F(DerivedMaps, WorldMapHatchesMissingValuesAtTheCut) {
  const DomainSpec world{"global", -180, 179.999, -90, 90};
  auto computed = compute_derived_fields_generic(*surface_, *pressure_, std::vector<R>{R::Mlcin});
  ASSERT_TRUE(computed) << computed.error().message();
  std::size_t holes = 0;
  for (std::size_t k = 0; k < computed->mlcin_jkg->size(); ++k) {
    if (std::fabs(surface_->lon_deg[k] - 180.0) > 0.01 || std::fabs(surface_->lat_deg[k]) > 30.0) continue;
    (*computed->mlcin_jkg)[k] = std::numeric_limits<double>::quiet_NaN();
    ++holes;
  }
  ASSERT_GT(holes, 20U);
  // A grid round the globe is drawn as it is, unturned, on a world map.
  const auto map = domain_map(world);
  const auto grid = surface_->core_grid();
  ASSERT_TRUE(grid);
  auto render_grid = *corvane_render::LatLonGrid::make(grid->nx(), grid->ny(), grid->lat_deg(), grid->lon_deg());
  auto req = request_for(world);
  DerivedRenderJob job;
  job.request = &req;
  job.recipes = {R::Mlcin};
  job.grid = &render_grid;
  job.native_projection = surface_->projection;
  job.map = &map;
  job.run = DerivedRunIdentity{"20250322", 0, 0, corvane_core::SourceId::Nomads, corvane_core::ModelId::Gfs};
  job.fields = &*computed;
  job.input_fetch_keys = {"gfs"};
  job.settings.available_processors = 4;
  const auto rendered = render_derived_recipes(job);
  ASSERT_TRUE(rendered) << rendered.error().text;
  const auto image = corvane_test::read_png_rgba(rendered->front().output_path);
  ASSERT_EQ(image.width, kWidth);
  if (const char* keep = std::getenv("CORVANE_KEEP_DERIVED_MAPS"))
    fs::copy_file(rendered->front().output_path, fs::path(keep) / "world_mlcin_seam.png",
                  fs::copy_options::overwrite_existing);
  // The missing column meets both limbs: on one side the grid's own cells beside it are hatched, on
  // the other the strip across the cut. Counted in the rows about the equator, on either half of
  // the map (the colour bar shows no hatch colour, and its swatch sits lower).
  std::size_t west = 0, east = 0;
  for (std::uint32_t y = 2 * kHeight / 5; y < 3 * kHeight / 5; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const auto c = image.get(x, y);
      if (c == corvane_render::kNoDataGround || c == corvane_render::kNoDataLine) ++(x < kWidth / 2 ? west : east);
    }
  EXPECT_GT(west, 300U);
  EXPECT_GT(east, 300U);
}

TEST_F(DerivedMaps, HeavyRecipes) {
  for (const auto& d : {kConus, kSouth}) {
    SCOPED_TRACE(d.slug);
    auto request = request_for(d);
    request.native_contour_fill_mode = 2;
    const auto map = domain_map(d);
    const auto grid = surface_->core_grid();
    ASSERT_TRUE(grid);
    DerivedRenderSettings settings;
    const std::vector<R> recipes = {R::Sbecape, R::EcapeEhi01km, R::EcapeStp};
    const auto out = render_derived_heavy_recipes(request, recipes, *surface_, *pressure_, *grid, map, "20250322", 0,
                                                  0, corvane_core::SourceId::Nomads, corvane_core::ModelId::Gfs,
                                                  {"gfs"}, settings);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->timing.crop_kind, HeavyCropKind::Crop);
    EXPECT_LT(out->timing.cropped_cells, out->timing.full_cells);
    for (std::size_t i = 0; i < recipes.size(); ++i)
      check(out->recipes[i].output_path, fmt::format("derived_gfs_{}_{}", d.slug, slug(recipes[i])));
  }
}

// Where a map drawn from an input without values over a block differs from the map of the whole
// input, left of the colour bar: the hatch, the box about it (with three pixels for the blending of
// a slanted edge) that should hold every change, and the changes outside it; and the hatch beside
// the bar (the "No data" swatch).
constexpr std::uint32_t kBar = 9 * kWidth / 10;
struct HatchComparison {
  std::size_t whole_hatch = 0, hatch = 0, changed_elsewhere = 0, swatch = 0, whole_swatch = 0;
  std::uint32_t x0 = kWidth, x1 = 0, y0 = kHeight, y1 = 0;
};
HatchComparison compare_hatch(const corvane_render::RgbaImage& whole,
                              const corvane_render::RgbaImage& holed) {
  const auto is_hatch = [](corvane_render::Rgba c) {
    return c == corvane_render::kNoDataGround || c == corvane_render::kNoDataLine;
  };
  HatchComparison out;
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      if (x >= kBar) {
        out.whole_swatch += is_hatch(whole.get(x, y));
        out.swatch += is_hatch(holed.get(x, y));
        continue;
      }
      out.whole_hatch += is_hatch(whole.get(x, y));
      if (!is_hatch(holed.get(x, y))) continue;
      ++out.hatch;
      out.x0 = std::min(out.x0, x), out.x1 = std::max(out.x1, x);
      out.y0 = std::min(out.y0, y), out.y1 = std::max(out.y1, y);
    }
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kBar; ++x)
      out.changed_elsewhere += (x + 3 < out.x0 || x > out.x1 + 3 || y + 3 < out.y0 || y > out.y1 + 3) &&
                               holed.get(x, y) != whole.get(x, y);
  return out;
}

// Heavy maps of the tropical Americas from an analysis whose input has no value over a block in
// the middle (5 S to 15 N, 90 W to 70 W): the block is hatched as the light maps hatch it (the
// field has no value there, where a failed parcel read as no CAPE), and the map is otherwise the
// map of the whole input pixel for pixel (the colour bar gives its end to the swatch). The ratio's
// own blanks (CAPE under 100 J/kg) stay unhatched.
TEST_F(DerivedMaps, HeavyMapsHatchAnInputWithoutValues) {
  const DomainSpec box{"tropical_americas", -110, -50, -25, 35};
  const auto blank_block = [](std::vector<double>& values, const SurfaceFields& s) {
    std::size_t n = 0;
    for (std::size_t k = 0; k < values.size(); ++k) {
      if (s.lat_deg[k] < -5.0 || s.lat_deg[k] > 15.0 || s.lon_deg[k] < -90.0 || s.lon_deg[k] > -70.0)
        continue;
      values[k] = std::numeric_limits<double>::quiet_NaN();
      ++n;
    }
    return n;
  };
  struct Case {
    const char* name;
    R recipe;
    std::vector<double>& (*input)(SurfaceFields&);
  };
  const Case cases[] = {
      {"the native CAPE of a native ratio", R::SbEcapeNativeCapeRatio,
       [](SurfaceFields& s) -> std::vector<double>& { return *s.native_sbcape_jkg; }},
      {"the 2 m temperature of the parcels", R::Sbecape,
       [](SurfaceFields& s) -> std::vector<double>& { return s.t2_k; }},
      // The heights above ground, measured from it, stay numbers: the parcels give values there.
      {"the terrain of the heights", R::Mlecape,
       [](SurfaceFields& s) -> std::vector<double>& { return s.orog_m; }},
  };
  const auto map = domain_map(box);
  const auto grid = surface_->core_grid();
  ASSERT_TRUE(grid);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto draw = [&](const SurfaceFields& surface, const std::string& tag) {
      auto request = request_for(box);
      request.out_dir = out_ / tag;
      fs::create_directories(request.out_dir);
      const auto out = render_derived_heavy_recipes(
          request, std::vector<R>{c.recipe}, surface, *pressure_, *grid, map, "20250322", 0, 0,
          corvane_core::SourceId::Nomads, corvane_core::ModelId::Gfs, {"gfs"}, DerivedRenderSettings{});
      EXPECT_TRUE(out) << (out ? "" : out.error().text);
      if (out && std::getenv("CORVANE_KEEP_DERIVED_MAPS"))
        fs::copy_file(out->recipes.front().output_path,
                      fs::path(std::getenv("CORVANE_KEEP_DERIVED_MAPS")) /
                          fmt::format("{}_{}.png", slug(c.recipe), tag),
                      fs::copy_options::overwrite_existing);
      return out ? corvane_test::read_png_rgba(out->recipes.front().output_path)
                 : corvane_render::RgbaImage{};
    };
    SurfaceFields edited = *surface_;
    ASSERT_GT(blank_block(c.input(edited), edited), 20U);
    const auto whole = draw(*surface_, "whole");
    const auto holed = draw(edited, "holed");
    ASSERT_EQ(whole.width, kWidth);
    ASSERT_EQ(holed.width, kWidth);
    const auto seen = compare_hatch(whole, holed);
    EXPECT_EQ(seen.whole_hatch, 0U);
    ASSERT_GT(seen.hatch, 10000U);
    // The block is the box's middle.
    EXPECT_NEAR((seen.x0 + seen.x1) / 2.0, kBar / 2.0, kWidth / 10.0);
    EXPECT_NEAR((seen.y0 + seen.y1) / 2.0, kHeight / 2.0, kHeight / 8.0);
    EXPECT_EQ(seen.changed_elsewhere, 0U);
  }
}

// Light maps from an analysis whose 2 m temperature has no value over 30-40 N, 105-90 W, as a GRIB2
// bitmap leaves it: the dewpoint depression, the deficit and the fire-weather composite (which read
// 0 or a value there) and the computed mixed-layer and most-unstable parcels (which started from what
// was left) hatch the block with the "No data" swatch beside the bar, and are otherwise the maps of
// the whole input pixel for pixel.
TEST_F(DerivedMaps, LightMapsHatchAnInputWithoutValues) {
  std::size_t blanked = 0;
  const auto sfc = corvane_test::grib_with_points_missing(
      read_bytes(fixture("derived_gfs_2p50_sfc.grib2")),
      {[](const fieldcodec::grib2::Grib2Message& m) {
         return m.discipline == 0 && m.product.parameter_category == 0 && m.product.parameter_number == 0 &&
                m.product.first_surface_type == 103 && m.product.first_surface_value == 2.0;
       },
       [](double lat, double lon) { return lat >= 30.0 && lat <= 40.0 && lon >= 255.0 && lon <= 270.0; }},
      &blanked);
  ASSERT_EQ(blanked, 35U);
  auto edited = decode_surface_fields(sfc);
  ASSERT_TRUE(edited) << edited.error().message();
  const std::vector<R> recipes = {R::DewpointDepression2m, R::Vpd2m, R::FireWeatherComposite, R::Mlcape,
                                  R::Mucape};
  const auto map = domain_map(kConus);
  const auto grid = surface_->core_grid();
  ASSERT_TRUE(grid);
  auto render_grid =
      *corvane_render::LatLonGrid::make(grid->nx(), grid->ny(), grid->lat_deg(), grid->lon_deg());
  const auto draw = [&](const SurfaceFields& surface, const std::string& tag) {
    std::vector<corvane_render::RgbaImage> out;
    auto fields = compute_derived_fields_generic(surface, *pressure_, recipes);
    EXPECT_TRUE(fields) << (fields ? "" : fields.error().message());
    if (!fields) return out;
    auto req = request_for(kConus);
    req.native_contour_fill_mode = 2;
    req.out_dir = out_ / tag;
    fs::create_directories(req.out_dir);
    DerivedRenderJob job;
    job.request = &req;
    job.recipes = recipes;
    job.grid = &render_grid;
    job.native_projection = surface.projection;
    job.map = &map;
    job.run =
        DerivedRunIdentity{"20250322", 0, 0, corvane_core::SourceId::Nomads, corvane_core::ModelId::Gfs};
    job.fields = &*fields;
    job.input_fetch_keys = {"gfs"};
    job.settings.available_processors = 4;
    const auto rendered = render_derived_recipes(job);
    EXPECT_TRUE(rendered) << (rendered ? "" : rendered.error().text);
    if (!rendered) return out;
    for (std::size_t i = 0; i < rendered->size(); ++i) {
      if (const char* keep = std::getenv("CORVANE_KEEP_DERIVED_MAPS"))
        fs::copy_file((*rendered)[i].output_path,
                      fs::path(keep) / fmt::format("{}_{}.png", slug(recipes[i]), tag),
                      fs::copy_options::overwrite_existing);
      out.push_back(corvane_test::read_png_rgba((*rendered)[i].output_path));
    }
    return out;
  };
  const auto whole = draw(*surface_, "whole");
  const auto holed = draw(*edited, "holed");
  ASSERT_EQ(whole.size(), recipes.size());
  ASSERT_EQ(holed.size(), recipes.size());
  for (std::size_t i = 0; i < recipes.size(); ++i) {
    SCOPED_TRACE(slug(recipes[i]));
    ASSERT_EQ(holed[i].width, kWidth);
    const auto seen = compare_hatch(whole[i], holed[i]);
    EXPECT_EQ(seen.whole_hatch, 0U);
    EXPECT_EQ(seen.whole_swatch, 0U);
    EXPECT_GT(seen.hatch, 10000U);
    EXPECT_GT(seen.swatch, 100U);
    EXPECT_EQ(seen.changed_elsewhere, 0U);
  }
}

// The files of a folder by name, with their bytes.
std::map<std::string, std::vector<std::uint8_t>> files_in(const fs::path& folder) {
  std::map<std::string, std::vector<std::uint8_t>> out;
  for (const auto& entry : fs::directory_iterator(folder)) out[entry.path().filename().string()] = read_bytes(entry.path());
  return out;
}

// A Ctrl-C during a batch of light maps (on the calling thread alone and on four render threads), or
// during the heavy path's parcel loops or once its first map is on disk: the batch ends with the
// interrupt, fewer maps than asked are written, each of them whole and byte-identical to the
// uninterrupted batch's, the stop hands back exactly those maps with their digests, no temporary is
// left, and the same batch run again writes exactly the uninterrupted maps.
TEST_F(DerivedMaps, ACtrlCLeavesWholeMapsAndTheRunAgainDrawsTheSame) {
  const DomainSpec& d = kConus;
  const auto map = domain_map(d);
  const auto grid = surface_->core_grid();
  ASSERT_TRUE(grid);
  auto render_grid = *corvane_render::LatLonGrid::make(grid->nx(), grid->ny(), grid->lat_deg(), grid->lon_deg());
  const auto req = request_for(d);
  const auto light = [&](std::size_t processors) {
    DerivedRenderJob job;
    job.request = &req;
    job.recipes = light_;
    job.grid = &render_grid;
    job.native_projection = surface_->projection;
    job.map = &map;
    job.run = DerivedRunIdentity{"20250322", 0, 0, corvane_core::SourceId::Nomads, corvane_core::ModelId::Gfs};
    job.fields = fields_;
    job.input_fetch_keys = {"gfs"};
    job.settings.available_processors = processors;
    return render_derived_recipes(job).has_value();
  };
  const std::vector<R> heavy_recipes = {R::Sbecape, R::EcapeStp};
  const auto heavy = [&] {
    return render_derived_heavy_recipes(req, heavy_recipes, *surface_, *pressure_, *grid, map, "20250322", 0, 0,
                                        corvane_core::SourceId::Nomads, corvane_core::ModelId::Gfs, {"gfs"},
                                        DerivedRenderSettings{})
        .has_value();
  };
  struct Case {
    std::string name;
    std::function<bool()> run;
    std::size_t maps;
    std::size_t stop_on_ask;  // 0: once a map is on disk
  };
  const std::vector<Case> cases = {
      {"light maps on the calling thread, stopped before the third", [&] { return light(1); }, light_.size(),
       3},
      {"light maps on four render threads, stopped at the first ask", [&] { return light(4); }, light_.size(),
       1},
      {"heavy maps, stopped in the parcel loops", heavy, heavy_recipes.size(), 4},
      {"heavy maps, stopped once the first is on disk", heavy, heavy_recipes.size(), 0},
  };
  const auto a_map_on_disk = [&] {
    std::error_code ec;
    for (fs::directory_iterator it(out_, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".png") return true;
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_);
    fs::create_directories(out_);
    ASSERT_TRUE(c.run());
    const auto whole = files_in(out_);
    ASSERT_EQ(whole.size(), c.maps);

    fs::remove_all(out_);
    fs::create_directories(out_);
    std::map<std::string, ContentIdentity> handed_back;
    const auto stopped = [&] {
      try {
        (void)c.run();
        ADD_FAILURE() << "not stopped";
      } catch (RenderPoolStopped<DerivedRenderedRecipe>& pool) {
        for (const auto& [index, r] : pool.finished())
          handed_back[r.output_path.filename().string()] = *r.content_identity;
      } catch (HeavyRecipesStopped& heavy) {
        for (const auto& r : heavy.finished())
          handed_back[r.output_path.filename().string()] = *r.content_identity;
      } catch (const corvane_core::Interrupted&) {
        // Stopped before any map was begun: nothing to hand back.
      }
    };
    if (c.stop_on_ask != 0) {
      corvane_test::StopAfter stop(c.stop_on_ask);
      stopped();
      EXPECT_EQ(stop.asks(), c.stop_on_ask);
    } else {
      corvane_test::StopWhen stop(a_map_on_disk);
      stopped();
    }
    const auto cut = files_in(out_);
    EXPECT_LT(cut.size(), c.maps);
    EXPECT_TRUE(c.stop_on_ask != 0 || !cut.empty());
    std::map<std::string, ContentIdentity> on_disk;
    for (const auto& [name, bytes] : cut) on_disk[name] = artifact_identity_of(bytes);
    EXPECT_EQ(handed_back, on_disk);
    for (const auto& [name, bytes] : cut) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(whole.contains(name)) << "not a map of the batch (a temporary?)";
      EXPECT_TRUE(bytes == whole.at(name));
      const auto image = corvane_test::read_png_rgba(out_ / name);
      EXPECT_EQ(image.width, kWidth);
    }

    ASSERT_TRUE(c.run());
    EXPECT_TRUE(files_in(out_) == whole);
  }
}

}  // namespace
}  // namespace corvane_products::derived
