// Direct batches drawn end to end from a real NAM file over CONUS: every recipe to its named PNG in
// batch order, identical bytes from one and several render threads, records that match the files.
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>

#include "core/interrupt.hpp"
#include "corvane_test/stop_after.hpp"
#include "io/extract.hpp"
#include "products/direct/direct_plan.hpp"
#include "products/direct/direct_recipe.hpp"
#include "products/direct/direct_report.hpp"
#include "render/layout.hpp"
#include "render/png.hpp"
#include "render/presentation.hpp"
#include "render/render.hpp"
#include "render/settings.hpp"
#include "products/direct/direct.hpp"
#include "products/direct/direct_crop.hpp"
#include "products/direct/direct_render.hpp"
#include "corvane_test/reference_maps.hpp"
#include "corvane_test/files.hpp"
#include "products/places/render_environment.hpp"

namespace corvane_products::direct {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> g_shared;
fs::path g_root;

// A fixed basemap (the 110 m layers under both names, no counties) so the maps do not change when
// other basemap folders appear in the checkout.
class DirectMapsEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    const fs::path shared = corvane_test::shared_testdata_dir();
    if (!fs::exists(shared / "natural_earth_110m" / "ne_110m_coastline.shp") ||
        !fs::exists(shared / "grib2-noaa" / "eta.grb"))
      return;
    g_shared = shared;
    g_root = fs::temp_directory_path() / ("corvane_direct_maps_" + std::to_string(::getpid()));
    fs::remove_all(g_root);
    for (const char* scale : {"10m", "110m"}) {
      const auto dir = g_root / "basemap" / (std::string("natural_earth_") + scale);
      fs::create_directories(dir);
      for (const auto& entry : fs::directory_iterator(shared / "natural_earth_110m")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("ne_110m_", 0) != 0) continue;
        fs::create_symlink(entry.path(), dir / (std::string("ne_") + scale + "_" + name.substr(8)));
      }
    }
    fs::create_directories(g_root / "basemap" / "us_counties_5m");
    ::setenv("CORVANE_BASEMAP_DIR", (g_root / "basemap").c_str(), 1);
    ::unsetenv("CORVANE_ASSETS_DIR");
    ::setenv("CORVANE_PLOT_STYLE", "operational_fast", 1);
    for (const char* name :
         {"CORVANE_PROJECTION_VARIANT", "CORVANE_PROJECTED_FRAME_SOURCE", "CORVANE_PRESENTATION_PAD_FRACTION",
          "CORVANE_SUPERSAMPLE_FACTOR", "CORVANE_SUPERSAMPLE_SHARPEN", "CORVANE_INVERSE_RASTER_GEO_CLIP",
          "CORVANE_WIND_STREAMLINES", "CORVANE_TITLE_SUFFIX"}) {
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    if (!g_root.empty() && !std::getenv("CORVANE_KEEP_DIRECT_MAPS")) fs::remove_all(g_root);
  }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new DirectMapsEnv);

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

corvane_render::RgbaImage read_png(const fs::path& path) {
  return corvane_test::read_png_rgba(path);
}

// A drawn map against its reviewed reference; CORVANE_UPDATE_LANE_REFERENCES rewrites the reference.
void check_against_reference(const fs::path& png, const std::string& name) {
  corvane_test::check_map_reference(read_png(png),
                                    fs::path(CORVANE_SOURCE_ROOT) / "tests/data/products" / (name + ".png"),
                                    "CORVANE_UPDATE_LANE_REFERENCES");
}

DirectBatchRequest conus_request(const fs::path& out_dir, std::vector<std::string> slugs,
                                 corvane_core::ModelId model = corvane_core::ModelId::Nam) {
  DirectBatchRequest r;
  r.render_settings = corvane_products::render_settings_from_environment();
  r.model = model;
  r.date_yyyymmdd = "20240101";
  r.forecast_hour = 0;
  r.domain = DomainSpec{"conus", -127.0, -66.0, 23.0, 51.5};
  r.out_dir = out_dir;
  r.recipe_slugs = std::move(slugs);
  return r;
}

// The prepared batch the preparation step would give for eta.grb served as the NAM file.
PreparedDirectBatch prepare_from(const DirectBatchRequest& request, const char* file);
PreparedDirectBatch prepare_from_eta(const DirectBatchRequest& request) {
  return prepare_from(request, "eta.grb");
}

PreparedDirectBatch prepare_from(const DirectBatchRequest& request, const char* file) {
  PreparedDirectBatch p;
  p.date_yyyymmdd = request.date_yyyymmdd;
  p.model = request.model;
  p.source = corvane_core::SourceId::Nomads;
  auto planned = plan_direct_recipes(request.model, request.recipe_slugs);
  EXPECT_TRUE(planned) << (planned ? "" : planned.error().message());
  if (!planned) return p;
  p.recipes = std::move(*planned);
  std::vector<corvane_core::FieldSelector> selectors;
  for (const auto& recipe : p.recipes) {
    for (const auto& s : recipe.selectors())
      if (std::ranges::find(selectors, s) == selectors.end()) selectors.push_back(s);
    const std::string family =
        canonical_fetch_product_for_selectors(request, recipe.plan.product, recipe.selectors());
    DirectFetchRuntimeInfo info;
    info.fetch_key = "nam:20240101:00z:f000:" + family + "->" + family;
    info.planned_product = family;
    info.fetched_product = family;
    info.resolved_source = corvane_core::SourceId::Nomads;
    p.fetch_runtime.emplace(family, info);
  }
  selectors.push_back(corvane_core::FieldSelector{
      corvane_core::CanonicalField::Pressure, corvane_core::VerticalSelector::surface(), {}});
  const auto bytes = read_bytes(*g_shared / "grib2-noaa" / file);
  auto got = corvane_io::extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
      request.model, bytes, std::nullopt, selectors, std::nullopt, std::nullopt);
  EXPECT_TRUE(got) << (got ? "" : got.error().message());
  if (got)
    for (auto& f : got->fields) p.fields.emplace(f.selector, std::move(f));
  return p;
}

TEST(DirectRenderMaps, NamConusBatchInOrderAndThreadIndependent) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  const std::vector<std::string> slugs{"500mb_height_winds", "850mb_temperature_height_winds",
                                       "mslp_10m_winds"};
  std::vector<std::vector<std::uint8_t>> first;
  std::vector<std::string> first_digests;
  for (const char* threads : {"1", "3"}) {
    const fs::path out = g_root / (std::string("t") + threads);
    fs::create_directories(out);
    auto request = conus_request(out, slugs);
    request.lane_settings.render_threads = std::stoull(threads);
    const auto prepared = prepare_from_eta(request);
    ASSERT_EQ(prepared.recipes.size(), slugs.size());
    const auto records = render_direct_recipes(request, prepared);
    ASSERT_TRUE(records) << records.error();
    ASSERT_EQ(records->size(), slugs.size());
    std::vector<std::vector<std::uint8_t>> bytes;
    for (std::size_t i = 0; i < slugs.size(); ++i) {
      const auto& rec = (*records)[i];
      EXPECT_EQ(rec.recipe_slug, slugs[i]);
      EXPECT_EQ(rec.output_path.filename().string(),
                "corvane_nam_20240101_0z_f000_conus_" + slugs[i] + ".png");
      EXPECT_EQ(rec.source_route, "direct_native_exact");
      ASSERT_EQ(rec.input_fetch_keys.size(), 1U);
      EXPECT_TRUE(rec.input_fetch_keys[0].starts_with("nam:20240101:00z:f000:"));
      bytes.push_back(read_bytes(rec.output_path));
      EXPECT_EQ(rec.content_identity.bytes_len, bytes.back().size());
      EXPECT_EQ(rec.content_identity.sha256.size(), 64U);
      EXPECT_GT(bytes.back().size(), 50'000U) << "a real map, not an empty canvas";
    }
    std::vector<std::string> digests;
    for (const auto& rec : *records) digests.push_back(rec.content_identity.sha256);
    if (first.empty()) {
      first = bytes;
      first_digests = digests;
    } else {
      EXPECT_EQ(bytes, first) << "one and three threads draw the same bytes";
      EXPECT_EQ(digests, first_digests) << "and report the same identities";
    }
  }
}

// A Ctrl-C between the maps of a batch, drawn on the calling thread alone and on three render threads
// (whose maps are finished and written by tasks of the pool): the batch ends with the interrupt, fewer
// maps than asked are written, each byte-identical to the uninterrupted batch's, no temporary is left,
// and the batch run again writes the uninterrupted maps.
TEST(DirectRenderMaps, ACtrlCBetweenMapsLeavesWholeMapsAndTheRunAgainDrawsTheSame) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  const std::vector<std::string> slugs{"500mb_height_winds", "850mb_temperature_height_winds", "mslp_10m_winds",
                                       "2m_temperature"};
  const auto files_in = [](const fs::path& folder) {
    std::map<std::string, std::vector<std::uint8_t>> out;
    for (const auto& entry : fs::directory_iterator(folder))
      out[entry.path().filename().string()] = read_bytes(entry.path());
    return out;
  };
  const struct {
    const char* name;
    std::uint64_t threads;
    std::size_t stop_on_ask;
  } cases[] = {{"calling thread alone, stopped before the third map", 1, 3},
               {"three render threads, stopped at the first ask", 3, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = g_root / ("stop_" + std::to_string(c.threads) + "_" + std::to_string(c.stop_on_ask));
    fs::create_directories(out);
    auto request = conus_request(out, slugs);
    request.lane_settings.render_threads = c.threads;
    const auto prepared = prepare_from_eta(request);
    ASSERT_EQ(prepared.recipes.size(), slugs.size());
    ASSERT_TRUE(render_direct_recipes(request, prepared));
    const auto whole = files_in(out);
    ASSERT_EQ(whole.size(), slugs.size());

    fs::remove_all(out);
    fs::create_directories(out);
    // The batch hands back exactly the maps it left in the folder, with the digests of their files.
    std::map<std::string, ContentIdentity> handed_back;
    {
      corvane_test::StopAfter stop(c.stop_on_ask);
      try {
        (void)render_direct_recipes(request, prepared);
        ADD_FAILURE() << "not stopped";
      } catch (DirectRecipesStopped& stopped) {
        for (const auto& r : stopped.finished())
          handed_back[r.output_path.filename().string()] = r.content_identity;
      }
      EXPECT_EQ(stop.asks(), c.stop_on_ask);
    }
    const auto cut = files_in(out);
    EXPECT_LT(cut.size(), slugs.size());
    std::map<std::string, ContentIdentity> on_disk;
    for (const auto& [name, bytes] : cut) on_disk[name] = artifact_identity_of(bytes);
    EXPECT_EQ(handed_back, on_disk);
    for (const auto& [name, bytes] : cut) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(whole.contains(name)) << "not a map of the batch (a temporary?)";
      EXPECT_TRUE(bytes == whole.at(name));
    }

    ASSERT_TRUE(render_direct_recipes(request, prepared));
    EXPECT_TRUE(files_in(out) == whole);
  }
}

// Only maps drawn by inverse raster from a large grid are held back, and never below one at a time.
TEST(DirectRenderMaps, MapsInFlightFollowTheGridSize) {
  struct Case {
    std::size_t points;
    bool inverse;
    std::uint32_t supersample;
    std::size_t at_most;
  };
  const std::size_t unbounded = std::numeric_limits<std::size_t>::max();
  for (const Case& c : {Case{1440 * 721 + 721, true, 1, 2},      // a 0.25-degree global cut
                        Case{720 * 361, true, 1, 9},             // 0.5 degrees: as many as there are threads
                        Case{144 * 73, true, 1, 40},             // 2.5 degrees
                        Case{144 * 73, true, 8, 1},              // a huge supersampled canvas
                        Case{1799 * 1059, false, 1, unbounded},  // a grid drawn from its projected points
                        Case{std::size_t{1} << 40, true, 1, 1}}) {
    EXPECT_EQ(direct_maps_in_flight(c.points, c.inverse, 1200, 900, c.supersample), c.at_most)
        << c.points << " points, supersampled " << c.supersample;
  }
}

// On several threads a map is encoded and written by a task after its thread has moved on: a map
// that cannot be written still fails the batch with its recipe's name, once every task has ended,
// and the maps that could be written are on disk.
TEST(DirectRenderMaps, UnwritableMapFailsParallelBatchAfterEveryTask) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  const std::vector<std::string> slugs{"500mb_height_winds", "850mb_temperature_height_winds",
                                       "mslp_10m_winds"};
  const fs::path out = g_root / "unwritable";
  fs::create_directories(out);
  // A folder where the second map's file would go: the file cannot replace it.
  const fs::path blocked = out / "corvane_nam_20240101_0z_f000_conus_850mb_temperature_height_winds.png";
  fs::create_directories(blocked / "inside");
  auto request = conus_request(out, slugs);
  request.lane_settings.render_threads = 3;
  const auto prepared = prepare_from_eta(request);
  ASSERT_EQ(prepared.recipes.size(), slugs.size());
  const auto records = render_direct_recipes(request, prepared);
  ASSERT_FALSE(records);
  EXPECT_TRUE(records.error().starts_with("failed rendering recipe '850mb_temperature_height_winds': "))
      << records.error();
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  for (const char* written : {"500mb_height_winds", "mslp_10m_winds"}) {
    EXPECT_GT(fs::file_size(out / (std::string("corvane_nam_20240101_0z_f000_conus_") + written + ".png")),
              50'000U);
  }
}

// NAM's catalogue offers no categorical fields, so eta.grb stands in for the HRRR surface file. A
// batch of the composite alone draws it (its first component's field picks the crop and grid).
TEST(DirectRenderMaps, PrecipitationTypePanelsAlone) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  const fs::path out = g_root / "ptype";
  fs::create_directories(out);
  auto request = conus_request(out, {"precipitation_type"}, corvane_core::ModelId::Hrrr);
  request.width = 1050;
  request.height = 1100;
  const auto prepared = prepare_from_eta(request);
  ASSERT_EQ(prepared.recipes.size(), 1U);
  const auto records = render_direct_recipes(request, prepared);
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 1U);
  const auto& rec = records->front();
  EXPECT_EQ(rec.source_route, "direct_native_composite_exact");
  EXPECT_EQ(rec.output_path.filename().string(),
            "corvane_hrrr_20240101_0z_f000_conus_precipitation_type.png");
  const auto bytes = read_bytes(rec.output_path);
  EXPECT_EQ(rec.content_identity.bytes_len, bytes.size());
  // 2 x 2 panels of 394 x 507 under a 86-pixel band: 788 x 1100.
  ASSERT_GT(bytes.size(), 24U);
  const auto be32 = [&](std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
  };
  EXPECT_EQ(be32(16), 788U);
  EXPECT_EQ(be32(20), 1100U);
  check_against_reference(rec.output_path, "ref_direct_precipitation_type_panels");
}

TEST(DirectRenderMaps, MissingFetchFactsAndEmptyBatches) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  const fs::path out = g_root / "facts";
  fs::create_directories(out);
  const auto request = conus_request(out, {"mslp_10m_winds"});
  auto prepared = prepare_from_eta(request);
  const std::string family = prepared.fetch_runtime.begin()->first;
  prepared.fetch_runtime.clear();
  const auto records = render_direct_recipes(request, prepared);
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error(), "missing direct fetch runtime truth for canonical family '" + family + "'");
  EXPECT_TRUE(fs::is_empty(out));

  // No fill field prepared: nothing drawn, nothing failed.
  prepared.fields.clear();
  const auto empty = render_direct_recipes(request, prepared);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// A global 2.5 degree GFS file: the whole globe, and a North Pacific box across the date line
// whose crop wraps the grid and whose longitudes come out around the box's centre.
TEST(DirectRenderMaps, GfsGlobalAndAcrossTheDateLine) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  const fs::path out = g_root / "gfs";
  fs::create_directories(out);
  auto global = conus_request(out, {"500mb_height_winds"}, corvane_core::ModelId::Gfs);
  global.domain = DomainSpec{"global", -180.0, 180.0, -90.0, 90.0};
  global.lane_settings.inverse_raster_crop_pad_cells = 4;
  const auto g = render_direct_recipes(global, prepare_from(global, "gfs.t00z.pgrb2.2p50.f000"));
  ASSERT_TRUE(g) << g.error();
  ASSERT_EQ(g->size(), 1U);

  auto pacific = conus_request(out, {"2m_temperature"}, corvane_core::ModelId::Gfs);
  pacific.domain = DomainSpec{"north_pacific", 150.0, -130.0, 10.0, 65.0};
  pacific.lane_settings.inverse_raster_crop_pad_cells = 4;
  const auto p = render_direct_recipes(pacific, prepare_from(pacific, "gfs.t00z.pgrb2.2p50.f000"));
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->size(), 1U);
  EXPECT_GT(p->front().content_identity.bytes_len, 50'000U);
  check_against_reference(p->front().output_path, "ref_direct_gfs_north_pacific");
}

// HRRR 2 m dewpoint at 3 km over CONUS with city labels and the caller's own subtitles.
TEST(DirectRenderMaps, HrrrDewpointWithPlaceLabels) {
  if (!g_shared || !fs::exists(*g_shared / "grib2-noaa" / "dpt2m.grib2")) GTEST_SKIP() << "no HRRR sample";
  const fs::path out = g_root / "hrrr";
  fs::create_directories(out);
  auto request = conus_request(out, {"2m_dewpoint"}, corvane_core::ModelId::Hrrr);
  request.date_yyyymmdd = "20260703";
  request.forecast_hour = 28;
  request.subtitle_left = "Init 07/03 00Z | F028 | Valid 07/04 04Z | HRRR";
  request.subtitle_right = "source: nomads";
  request.place_labels = PlaceLabelSettings{true, std::nullopt};
  const auto records = render_direct_recipes(request, prepare_from(request, "dpt2m.grib2"));
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 1U);
  EXPECT_EQ(records->front().output_path.filename().string(),
            "corvane_hrrr_20260703_0z_f028_conus_2m_dewpoint.png");
  EXPECT_GT(records->front().content_identity.bytes_len, 100'000U);
}

// The crop should only save work: a batch drawn from the uncut grid gives the same picture. A
// projected grid is drawn on its native frame; the frame must come from the domain, not from the cut
// grid's extent, or the margin that fills the canvas would stay white where the grid has data (NAM
// over CONUS: a band over southern Canada and Mexico; HRRR over a metro: white around the box).
TEST(DirectRenderMaps, CropLeavesThePictureAlone) {
  if (!g_shared || !fs::exists(*g_shared / "grib2-noaa" / "dpt2m.grib2")) GTEST_SKIP() << "no HRRR sample";
  struct Case {
    corvane_core::ModelId model;
    const char* file;
    DomainSpec domain;
    const char* recipe;
  };
  const Case cases[] = {
      {corvane_core::ModelId::Nam, "eta.grb", DomainSpec{"conus", -127.0, -66.0, 23.0, 51.5},
       "2m_temperature"},
      {corvane_core::ModelId::Hrrr, "dpt2m.grib2", DomainSpec{"dfw", -99.5, -94.5, 30.8, 34.6},
       "2m_dewpoint"},
      {corvane_core::ModelId::Hrrr, "dpt2m.grib2", DomainSpec{"northeast", -82.0, -66.0, 37.0, 48.0},
       "2m_dewpoint"},
  };
  for (const auto& c : cases) {
    std::vector<corvane_render::RgbaImage> images;
    for (const std::size_t pad : {6U, 100000U}) {
      const fs::path out = g_root / "crop" / c.domain.slug / std::to_string(pad);
      fs::create_directories(out);
      auto request = conus_request(out, {c.recipe}, c.model);
      request.domain = c.domain;
      request.lane_settings.domain_crop_pad_cells = pad;
      const auto records = render_direct_recipes(request, prepare_from(request, c.file));
      ASSERT_TRUE(records) << records.error();
      ASSERT_EQ(records->size(), 1U);
      images.push_back(read_png(records->front().output_path));
    }
    ASSERT_EQ(images[0].pixels.size(), images[1].pixels.size());
    // Basemap lines are clipped from the grid's own extent, so where one crosses the frame's edge
    // its antialiasing may move by a fraction of a pixel; a white margin differs by far more.
    std::size_t differing = 0;
    for (std::size_t i = 0; i < images[0].pixels.size(); ++i)
      differing += std::abs(int{images[0].pixels[i]} - int{images[1].pixels[i]}) > 40;
    EXPECT_EQ(differing, 0U) << c.domain.slug;
  }
}

bool have_hrrr() {
  return g_shared && fs::exists(*g_shared / "grib2-noaa" / "dpt2m.grib2");
}

DirectBatchRequest dfw_request(const fs::path& out) {
  fs::create_directories(out);
  auto request = conus_request(out, {"2m_dewpoint"}, corvane_core::ModelId::Hrrr);
  request.domain = DomainSpec{"dfw", -99.5, -94.5, 30.8, 34.6};
  return request;
}

// The bounding box of the pixels where two pictures of one size differ, and how many there are.
struct Difference {
  std::size_t count = 0;
  std::uint32_t x0 = UINT32_MAX, x1 = 0, y0 = UINT32_MAX, y1 = 0;
};
Difference difference(const corvane_render::RgbaImage& a, const corvane_render::RgbaImage& b) {
  Difference d;
  for (std::uint32_t y = 0; y < a.height; ++y) {
    for (std::uint32_t x = 0; x < a.width; ++x) {
      const std::size_t i = (std::size_t{y} * a.width + x) * 4;
      if (std::equal(a.pixels.begin() + i, a.pixels.begin() + i + 4, b.pixels.begin() + i)) continue;
      ++d.count;
      d.x0 = std::min(d.x0, x);
      d.x1 = std::max(d.x1, x);
      d.y0 = std::min(d.y0, y);
      d.y1 = std::max(d.y1, y);
    }
  }
  return d;
}

CustomPoi poi(const char* id, double lat, double lon, std::optional<double> heading) {
  CustomPoi p;
  p.id = id;
  p.name = id;
  p.latitude = lat;
  p.longitude = lon;
  p.heading_deg = heading;
  return p;
}

// Points of interest are drawn where they are: a camera inside the domain changes a small patch of
// the map, one outside changes nothing, and on the overview map a cluster's box is outlined.
TEST(DirectRenderMaps, PointsOfInterest) {
  if (!have_hrrr()) GTEST_SKIP() << "no HRRR sample";
  auto draw = [](const char* name, std::optional<CustomPoiOverlay> overlay) {
    auto request = dfw_request(g_root / "poi" / name);
    request.custom_poi_overlay = std::move(overlay);
    const auto records = render_direct_recipes(request, prepare_from(request, "dpt2m.grib2"));
    EXPECT_TRUE(records) << (records ? "" : records.error());
    return records && records->size() == 1 ? read_png(records->front().output_path)
                                           : corvane_render::RgbaImage{};
  };
  const auto plain = draw("plain", std::nullopt);
  ASSERT_GT(plain.width, 0U);

  CustomPoiOverlay outside;
  outside.catalog.pois = {poi("far", 40.0, -80.0, 90.0)};
  const auto far = draw("far", outside);
  EXPECT_EQ(difference(plain, far).count, 0U) << "a point outside the map draws nothing";

  CustomPoiOverlay camera;
  camera.catalog.pois = {poi("dfw", 32.9, -97.0, 45.0)};
  const auto one = difference(plain, draw("camera", camera));
  EXPECT_GT(one.count, 40U);
  EXPECT_LT(one.x1 - one.x0, 80U) << "a cross and an arrow, not a line across the map";
  EXPECT_LT(one.y1 - one.y0, 80U);

  // On the overview map (its bounds are the map's) a cluster box about a degree wide is outlined.
  CustomPoiOverlay overview = camera;
  overview.overview_bounds = GeoBox{-99.5, -94.5, 30.8, 34.6};
  PoiCluster cluster;
  cluster.name = "metroplex";
  cluster.west = -97.6;
  cluster.east = -96.4;
  cluster.south = 32.4;
  cluster.north = 33.4;
  cluster.center_latitude = 32.9;
  cluster.center_longitude = -97.0;
  overview.clusters = {cluster};
  const auto boxed = difference(plain, draw("overview", overview));
  EXPECT_GT(boxed.x1 - boxed.x0, 150U);
  EXPECT_LT(boxed.x1 - boxed.x0, 600U);
  EXPECT_GT(boxed.count, one.count);
}

// Where a recipe's projected map comes from: a caller's provider first, then the batch's
// precomputed set (which never takes the shared cache's lock), then the shared cache, which a map
// built on demand is stored in.
TEST(DirectRenderMaps, ProjectedMapSources) {
  if (!have_hrrr()) GTEST_SKIP() << "no HRRR sample";
  auto request = dfw_request(g_root / "sources");
  const auto prepared = prepare_from(request, "dpt2m.grib2");
  const auto& field = prepared.fields.begin()->second;
  const auto* recipe = prepared.recipes.front().recipe;
  const auto mode = visual_mode_for_direct_recipe(*recipe, field.selector.vertical.kind, false);
  const BoundsBox domain{request.domain.west, request.domain.east, request.domain.south,
                         request.domain.north};
  const auto path = request.out_dir / "corvane_hrrr_20240101_0z_f000_dfw_2m_dewpoint.png";

  const auto plain = render_direct_recipes(request, prepared);
  ASSERT_TRUE(plain) << plain.error();
  const auto plain_bytes = read_bytes(path);
  const auto plain_image = read_png(path);

  // A provider without a map for the canvas changes nothing.
  std::size_t asked = 0;
  const auto empty = render_direct_recipes(request, prepared, [&](std::uint32_t w, std::uint32_t h) {
    ++asked;
    EXPECT_EQ(w, request.width);
    EXPECT_EQ(h, request.height);
    return std::optional<corvane_render::ProjectedMap>{};
  });
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(asked, 1U);
  EXPECT_EQ(read_bytes(path), plain_bytes);

  // A provider's map is drawn as given: the uncut grid framed on a box further west.
  request.lane_settings.domain_crop_pad_cells = 100000;
  const BoundsBox west{-104.5, -99.5, 30.8, 34.6};
  const auto shifted = build_direct_projected_map(field, domain, west, request.width, request.height, mode, request.render_settings);
  ASSERT_TRUE(shifted) << shifted.error();
  const auto provided = render_direct_recipes(
      request, prepared, [&](std::uint32_t, std::uint32_t) { return std::optional{*shifted}; });
  ASSERT_TRUE(provided) << provided.error();
  EXPECT_GT(difference(read_png(path), plain_image).count, 100'000U);

  // The shared cache: locked once to look up and once to store when the map is built on demand,
  // never when the precomputed set has it.
  DirectBatchRenderState state;
  state.fields = FieldMap(prepared.fields.begin(), prepared.fields.end());
  state.crop_bounds = domain;
  ASSERT_TRUE(render_direct_recipe(request, prepared, prepared.recipes.front(), state));
  EXPECT_EQ(state.maps.lock_count(), 2U);
  EXPECT_EQ(state.maps.size(), 1U);
  const auto on_demand = read_bytes(path);
  const auto key = projected_map_key(request.width, request.height, mode);
  state.precomputed.emplace(key, *state.maps.find(key));
  const std::size_t locks = state.maps.lock_count();
  ASSERT_TRUE(render_direct_recipe(request, prepared, prepared.recipes.front(), state));
  EXPECT_EQ(state.maps.lock_count(), locks);
  EXPECT_EQ(read_bytes(path), on_demand);
}

std::string sha256sum_of(const fs::path& path) {
  const std::string command = "sha256sum '" + path.string() + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    ::pclose(pipe);
  }
  return out.substr(0, out.find(' '));
}

TEST(DirectRenderMaps, BatchReport) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  const fs::path out = g_root / "report" / "nested";
  auto request = conus_request(out, {"mslp_10m_winds"});
  auto prepared = prepare_from_eta(request);
  prepared.blockers.push_back({"cloud_cover_levels", "no cloud layers"});
  const auto report =
      run_direct_batch_from_prepared_with_total_start(request, prepared, std::chrono::steady_clock::now());
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->recipes.size(), 1U);
  const auto& rec = report->recipes.front();
  EXPECT_EQ(rec.content_identity.sha256, sha256sum_of(rec.output_path));
  EXPECT_EQ(rec.content_identity.bytes_len, fs::file_size(rec.output_path));

  const auto json = to_json(*report);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"blockers", "cycle_utc", "date_yyyymmdd", "domain", "fetches",
                                            "forecast_hour", "model", "recipes", "source", "total_ms"}));
  EXPECT_EQ(json["recipes"][0]["content_identity"]["sha256"].get<std::string>(), rec.content_identity.sha256);
  // The recipe's timing record with the renderer's own state and image timing inside.
  const auto& timing = json["recipes"][0]["timing"];
  std::vector<std::string> timing_keys;
  for (const auto& [key, value] : timing.items()) timing_keys.push_back(key);
  EXPECT_EQ(
      timing_keys,
      (std::vector<std::string>{
          "barb_prepare_ms", "contour_prepare_ms", "data_layer_draw_ms", "field_prepare_ms", "file_write_ms",
          "image_timing", "overlay_draw_ms", "panel_compose_ms", "png_encode_ms", "project_ms", "render_ms",
          "render_state_prep_ms", "render_to_image_ms", "request_build_ms", "state_timing", "total_ms"}));
  EXPECT_EQ(timing["state_timing"].size(), 8U);
  EXPECT_EQ(timing["image_timing"].size(), 21U);
  EXPECT_TRUE(timing["image_timing"]["has_projected_grid"].get<bool>());
  EXPECT_GT(timing["image_timing"]["map_w"].get<std::uint32_t>(), 1000U);
  EXPECT_EQ(timing["render_to_image_ms"], timing["image_timing"]["total_ms"]);
  EXPECT_EQ(timing["render_state_prep_ms"], timing["state_timing"]["state_prep_ms"]);
  EXPECT_LE(
      timing["data_layer_draw_ms"].get<std::uint64_t>() + timing["overlay_draw_ms"].get<std::uint64_t>(),
      timing["render_to_image_ms"].get<std::uint64_t>() + 1);
  EXPECT_EQ(json["blockers"][0]["recipe_slug"].get<std::string>(), "cloud_cover_levels");
  EXPECT_EQ(json["domain"]["bounds"][0].get<double>(), -127.0);
  EXPECT_EQ(json.dump().find("earth2_ensemble"), std::string::npos);

  // Everything blocked: no recipe, the folder made all the same.
  const fs::path blocked_dir = g_root / "report" / "blocked";
  auto blocked = prepared;
  blocked.recipes.clear();
  request.out_dir = blocked_dir;
  const auto empty =
      run_direct_batch_from_prepared_with_total_start(request, blocked, std::chrono::steady_clock::now());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->recipes.empty());
  EXPECT_TRUE(to_json(*empty)["recipes"].empty());
  EXPECT_TRUE(fs::is_directory(blocked_dir));
}

TEST(DirectRenderMaps, BadOutputFolderAndDomainSlugs) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  const fs::path file = g_root / "plain_file";
  std::ofstream(file) << "x";
  auto request = conus_request(file / "below", {"mslp_10m_winds"});
  const auto prepared = prepare_from_eta(request);
  const auto bad_dir =
      run_direct_batch_from_prepared_with_total_start(request, prepared, std::chrono::steady_clock::now());
  ASSERT_FALSE(bad_dir);
  EXPECT_NE(bad_dir.error().find("plain_file"), std::string::npos) << bad_dir.error();

  for (const char* slug : {"..", ".", "a/b", "/", "a\\b"}) {
    const fs::path out = g_root / "slugs";
    request.out_dir = out;
    request.domain.slug = slug;
    const auto got =
        run_direct_batch_from_prepared_with_total_start(request, prepared, std::chrono::steady_clock::now());
    ASSERT_FALSE(got) << slug;
    EXPECT_FALSE(fs::exists(out)) << "nothing is written for " << slug;
  }
}

// City labels on a latitude/longitude grid: the GFS map over CONUS is drawn in the domain's Lambert
// presentation, so the labels must be projected that way too. Projected as plate carree they fell
// mostly off the frame and the map kept one label. With major and auxiliary places the labels spread
// over the country: the pixels they change reach across much of the frame.
TEST(DirectRenderMaps, GfsConusPlaceLabelsSpreadOverTheMap) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  std::vector<corvane_render::RgbaImage> images;
  for (const bool labels : {false, true}) {
    const fs::path out = g_root / "gfs_labels" / (labels ? "on" : "off");
    fs::create_directories(out);
    auto request = conus_request(out, {"2m_temperature"}, corvane_core::ModelId::Gfs);
    request.width = 1200;
    request.height = 900;
    if (labels) request.place_labels = PlaceLabelSettings{true, std::string("major-and-aux")};
    const auto r = render_direct_recipes(request, prepare_from(request, "gfs.t00z.pgrb2.2p50.f000"));
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1U);
    images.push_back(read_png(r->front().output_path));
  }
  ASSERT_EQ(images[0].pixels.size(), images[1].pixels.size());
  const Difference d = difference(images[0], images[1]);
  EXPECT_GT(d.count, 4000U);
  EXPECT_GT(d.x1 - d.x0, images[0].width * 2 / 5) << d.x0 << ".." << d.x1;
  EXPECT_GT(d.y1 - d.y0, images[0].height / 5) << d.y0 << ".." << d.y1;
}

enum class EdgeLines { Contours, Basemap, None };

// A GFS recipe's map drawn twice, with and without its contour lines (or basemap lines; with None
// both without contours), wind barbs left out of both, and the map frame as the renderer lays it out. Absent
// when the map cannot be made.
struct MapPair {
  corvane_render::RgbaImage with, without;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the map frame, inclusive

  // Whether the two drawings differ at (x, y): a pixel of the lines.
  bool line_at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * with.width + static_cast<std::size_t>(x)) * 4;
    return !std::equal(with.pixels.begin() + i, with.pixels.begin() + i + 4, without.pixels.begin() + i);
  }
  bool white_at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * without.width + static_cast<std::size_t>(x)) * 4;
    return without.pixels[i] == 255 && without.pixels[i + 1] == 255 && without.pixels[i + 2] == 255;
  }
};

std::optional<MapPair> draw_gfs_map(const DomainSpec& domain, const char* slug, EdgeLines lines) {
  auto request = conus_request(g_root, {slug}, corvane_core::ModelId::Gfs);
  request.domain = domain;
  request.width = 1200;
  request.height = 900;
  const PreparedDirectBatch prepared = prepare_from(request, "gfs.t00z.pgrb2.2p50.f000");
  if (prepared.recipes.empty() || prepared.recipes.front().recipe == nullptr) return std::nullopt;
  const auto& recipe = *prepared.recipes.front().recipe;
  const auto selector = *recipe.fill->selector;
  const auto fill = prepared.fields.find(selector);
  if (fill == prepared.fields.end()) return std::nullopt;
  const BoundsBox bounds{domain.west, domain.east, domain.south, domain.north};
  const auto mode = visual_mode_for_direct_recipe(recipe, selector.vertical.kind, false);
  const BoundsBox crop = render_bounds_for_direct_field(bounds, fill->second, static_cast<std::uint8_t>(mode),
                                                        request.width, request.height, request.render_settings.plot_style,
                                                        request.lane_settings.presentation);
  FieldMap fields;
  for (const auto& [key, value] : prepared.fields) {
    auto cut = crop_direct_field(value, crop);
    if (!cut) return std::nullopt;
    fields.emplace(key, std::move(*cut));
  }
  const auto& field = fields.at(selector);
  auto map = build_direct_projected_map(field, bounds, crop, request.width, request.height, mode, request.render_settings);
  if (!map) return std::nullopt;
  RenderCaches caches;
  auto built = build_render_request(recipe, field, fields, std::move(*map), crop, request.width,
                                    request.height, caches, 0, 0, EnsembleSelector{});
  if (!built) return std::nullopt;
  corvane_render::MapRenderRequest drawn = built->request;
  drawn.wind_barbs.clear();
  drawn.streamlines.clear();
  corvane_render::MapRenderRequest bare = drawn;
  if (lines == EdgeLines::Contours) {
    if (drawn.contours.empty()) return std::nullopt;
    bare.contours.clear();
  } else if (lines == EdgeLines::Basemap) {
    if (drawn.line_overlays.empty()) return std::nullopt;
    bare.line_overlays.clear();
  } else {
    // The fill alone (contour labels sit on white boxes).
    drawn.contours.clear();
    bare.contours.clear();
  }
  const corvane_render::NativeRenderer renderer;
  const auto settings = corvane_products::render_settings_from_environment();
  auto with = renderer.render_image(drawn, settings);
  auto without = renderer.render_image(bare, settings);
  if (!with || !without || with->pixels.size() != without->pixels.size()) return std::nullopt;

  const auto pres = corvane_render::RenderPresentation::for_mode_with_style(
      drawn.visual_mode, settings.plot_style);
  const bool has_text = drawn.title || drawn.subtitle_left || drawn.subtitle_center || drawn.subtitle_right;
  auto layout = corvane_render::compute_layout(
      drawn.width, drawn.height, drawn.show_colorbar, has_text, corvane_render::ChromeMetrics::of(pres),
      corvane_render::resolve_chrome_scale(drawn.chrome_scale, drawn.width, drawn.height));
  if (drawn.domain_frame && drawn.show_colorbar && !pres.colorbar_right)
    corvane_render::shorten_for_domain_frame(layout);
  MapPair out{std::move(*with), std::move(*without)};
  out.x0 = static_cast<int>(layout.map_x);
  out.y0 = static_cast<int>(layout.map_y);
  out.x1 = out.x0 + static_cast<int>(layout.map_w) - 1;
  out.y1 = out.y0 + static_cast<int>(layout.map_h) - 1;
  return out;
}

// How many pixels of a GFS map's contour lines (or basemap lines) lie within 12 pixels of each edge
// of the map frame (left, right, top, bottom). -1 when the map cannot be made.
std::array<int, 4> pixels_along_edges(const DomainSpec& domain, const char* slug, EdgeLines lines) {
  std::array<int, 4> counts{-1, -1, -1, -1};
  const auto pair = draw_gfs_map(domain, slug, lines);
  if (!pair) return counts;
  constexpr int kBand = 12;
  counts = {0, 0, 0, 0};
  for (int y = pair->y0; y <= pair->y1; ++y) {
    for (int x = pair->x0; x <= pair->x1; ++x) {
      if (!pair->line_at(x, y)) continue;
      counts[0] += x - pair->x0 < kBand;
      counts[1] += pair->x1 - x < kBand;
      counts[2] += y - pair->y0 < kBand;
      counts[3] += pair->y1 - y < kBand;
    }
  }
  return counts;
}

// The colour fill of a coarse (2.5 degree) grid reaches every edge of the frame, and so must the
// isolines drawn over it: where the field has gradient at an edge, lines run on to that edge rather
// than stopping a grid cell (tens of pixels) inside it. The edges listed per case are those where the
// heights of this analysis cross contour levels. (A cell with a corner outside the frame used to be
// dropped, so the lines ended up to a cell short of the edges; so did a cell whose corner lay beyond
// the projection margin around the frame, as at the bottom of the southern plains map.)
TEST(DirectRenderMaps, GfsContoursReachTheFrame) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  struct Case {
    DomainSpec domain;
    const char* slug;
    std::array<bool, 4> edges;  // left, right, top, bottom
  };
  const Case cases[] = {
      {DomainSpec{"southern_plains", -109.0, -90.0, 25.0, 40.5},
       "500mb_absolute_vorticity_height_winds",
       {true, true, false, true}},
      {DomainSpec{"aus", 112.0, 154.0, -44.0, -10.0}, "500mb_height_winds", {true, true, true, true}},
  };
  for (const auto& c : cases) {
    const auto counts = pixels_along_edges(c.domain, c.slug, EdgeLines::Contours);
    for (int e = 0; e < 4; ++e) {
      if (c.edges[e]) {
        EXPECT_GE(counts[e], 15) << c.domain.slug << " " << c.slug << " edge " << e;
      }
    }
  }
}

// Basemap lines run on to every edge of the frame they cross, like the field under them, also where
// the frame (padded to the canvas shape) reaches beyond the domain's latitude/longitude box: on the
// GFS CONUS map the Pacific coast beyond Baja, Mexico and Cuba at the bottom, Canada at the top. The
// lines used to be cut at that box, a straight invisible line inside the frame. The edges listed are
// those the 110 m coastlines and borders cross in each frame.
TEST(DirectRenderMaps, GfsBasemapReachesTheFrame) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  struct Case {
    DomainSpec domain;
    std::array<bool, 4> edges;  // left, right, top, bottom
  };
  const Case cases[] = {
      {DomainSpec{"conus", -127.0, -66.0, 23.0, 51.5}, {false, true, true, true}},
      {DomainSpec{"southern_plains", -109.0, -90.0, 25.0, 40.5}, {true, true, true, true}},
  };
  for (const auto& c : cases) {
    const auto counts = pixels_along_edges(c.domain, "mslp_10m_winds", EdgeLines::Basemap);
    for (int e = 0; e < 4; ++e) {
      if (c.edges[e]) {
        EXPECT_GE(counts[e], 15) << c.domain.slug << " edge " << e;
      }
    }
  }
}

// Country and polar domains on the 2.5 degree GFS: the colour fill covers the whole map frame.
// Iceland is drawn in a polar stereographic frame a little over two grid cells across; drawn by
// projecting the grid's cells, whose corners must all lie in the frame, it came out blank. Greenland
// and Antarctica showed the field in a ragged patch with white around it. The temperatures and
// wind speeds there all have colours, so no pixel inside the frame's border stays white.
TEST(DirectRenderMaps, GfsFillCoversPolarFrames) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  struct Case {
    DomainSpec domain;
    const char* slug;
  };
  const Case cases[] = {
      {DomainSpec{"isl", -24.97, -12.97, 62.9, 67.13}, "2m_temperature_10m_winds"},
      {DomainSpec{"isl", -24.97, -12.97, 62.9, 67.13}, "2m_temperature"},
      {DomainSpec{"grl", -76.96, -8.54, 58.62, 85.06}, "2m_temperature_10m_winds"},
      {DomainSpec{"ata", -180.0, 180.0, -89.5, -61.67}, "2m_temperature"},
  };
  for (const auto& c : cases) {
    const auto pair = draw_gfs_map(c.domain, c.slug, EdgeLines::None);
    ASSERT_TRUE(pair) << c.domain.slug << " " << c.slug;
    int white = 0, all = 0;
    for (int y = pair->y0 + 6; y <= pair->y1 - 6; ++y) {
      for (int x = pair->x0 + 6; x <= pair->x1 - 6; ++x) {
        ++all;
        white += pair->white_at(x, y);
      }
    }
    EXPECT_LT(white, all / 1000) << c.domain.slug << " " << c.slug << ": " << white << " of " << all
                                 << " frame pixels white";
  }
}

// Isolines run across the grid's seam at 180 degrees: the cell between its last column (177.5 E)
// and its first (180 W) is real data. On the Russia map the 180th meridian runs through the densely
// contoured Arctic; the isolines used to stop on either side of a stripe some eight pixels wide. In
// the top third of the map no three neighbouring frame columns hold less than a quarter of the
// usual number of isoline pixels.
TEST(DirectRenderMaps, GfsContoursCrossTheDateLine) {
  if (!g_shared) GTEST_SKIP() << "shared test data not found";
  const auto pair = draw_gfs_map(DomainSpec{"rus", 13.66, -163.9, 38.75, 83.66}, "2m_temperature_10m_winds",
                                 EdgeLines::Contours);
  ASSERT_TRUE(pair);
  const int top = pair->y0 + 4, bottom = pair->y0 + (pair->y1 - pair->y0) / 3;
  std::vector<int> per_column;
  for (int x = pair->x0 + 12; x <= pair->x1 - 12; ++x) {
    int n = 0;
    for (int y = top; y <= bottom; ++y) n += pair->line_at(x, y);
    per_column.push_back(n);
  }
  ASSERT_FALSE(per_column.empty());
  std::vector<int> sorted = per_column;
  std::ranges::sort(sorted);
  const int median = sorted[sorted.size() / 2];
  ASSERT_GT(median, 40) << "the Arctic is densely contoured";
  std::size_t run = 0, longest = 0, at = 0;
  for (std::size_t i = 0; i < per_column.size(); ++i) {
    run = 4 * per_column[i] < median ? run + 1 : 0;
    if (run > longest) longest = run, at = i;
  }
  EXPECT_LT(longest, 3U) << "a stripe of columns with few isoline pixels ends at frame column " << at + 12;
}

}  // namespace
}  // namespace corvane_products::direct
