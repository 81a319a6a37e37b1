/*
 * Checks the derived-map batch from its plan to the PNG files it writes, without a network: bundle
 * sets are built by hand or come from lambda fetchers that hand out local GRIB fixtures. The
 * earlier tests look at plans, fetch identities, timings and error texts on empty decodes; the
 * later ones decode GFS and NAM fields and hold crops, native CAPE and shared fields against a
 * whole-grid or ecCodes reference. pooled_set is the common base, and tests index its bundles as
 * surface 0, pressure 1, native 2 and count on its single fetched entry. A change there therefore
 * moves expectations in many tests.
 */
#include <gmock/gmock.h>
#include <zlib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "products/derived/derived_batch.hpp"
#include "products/places/domains.hpp"
#include "products/publication/publication.hpp"
#include "products/runtime/pressure_decode.hpp"
#include "products/runtime/surface_decode.hpp"

namespace corvane_products::derived {
namespace {

namespace fs = std::filesystem;
using R = DerivedRecipe;
using D = CanonicalBundleDescriptor;
using ::testing::ElementsAre;

// The cycle is fixed because plans, reports and error texts are compared literally. It is a valid
// one, so the result of create is dereferenced without a check.
corvane_models::LatestRun gfs_run() {
  return {ModelId::Gfs, *CycleSpec::create("20170322", 0), SourceId::Nomads};
}

NativeRoute route_on(R recipe, std::string product) {
  NativeRoute r;
  r.recipe = recipe;
  r.recipe_slug = std::string(slug(recipe));
  // Copied here because product is moved from two lines below; with the order reversed
  // native_product would get a moved-from string.
  r.native_product = product;
  r.candidate.native_fetch_product = std::move(product);
  return r;
}

// Flattens a plan to one text per bundle, such as "0 pgrb2.0p25 f006 [sfc]", so that two plans
// compare as plain lists. The leading number is the descriptor's enum value, so reordering those
// enumerators changes the expected texts.
std::vector<std::string> described(const ExecutionPlan& plan) {
  std::vector<std::string> out;
  for (const auto& b : plan.bundles) {
    std::string families;
    // The right side is evaluated before the append, so families is still empty for the first slug
    // and the comma falls between slugs, not in front of them.
    for (const auto& f : b.planned_family_slugs()) families += (families.empty() ? "" : ",") + f;
    out.push_back(fmt::format("{} {} f{:03} [{}]", static_cast<int>(b.id.descriptor), b.id.product,
                              b.id.forecast_hour, families));
  }
  return out;
}

// With both flags set the result must equal the severe plan exactly, so the surface flag adds no
// family of its own beside a pair. Two routes on one product must share one bundle and one family
// slug.
TEST(DerivedPlans, PairSurfaceNativeAndNothing) {
  const auto run = gfs_run();
  const auto severe = build_severe_execution_plan(run, 6, std::nullopt, std::nullopt);
  const std::vector<NativeRoute> none;
  const std::vector<NativeRoute> two_on_one = {route_on(R::Sbcape, "pgrb2.0p25"),
                                               route_on(R::LiftedIndex, "pgrb2.0p25")};
  struct Case {
    const char* name;
    bool pair;
    bool surface;
    const std::vector<NativeRoute>* routes;
    std::vector<std::string> expected;
  };
  // The cases hold pointers to none and two_on_one, so both vectors must outlive this table.
  const std::vector<Case> cases = {
      {"pair is the severe plan", true, true, &none, described(severe)},
      {"surface only", false, true, &none, {"0 pgrb2.0p25 f006 [sfc]"}},
      {"two routes on one product", false, false, &two_on_one, {"2 pgrb2.0p25 f006 [thermo-native:pgrb2.0p25]"}},
      {"nothing", false, false, &none, {}},
  };
  for (const auto& c : cases) {
    const auto plan = build_derived_execution_plan(run, 6, std::nullopt, std::nullopt, c.pair, c.surface, *c.routes);
    EXPECT_EQ(described(plan), c.expected) << c.name;
  }
  // The severe plan names its bundles by the model's default products.
  EXPECT_THAT(described(severe), ElementsAre("0 pgrb2.0p25 f006 [pgrb2.0p25]", "1 pgrb2.0p25 f006 [pgrb2.0p25]"));
}

// A loaded set of the GFS pair (one file serves both) and an unfetched native bundle.
LoadedBundleSet pooled_set(bool with_pressure_decode) {
  const auto run = gfs_run();
  ExecutionPlanBuilder builder(run.model, run.cycle, 0, run.source);
  // Two slugs required for the same product, hour and descriptor end up in one bundle. The fetch
  // test below expects "severe-sfc" as the entry's name and "sfc" as its alias, so the name is not
  // simply the slug required first.
  builder.require_with_logical_family({std::string("pgrb2.0p25"), 0, D::SurfaceAnalysis}, std::string("sfc"));
  builder.require_with_logical_family({std::string("pgrb2.0p25"), 0, D::SurfaceAnalysis}, std::string("severe-sfc"));
  builder.require_with_logical_family({std::string("pgrb2.0p25"), 0, D::PressureAnalysis}, std::string("prs"));
  builder.require_with_logical_family({std::string("pgrb2b.0p25"), 0, D::NativeAnalysis},
                                      std::string("thermo-native:pgrb2b.0p25"));
  LoadedBundleSet set;
  set.plan = std::move(builder).build();
  set.cycle = run.cycle;
  set.source = run.source;
  set.model = run.model;
  // The front bundle is the surface one. Its product and hour are those of the pressure bundle
  // too, so one fetched entry under this key serves both, while the native bundle's pgrb2b.0p25
  // has another key and stays unfetched.
  const auto& first = set.plan.bundles.front();
  FetchedBundleBytes fetched;
  fetched.key = first.fetch_key();
  // The 12 ms here and the three bytes below are read back by the timing and fetch tests, so they
  // must change together.
  fetched.fetch_ms = 12;
  fetched.file.request.request = *corvane_core::ModelRunRequest::create(run.model, run.cycle, 0, "pgrb2.0p25");
  fetched.file.fetched.result.bytes = {1, 2, 3};
  fetched.file.fetched.result.resolved_source = SourceId::Nomads;
  fetched.file.fetched.result.resolved_url = "http://127.0.0.1/gfs";
  fetched.file.fetched.cache_hit = true;
  set.fetched.emplace(fetched.key, fetched);
  for (const auto& b : set.plan.bundles) {
    // The decoded values are left empty. The hit flag is true for the surface and false for the
    // pressure, so a report that swaps the two shows up in the timing test.
    if (b.id.descriptor == D::SurfaceAnalysis) set.surface[b.id] = CachedDecode<SurfaceFields>{{}, {}, true};
    if (b.id.descriptor == D::PressureAnalysis && with_pressure_decode)
      set.pressure[b.id] = CachedDecode<PressureFields>{{}, {}, false};
  }
  return set;
}

// Three planned bundles give one entry: surface and pressure share a fetch key, and the native
// bundle has no bytes to describe, which is skipped without an error.
TEST(DerivedInputFetches, PooledUnderOneKeyUnfetchedSkipped) {
  const auto set = pooled_set(true);
  const auto fetches = build_planned_input_fetches(set);
  ASSERT_EQ(fetches.size(), 1U);
  // The first bundle (surface) names the entry; its other slug is an alias, the pressure bundle's
  // own family is not.
  EXPECT_EQ(fetches[0].planned_family, "severe-sfc");
  EXPECT_THAT(fetches[0].planned_family_aliases, ElementsAre("sfc"));
  EXPECT_EQ(fetches[0].bytes_len, 3U);
}

TEST(DerivedSharedTiming, PairFactsAndMissingDecode) {
  auto set = pooled_set(true);
  const auto& s = set.plan.bundles[0];
  const auto& p = set.plan.bundles[1];
  auto timing = build_shared_timing_for_pair(set, s, p);
  ASSERT_TRUE(timing) << timing.error();
  EXPECT_EQ(timing->fetch_surface_ms, 12U);
  EXPECT_TRUE(timing->fetch_surface_cache_hit);
  EXPECT_TRUE(timing->decode_surface_cache_hit);
  EXPECT_FALSE(timing->decode_pressure_cache_hit);
  EXPECT_EQ(timing->surface_fetch.resolved_url, "http://127.0.0.1/gfs");

  // The set differs from the first by its missing pressure decode alone. The bundles s and p come
  // from the other set, which works because lookups go by id and key and pooled_set builds the
  // same plan each time.
  const auto no_pressure = pooled_set(false);
  EXPECT_EQ(build_shared_timing_for_pair(no_pressure, s, p).error(), "loader missing pressure decode for severe report");
  // The native bundle has neither a fetch nor a decode. Put in either place of the pair it must
  // give the fetch message, so the fetch is checked before the decode.
  const auto& native = set.plan.bundles[2];
  EXPECT_EQ(build_shared_timing_for_pair(set, native, p).error(), "loader missing surface fetch for severe report");
  EXPECT_EQ(build_shared_timing_for_pair(set, s, native).error(), "loader missing pressure fetch for severe report");
}

// Date and model match gfs_run, and the cache lies under the output folder, so a test that passes
// a path inside its TempDir leaves nothing elsewhere. cycle_utc is left unset; a test that wants
// an explicit cycle sets it itself.
DerivedBatchRequest request_in(const fs::path& out, std::vector<std::string> recipes,
                               DerivedSourceMode mode = DerivedSourceMode::Canonical) {
  DerivedBatchRequest r;
  r.model = ModelId::Gfs;
  r.date_yyyymmdd = "20170322";
  r.domain = DomainSpec{"plains", -105.0, -90.0, 30.0, 45.0};
  r.out_dir = out;
  r.cache_root = out / "cache";
  r.use_cache = false;
  r.recipe_slugs = std::move(recipes);
  r.source_mode = mode;
  return r;
}

// Names a folder for one test and removes it at both ends. The constructor does not create it,
// which lets tests check whether the batch made its output folder. It must be constructed inside a
// running test, since current_test_info is null elsewhere, and declared before objects that still
// use its files.
struct TempDir {
  fs::path path;
  TempDir() {
    // One folder per test, removed whole at its end (a folder per seed holding them was left behind).
    const auto* unit = ::testing::UnitTest::GetInstance();
    path = fs::temp_directory_path() /
           fmt::format("corvane_derived_batch_{}_{}", unit->random_seed(), unit->current_test_info()->name());
    // The seed can repeat from run to run, so a folder left by an interrupted run may have the
    // same name; its old files would otherwise be counted or found as cache records. A path that
    // does not exist is no error here.
    fs::remove_all(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Fastest mode turns vpd_2m into a blocker, which leaves nothing to compute. The batch still
// creates the output folder but returns before it lists fetches or timings, even though the set
// handed in holds a fetched file.
TEST(DerivedRunner, EarlyReturnCarriesBlockersOnly) {
  TempDir dir;
  const auto out = dir.path / "out";
  auto request = request_in(out, {"vpd_2m"}, DerivedSourceMode::Fastest);
  const std::vector<R> recipes = {R::Vpd2m};
  const auto set = pooled_set(true);
  auto report = run_derived_batch_from_loaded_bundles_with_precomputed(request, recipes, set, nullptr);
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_EQ(report->total_ms, 0U);
  EXPECT_TRUE(report->input_fetches.empty());
  EXPECT_TRUE(report->recipes.empty());
  ASSERT_EQ(report->blockers.size(), 1U);
  EXPECT_EQ(report->blockers[0].recipe_slug, "vpd_2m");
  EXPECT_EQ(report->date_yyyymmdd, "20170322");
  EXPECT_FALSE(report->shared_timing.fetch_decode.has_value());
}

TEST(DerivedRunner, ErrorTextsOfMissingInputs) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<R> recipes;
    bool pressure_decode;
    bool drop_surface;
    DerivedSourceMode mode;
    std::string expected_prefix;
  };
  // The first text is compared by its prefix because the loader's own message follows the colon.
  // In the other two cases the plan lacks the bundle the recipe needs: the surface one for vpd_2m,
  // the native one for sbcape.
  const std::vector<Case> cases = {
      {"pair without its pressure decode", {R::Mlcape}, false, false, DerivedSourceMode::Canonical,
       "derived surface/pressure pair unavailable: "},
      {"surface-only without a planned surface bundle", {R::Vpd2m}, true, true, DerivedSourceMode::Canonical,
       "derived surface-only compute missing planned surface bundle"},
      {"native route without its bundle", {R::Sbcape}, true, true, DerivedSourceMode::Canonical,
       "native thermo planner missed fetch for 'sbcape' (pgrb2.0p25)"},
  };
  for (const auto& c : cases) {
    auto set = pooled_set(c.pressure_decode);
    if (c.drop_surface) {
      // Keeps the pressure bundle alone in the plan. The surface decode and the pooled fetch
      // remain in the set, so the errors expected here come from looking through the plan and not
      // from missing data.
      std::erase_if(set.plan.bundles, [](const PlannedBundle& b) { return b.id.descriptor != D::PressureAnalysis; });
    }
    auto request = request_in(dir.path / "out", {}, c.mode);
    auto report = run_derived_batch_from_loaded_bundles_with_precomputed(request, c.recipes, set, nullptr);
    ASSERT_FALSE(report) << c.name;
    EXPECT_THAT(report.error(), ::testing::StartsWith(c.expected_prefix)) << c.name;
  }
  // A native bundle planned but never fetched.
  auto set = pooled_set(true);
  // The existing native bundle gets a product no route asks for, so the copy appended below is the
  // one that can match the sbcape route.
  for (auto& b : set.plan.bundles) {
    if (b.id.descriptor == D::NativeAnalysis) b.id.product = "pgrb2.0p25x";
  }
  // The argument refers to an element of the same vector, which push_back must handle even when it
  // reallocates. The copy then gets the route's product and hour 9: the planner finds the bundle,
  // but its fetch key is in no fetched entry.
  set.plan.bundles.push_back(set.plan.bundles[2]);
  set.plan.bundles.back().id.product = "pgrb2.0p25";
  set.plan.bundles.back().id.forecast_hour = 9;  // its key was never fetched
  auto request = request_in(dir.path / "out", {});
  auto report = run_derived_batch_from_loaded_bundles_with_precomputed(request, {{R::Sbcape}}, set, nullptr);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "native thermo fetch missing for sbcape");
}

// The slug becomes part of file names, so one that climbs out of the folder must be refused. The
// last check fixes the order: the refusal comes before the output folder is created.
TEST(DerivedRunner, UnsafeSlugRefusedBeforeAnyFolder) {
  TempDir dir;
  auto request = request_in(dir.path / "out", {});
  request.domain.slug = "../escape";
  const auto set = pooled_set(true);
  auto report = run_derived_batch_from_loaded_bundles_with_precomputed(request, {{R::Vpd2m}}, set, nullptr);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "unsafe domain slug for derived output file names: '../escape'");
  EXPECT_FALSE(fs::exists(dir.path / "out"));
}

// Estimates are worked out on 40 x 25 = 1000 points and three levels, so a volume has 3000 points.
// srh_0_1km needs heights above ground but no pressure volume, hence 3000 x 8 = 24000 bytes for
// the one and 0 for the other.
TEST(DerivedMemoryProfile, RrfsEstimates) {
  SurfaceFields s;
  s.nx = 40;
  s.ny = 25;
  s.lat_deg.assign(1000, 40.0);
  s.native_sbcape_jkg = std::vector<double>(1000, 0.0);
  PressureFields p;
  p.pressure_levels_hpa = {1000, 850, 500};
  p.temperature_c_3d.assign(3000, 0.0);
  p.omega_pa_s_3d = std::vector<double>(3000, 0.0);
  // The order is source nx and ny, cropped nx and ny, the x range, the y range, then the surface
  // and pressure file lengths. The ranges exclude their end and must agree with the cropped size:
  // 50 - 10 = 40 and 30 - 5 = 25.
  const DerivedCropRecord crop{100, 80, 40, 25, 10, 50, 5, 30, 111, 222};
  const std::vector<R> compute = {R::Srh01km};
  const auto profile = derived_memory_profile(crop, s, p, compute);
  EXPECT_EQ(profile.cropped_surface_decoded_bytes_estimate, 72001U);
  // Three levels, five volumes and the optional omega volume at 8 bytes a value make 144024. Five
  // volumes are counted although the temperature alone is filled, so the estimate goes by the
  // shape and not by what each vector holds.
  EXPECT_EQ(profile.cropped_pressure_decoded_bytes_estimate, 8U * (3 + 5 * 3000 + 3000));
  EXPECT_EQ(profile.thermo_volume_points, 3000U);
  EXPECT_FALSE(profile.needs_volume);
  EXPECT_TRUE(profile.needs_height_agl);
  EXPECT_EQ(profile.canonical_pressure_3d_pa_bytes_estimate, 0U);
  EXPECT_EQ(profile.canonical_height_agl_3d_bytes_estimate, 24000U);
  EXPECT_EQ(profile.crop_x_end, 50U);
  EXPECT_EQ(profile.pressure_fetch_bytes_len, 222U);
}

TEST(DerivedCroppedCache, NameBesideTheFullRecord) {
  // The window's four numbers go into the name, so different crops of one file never share a
  // record. A leading-dot name such as ".bin" is all stem and no extension to std::filesystem,
  // hence the second result; a path ending in a slash has no file name, and the kind passed in
  // stands in for it.
  const GridCropWindow w{100, 900, 50, 700};
  EXPECT_EQ(cropped_decode_cache_path_from("/c/d/X.bin", "surface", w), fs::path("/c/d/X_crop_100_900_50_700.bin"));
  EXPECT_EQ(cropped_decode_cache_path_from("/c/d/.bin", "surface", w), fs::path("/c/d/.bin_crop_100_900_50_700.bin"));
  EXPECT_EQ(cropped_decode_cache_path_from("/c/d/", "pressure", w), fs::path("/c/d/pressure_crop_100_900_50_700.bin"));
}

// Builds a row-major grid with longitude running fastest: the first latitude fills the first row.
// Six longitudes and two latitudes give 12 points, and latitudes {20, 10} make row 0 the northern
// one.
corvane_core::LatLonGrid lon_grid(std::vector<float> lons, std::vector<float> lats) {
  std::vector<float> lat, lon;
  for (const float y : lats) {
    for (const float x : lons) {
      lat.push_back(y);
      lon.push_back(x);
    }
  }
  return *corvane_core::LatLonGrid::create(lons.size(), lats.size(), lat, lon);
}

TEST(DerivedNativeWindow, MeridianWrapAndEmpty) {
  // Columns at 160, 170, 175, 185 (= -175), 190 (= -170), 200 (= -160); rows 10 and 20.
  const auto grid = lon_grid({160, 170, 175, 185, 190, 200}, {20, 10});
  // The pad is passed as a callable, not as a number, which is why even a zero pad is a lambda.
  const auto no_pad = [] { return std::size_t{0}; };
  struct Case {
    const char* name;
    DomainSpec domain;
    std::optional<GridCropWindow> expected;
  };
  // Windows are x start, x end, y start, y end, with the ends excluded. From 172 to -172 the
  // columns 175 (index 2) and 185 (index 3) are inside, giving 2 to 4. From -180 to -170 the
  // columns 185 and 190 are inside, giving 3 to 5, so a column lying on the domain's edge counts.
  // An empty optional means that no crop is needed; all columns but one row is still a crop.
  const std::vector<Case> cases = {
      {"across the meridian keeps 175 and -175", {"d", 172, -172, 0, 30}, GridCropWindow{2, 4, 0, 2}},
      {"west 190 is -170", {"d", 190, -165, 0, 30}, GridCropWindow{4, 5, 0, 2}},
      {"the whole grid is kept whole", {"d", -180, 180, -90, 90}, std::nullopt},
      {"west -180 to east -170 reaches -175 only", {"d", -180, -170, 0, 30}, GridCropWindow{3, 5, 0, 2}},
      {"one row", {"d", 150, 210, 15, 30}, GridCropWindow{0, 6, 0, 1}},
  };
  for (const auto& c : cases) {
    auto window = native_domain_window(grid, c.domain, no_pad);
    ASSERT_TRUE(window) << c.name;
    EXPECT_EQ(*window, c.expected) << c.name;
  }
  // One cell of padding widens columns 2 to 4 into 1 to 5. The rows already span the whole grid
  // and are clamped at 0 and 2.
  auto padded = native_domain_window(grid, {"d", 172, -172, 0, 30}, [] { return std::size_t{1}; });
  EXPECT_EQ(**padded, (GridCropWindow{1, 5, 0, 2}));
  // A domain that touches no column is an error and not an empty optional, since the latter would
  // tell the caller to use the whole grid.
  EXPECT_FALSE(native_domain_window(grid, {"d", 10, 20, 0, 30}, no_pad));
}

// A positive whole number is taken, with or without a plus sign. Zero, a minus sign, a leading
// space, letters, an empty text or a number too large to hold all fall back to 1000.
TEST(DerivedNativeWindow, PadSetting) {
  const std::vector<std::pair<std::optional<std::string>, std::size_t>> cases = {
      {std::nullopt, 1000}, {"0", 1000}, {"", 1000}, {"-5", 1000}, {" 5", 1000},
      {"abc", 1000},        {"+5", 5},   {"12", 12}, {"99999999999999999999999", 1000},
  };
  for (const auto& [text, expected] : cases) {
    // Answers to this one name and to no other, so reading the setting under a different name
    // would yield 1000 and fail the "+5" and "12" cases.
    const auto lookup = [&text](const char* name) -> std::optional<std::string> {
      return std::string_view(name) == "CORVANE_INVERSE_RASTER_CROP_PAD_CELLS" ? text : std::nullopt;
    };
    EXPECT_EQ(LaneSettings::from(lookup).inverse_raster_crop_pad_cells, expected) << text.value_or("unset");
  }
}

// The optional pressure volumes as the entry reads the switch: only an off word turns them off.
TEST(DerivedNativeWindow, PressureOptionalFieldsSetting) {
  // Case and surrounding blanks do not matter to the off words, as " Off " shows. An empty text or
  // an unknown word such as "2" leaves the fields on.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"yes", true}, {"2", true},    {"", true},    {"on", true},
      {"0", false},         {" Off ", false}, {"FALSE", false}, {"no", false},
  };
  for (const auto& [text, expected] : cases) {
    const auto lookup = [&text](const char* name) -> std::optional<std::string> {
      return std::string_view(name) == "CORVANE_PRESSURE_OPTIONAL_FIELDS" ? text : std::nullopt;
    };
    EXPECT_EQ(LaneSettings::from(lookup).pressure_optional_fields, expected) << text.value_or("unset");
  }
}

// The request says 20170322 while the run is 20170321 at 18 UTC, and the report must follow the
// run. Two recipes give one blocker, since vpd_2m is the one fastest mode refuses, and yet no time
// is recorded.
TEST(DerivedBatchWithoutLoaded, BlockersOnly) {
  TempDir dir;
  auto request = request_in(dir.path / "out", {}, DerivedSourceMode::Fastest);
  const corvane_models::LatestRun run{ModelId::Gfs, *CycleSpec::create("20170321", 18), SourceId::Aws};
  auto report = run_model_derived_batch_without_loaded(request, {{R::Vpd2m, R::Sbcape}}, run);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->date_yyyymmdd, "20170321");
  EXPECT_EQ(report->cycle_utc, 18);
  EXPECT_EQ(report->source, SourceId::Aws);
  ASSERT_EQ(report->blockers.size(), 1U);
  EXPECT_EQ(report->total_ms, 0U);
}

TEST(DerivedPublicBatch, ExplicitCycleNeverProbesAndBadDateFailsFirst) {
  TempDir dir;
  int probes = 0;
  int fetches = 0;
  DerivedBatchServices services;
  // Both services count their calls and then fail, so a stray probe or fetch shows in the counters
  // as well as in the error. They capture the counters by reference, which must therefore outlive
  // services.
  services.latest_run = [&](ModelId, SourceId, const std::string&, const std::vector<std::string>&,
                            std::uint16_t) -> std::expected<corvane_models::LatestRun, std::string> {
    ++probes;
    return std::unexpected(std::string("probed"));
  };
  services.fetcher = [&](const corvane_io::FetchRequest&, const fs::path&,
                         bool) -> std::expected<corvane_io::CachedFetchResult, corvane_io::IoError> {
    ++fetches;
    return std::unexpected(corvane_io::IoError::download("nothing here"));
  };
  auto bad = request_in(dir.path / "out", {"vpd_2m"});
  // 31 February has the right form but is no date. The cycle is given too, so there is no reason
  // to ask for the latest run, and the expected text is CycleSpec's own, passed on unchanged.
  bad.date_yyyymmdd = "20170231";
  bad.cycle_utc = 0;
  auto report = run_derived_batch_with(bad, services);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), corvane_core::CycleSpec::create("20170231", 0).error().message());
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(fetches, 0);

  // All blocked in fastest mode: the run is resolved, nothing fetched, the run's date reported.
  auto blocked = request_in(dir.path / "out", {"sbcape"}, DerivedSourceMode::Fastest);
  blocked.model = ModelId::EcmwfOpenData;
  // This request has no cycle, so the latest run is asked for exactly once. The stub now has to
  // succeed, because the report takes its date and hour from the run found here. The failing
  // fetcher stays in place to show that blocked recipes load nothing.
  services.latest_run = [&](ModelId, SourceId, const std::string&, const std::vector<std::string>&,
                            std::uint16_t) -> std::expected<corvane_models::LatestRun, std::string> {
    ++probes;
    return corvane_models::LatestRun{ModelId::EcmwfOpenData, *CycleSpec::create("20170321", 18), SourceId::Aws};
  };
  auto all_blocked = run_derived_batch_with(blocked, services);
  ASSERT_TRUE(all_blocked) << all_blocked.error();
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(fetches, 0);
  EXPECT_EQ(all_blocked->date_yyyymmdd, "20170321");
  EXPECT_EQ(all_blocked->cycle_utc, 18);
  EXPECT_EQ(all_blocked->blockers.size(), 1U);
}

// The cropped path on the real GFS 2.5 degree pair handed out as the files of an RRFS run.
std::vector<std::uint8_t> fixture_bytes(const std::string& name) {
  // A missing file yields an empty vector and not an error, so an absent fixture shows up later as
  // a failed decode or comparison.
  std::ifstream in(std::string(CORVANE_SOURCE_ROOT) + "/tests/data/products/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Stands in for the network with two files held in memory. The fetcher it hands out keeps a
// pointer to this object, so the object must stay in place for as long as the fetcher is used.
struct RrfsFiles {
  std::vector<std::uint8_t> sfc = fixture_bytes("derived_gfs_2p50_sfc.grib2");
  std::vector<std::uint8_t> prs = fixture_bytes("derived_gfs_2p50_prs.grib2");
  int calls = 0;
  PlanFetcher fetcher() {
    return [this](const corvane_io::FetchRequest& request, const fs::path&,
                  bool) -> std::expected<corvane_io::CachedFetchResult, corvane_io::IoError> {
      ++calls;
      corvane_io::CachedFetchResult out;
      // The surface fetch asks for a subset of inventory lines; the pressure fetch for the whole kind.
      const bool surface = request.request.product.find("prs") == std::string::npos &&
                           std::ranges::any_of(request.variable_patterns,
                                               [](const std::string& p) { return p.find("2 m above") != std::string::npos; });
      // A request counts as the surface one when its product lacks "prs" and one of its patterns
      // names a field "2 m above" ground. Whatever does not meet both conditions gets the pressure
      // file.
      out.result.bytes = surface ? sfc : prs;
      out.result.resolved_source = SourceId::Aws;
      out.result.resolved_url = "https://127.0.0.1/" + request.request.product;
      out.bytes_sha256 = sha256_hex(out.result.bytes);  // as the fetch cache takes it
      return out;
    };
  }
};

// Follows one cropped load through its life: when it is declined, what the first load writes and
// releases, how the runner uses it, and how a second load finds the cached records.
TEST(DerivedRrfsCroppedPair, TakenOnlyWhereItAppliesCachedBesideTheFullRecord) {
  TempDir dir;
  RrfsFiles files;
  const auto run = [](ModelId m) { return corvane_models::LatestRun{m, *CycleSpec::create("20170322", 0), SourceId::Aws}; };
  auto request = request_in(dir.path / "out", {});
  request.model = ModelId::RrfsA;
  // request_in turns the cache off; here it must be on, or the first load would write no records
  // for the second to read.
  request.use_cache = true;
  request.domain = DomainSpec{"southern_plains", -109.0, -90.0, 25.0, 40.5};
  const auto routes_of = [&](ModelId m, std::vector<R> recipes) {
    return plan_native_thermo_routes_with_surface_product(m, recipes, DerivedSourceMode::Canonical, std::nullopt);
  };

  struct NotTaken {
    const char* name;
    ModelId model;
    std::vector<R> recipes;
    DomainSpec domain;
  };
  // Each row breaks one condition for the crop: the model, a recipe that needs the pressure file,
  // or a domain smaller than the grid. Declining is a success holding an empty optional, so the
  // caller can go on to the ordinary load; an error would end the run.
  const std::vector<NotTaken> skipped = {
      {"another model", ModelId::Hrrr, {R::Mlcape}, request.domain},
      {"two-metre recipes only", ModelId::RrfsA, {R::Vpd2m}, request.domain},
      {"the whole grid", ModelId::RrfsPublic, {R::Mlcape}, DomainSpec{"world", -180, 180, -90, 90}},
  };
  for (const auto& c : skipped) {
    auto r = request;
    r.model = c.model;
    r.domain = c.domain;
    auto loaded = load_rrfs_cropped_pair(r, run(c.model), routes_of(c.model, c.recipes), files.fetcher());
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
    EXPECT_FALSE(loaded->has_value()) << c.name;
  }

  const std::vector<R> recipes = {R::Mlcape, R::Srh01km};
  auto first = load_rrfs_cropped_pair(request, run(ModelId::RrfsA), routes_of(ModelId::RrfsA, recipes), files.fetcher());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->has_value());
  const auto& load = **first;
  EXPECT_LT(load.crop.cropped_grid_nx, load.crop.source_grid_nx);
  EXPECT_LT(load.crop.cropped_grid_ny, load.crop.source_grid_ny);
  EXPECT_EQ(load.crop.surface_fetch_bytes_len, files.sfc.size());
  EXPECT_EQ(load.crop.pressure_fetch_bytes_len, files.prs.size());
  // A first load cannot hit, because the cache lies in this test's fresh folder. The pattern is
  // built from the crop actually taken, which ties the record's name to its window.
  for (const auto& [key, decoded] : load.set.surface) {
    EXPECT_FALSE(decoded.cache_hit);
    EXPECT_THAT(decoded.cache_path.filename().string(),
                ::testing::MatchesRegex(fmt::format(".*_crop_{}_{}_{}_{}\\.bin", load.crop.crop_x_start,
                                                    load.crop.crop_x_end, load.crop.crop_y_start,
                                                    load.crop.crop_y_end)));
    EXPECT_TRUE(fs::exists(decoded.cache_path));
  }
  // The identities were taken before the images were released: each file's real digest and length.
  ASSERT_EQ(load.input_fetches.size(), 2U);
  for (const auto& identity : load.input_fetches) {
    // The list's order is not assumed: an identity belongs to the pressure file if its address
    // ends in "prs" or its length is that file's, and otherwise to the surface file. A wrong
    // length fails against whichever file is chosen.
    const auto& bytes = identity.resolved_url.ends_with("prs") || identity.bytes_len == files.prs.size() ? files.prs : files.sfc;
    EXPECT_EQ(identity.bytes_len, bytes.size());
    EXPECT_EQ(identity.bytes_sha256, sha256_hex(bytes));
  }
  // The raw files are dropped once decoded, which is why their lengths and digests have to be kept
  // in input_fetches beforehand.
  for (const auto& [key, fetched] : load.set.fetched) EXPECT_TRUE(fetched.file.bytes().empty());

  // The load is passed beside its own set because the set no longer has the file bytes to measure.
  // The crop for the memory profile and the identities for the report come from the load.
  auto report = run_derived_batch_from_loaded_bundles_with_precomputed(request, recipes, load.set, nullptr, &load);
  ASSERT_TRUE(report) << report.error();
  ASSERT_TRUE(report->shared_timing.memory_profile.has_value());
  EXPECT_EQ(report->shared_timing.memory_profile->crop_x_start, load.crop.crop_x_start);
  EXPECT_EQ(report->input_fetches, load.input_fetches);
  EXPECT_EQ(report->recipes.size(), 2U);
  // rrfs-public carries the crop but reports no profile.
  auto pub = request;
  pub.model = ModelId::RrfsPublic;
  auto public_report = run_derived_batch_from_loaded_bundles_with_precomputed(pub, recipes, load.set, nullptr, &load);
  ASSERT_TRUE(public_report) << public_report.error();
  EXPECT_FALSE(public_report->shared_timing.memory_profile.has_value());

  // The same window again: both cropped decodes come back from the cache.
  auto second = load_rrfs_cropped_pair(request, run(ModelId::RrfsA), routes_of(ModelId::RrfsA, recipes), files.fetcher());
  // The window and the files are unchanged, so the records written by the first load have the same
  // names and both decodes must be read back.
  ASSERT_TRUE(second && second->has_value());
  for (const auto& [key, decoded] : (*second)->set.surface) EXPECT_TRUE(decoded.cache_hit);
  for (const auto& [key, decoded] : (*second)->set.pressure) EXPECT_TRUE(decoded.cache_hit);

  // Shared with the hour runner, the set still finds its load.
  const auto shared = share_cropped_pair(std::move(**second));
  // The load is found again from the set that share_cropped_pair returned. load.set belongs to a
  // load as well but was never shared, so asking for its load gives null.
  EXPECT_NE(cropped_pair_of(*shared), nullptr);
  EXPECT_EQ(cropped_pair_of(load.set), nullptr);
}

// A global run decoded only where its domains lie computes, on every point a domain can take (its
// window, pad included), what the whole-grid pass computes there: the gradients read the same
// neighbours. The domains are the runner's padded frames round a plains box and one across the
// dateline.
TEST(DerivedGlobalCroppedPair, DomainPointsComputedAsOnTheWholeGrid) {
  TempDir dir;
  std::vector<std::uint8_t> file = fixture_bytes("derived_gfs_2p50_sfc.grib2");
  const auto prs = fixture_bytes("derived_gfs_2p50_prs.grib2");
  // GRIB2 messages each carry their own length, so two files laid end to end form a valid one. The
  // surface and pressure decoders each pick their messages out of the same bytes.
  file.insert(file.end(), prs.begin(), prs.end());
  const PlanFetcher fetcher = [&](const corvane_io::FetchRequest& request, const fs::path&,
                                  bool) -> std::expected<corvane_io::CachedFetchResult, corvane_io::IoError> {
    corvane_io::CachedFetchResult out;
    out.result.bytes = file;
    out.result.resolved_source = SourceId::Nomads;
    out.result.resolved_url = "https://127.0.0.1/" + request.request.product;
    return out;
  };
  const auto run = [](ModelId m) { return corvane_models::LatestRun{m, *CycleSpec::create("20170322", 0), SourceId::Nomads}; };
  const auto routes_of = [&](ModelId m, std::vector<R> recipes) {
    return plan_native_thermo_routes_with_surface_product(m, recipes, DerivedSourceMode::Canonical, std::nullopt);
  };
  // The advection recipes matter most here: they take horizontal gradients, so a window cut too
  // tightly would change their values near its border, while a purely vertical recipe would not
  // notice.
  const std::vector<R> recipes = {R::Mlcape, R::Srh01km, R::LapseRate700500, R::TemperatureAdvection700mb,
                                  R::TemperatureAdvection850mb};
  auto request = request_in(dir.path / "out", {"mlcape", "srh_0_1km", "lapse_rate_700_500",
                                               "temperature_advection_700mb", "temperature_advection_850mb"});
  const DomainSpec plains = request.domain;
  // The east edge at 230 is -130, so this box runs across the dateline.
  const DomainSpec pacific{"north_pacific", 150.0, 230.0, 10.0, 60.0};

  struct NotTaken {
    const char* name;
    ModelId model;
    std::vector<R> recipes;
    std::vector<DomainSpec> domains;
  };
  // The last row shows that one domain covering the globe is enough to decline the crop, even
  // beside a small one: a single window has to serve all domains of the request.
  const std::vector<NotTaken> skipped = {
      {"another model", ModelId::Hrrr, recipes, {plains}},
      {"two-metre recipes only", ModelId::Gfs, {R::Vpd2m}, {plains}},
      {"no domain", ModelId::Gfs, recipes, {}},
      {"a domain over the whole globe", ModelId::Gfs, recipes, {plains, DomainSpec{"world", -180, 180, -90, 90}}},
  };
  for (const auto& c : skipped) {
    auto r = request;
    r.model = c.model;
    auto loaded = load_global_cropped_pair(r, c.domains, run(c.model), routes_of(c.model, c.recipes), fetcher);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
    EXPECT_FALSE(loaded->has_value()) << c.name;
  }

  // The reference is decoded and computed once on the full grid; each request below is cut out of
  // it.
  auto whole_surface = decode_surface_fields(file, std::nullopt);
  auto whole_pressure = decode_pressure_with_shape(file);
  ASSERT_TRUE(whole_surface && whole_pressure);
  auto whole = compute_derived_fields_generic(*whole_surface, whole_pressure->fields, recipes);
  ASSERT_TRUE(whole) << whole.error().message();
  const std::vector<std::vector<DomainSpec>> requests = {{plains}, {pacific}, {plains, pacific}};
  for (const auto& domains : requests) {
    auto loaded = load_global_cropped_pair(request, domains, run(ModelId::Gfs), routes_of(ModelId::Gfs, recipes),
                                           fetcher);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(loaded->has_value()) << domains.size();
    const auto& load = **loaded;
    const GridCropWindow window{load.crop.crop_x_start, load.crop.crop_x_end, load.crop.crop_y_start,
                                load.crop.crop_y_end};
    // Without a window smaller than the grid the comparison below would set the whole grid against
    // itself and prove nothing.
    ASSERT_LT(window.width() * window.height(), whole_surface->nx * whole_surface->ny);
    auto pair = load.set.require_surface_pressure_pair();
    ASSERT_TRUE(pair) << pair.error();
    auto part = compute_derived_fields_generic(pair->surface->value, pair->pressure->value, recipes);
    ASSERT_TRUE(part) << part.error().message();
    // Cutting the whole-grid result to the window gives both sides the same width, so y * w + x
    // means the same point in each.
    const auto expected = crop_computed_fields(*whole, whole_surface->nx, window);
    // The window's outer ring (where it is not the grid's edge) is only the neighbours' ring.
    const std::size_t w = window.width();
    const std::size_t h = window.height();
    // One cell is left out on a side where the window ends inside the grid, because its neighbour
    // there was not decoded. For example, a window starting at column 10 is compared from its
    // second column, and one starting at column 0 from its first.
    const std::size_t x0 = window.x_start > 0 ? 1 : 0;
    const std::size_t x1 = window.x_end < whole_surface->nx ? w - 1 : w;
    const std::size_t y0 = window.y_start > 0 ? 1 : 0;
    const std::size_t y1 = window.y_end < whole_surface->ny ? h - 1 : h;
    std::size_t compared = 0;
    for (const auto& row : derived_field_rows()) {
      const auto& a = (*part).*(row.member);
      const auto& b = expected.*(row.member);
      // Runs over the table of fields and not over the recipes, so a field present on one side and
      // absent on the other fails even if nobody asked for it.
      ASSERT_EQ(a.has_value(), b.has_value()) << row.name;
      if (!a) continue;
      for (std::size_t y = y0; y < y1; ++y) {
        for (std::size_t x = x0; x < x1; ++x) {
          const double u = (*a)[y * w + x];
          const double v = (*b)[y * w + x];
          // Exact equality is meant, since both passes should do the same arithmetic on the same
          // inputs. NaN never equals itself, so a point missing on both sides needs its own test.
          ASSERT_TRUE(u == v || (std::isnan(u) && std::isnan(v))) << row.name << " at " << x << "," << y;
          ++compared;
        }
      }
    }
    // Fields absent on both sides are skipped, so without this check a run that computed nothing
    // at all would pass.
    EXPECT_GT(compared, 0U);
    for (const auto& [key, fetched] : load.set.fetched) EXPECT_TRUE(fetched.file.bytes().empty());
  }
}

TEST(DerivedRunner, NativeFileWithoutTheMessageOrTruncated) {
  TempDir dir;
  const auto prs = fixture_bytes("derived_gfs_2p50_prs.grib2");
  const auto sfc = fixture_bytes("derived_gfs_2p50_sfc.grib2");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string expected_prefix;
  };
  // The pressure-level file holds no surface CAPE; the surface file cut mid-message is refused.
  const std::vector<Case> cases = {
      {"no CAPE message", prs, "native derived field 'sbcape' not found in pgrb2.0p25"},
      {"truncated", std::vector<std::uint8_t>(sfc.begin(), sfc.begin() + static_cast<std::ptrdiff_t>(sfc.size() / 2)),
       ""},
  };
  for (const auto& c : cases) {
    auto set = pooled_set(true);
    // The set has a single fetched entry, under the key of pgrb2.0p25 at hour 0; replacing its
    // bytes changes the file the native route will read.
    set.fetched.begin()->second.file.fetched.result.bytes = c.bytes;
    // The copy takes the product of that entry, so its fetch key finds the replaced bytes. The
    // original native bundle, on pgrb2b.0p25, has no fetch and cannot serve.
    auto native = set.plan.bundles[2];
    native.id.product = "pgrb2.0p25";
    set.plan.bundles.push_back(native);
    auto request = request_in(dir.path / "out", {});
    auto report = run_derived_batch_from_loaded_bundles_with_precomputed(request, {{R::Sbcape}}, set, nullptr);
    ASSERT_FALSE(report) << c.name;
    if (!c.expected_prefix.empty()) {
      EXPECT_EQ(report.error(), c.expected_prefix) << c.name;
    } else {
      EXPECT_FALSE(report.error().empty()) << c.name;
      // An empty expected text marks the case where the exact wording is left open. A cut file
      // must still not be reported as one that lacks the field, because the two call for different
      // action.
      EXPECT_THAT(report.error(), ::testing::Not(::testing::HasSubstr("not found"))) << report.error();
    }
  }
}

TEST(DerivedNativeRoute, CroppedValuesAreEcCodesCapeOnTheWindow) {
  // ecCodes' (lat, lon, value) triples of the GFS surface CAPE, in the extraction's order.
  std::vector<float> oracle;
  {
    gzFile f = gzopen((std::string(CORVANE_SOURCE_ROOT) + "/tests/data/products/derived_native_gfs_cape.f32.gz").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<float> buf(4096);
    int got = 0;
    // gzread returns the count of unpacked bytes, 0 at the end and -1 on an error, so the loop
    // stops on both; the size check further down catches a short read. The buffer holds 4096
    // floats, or 16384 bytes, and the count is divided by four to get floats.
    while ((got = gzread(f, buf.data(), static_cast<unsigned>(buf.size() * sizeof(float)))) > 0)
      oracle.insert(oracle.end(), buf.begin(), buf.begin() + got / static_cast<int>(sizeof(float)));
    gzclose(f);
  }
  const auto bytes = fixture_bytes("derived_native_gfs.grib2");
  const auto routes = plan_native_thermo_routes_with_surface_product(ModelId::Gfs, std::vector<R>{R::Sbcape},
                                                                     DerivedSourceMode::Canonical, std::nullopt);
  ASSERT_EQ(routes.native_routes.size(), 1U);
  TempDir dir;
  auto request = request_in(dir.path / "out", {});
  request.domain = DomainSpec{"southern_plains", -109.0, -90.0, 25.0, 40.5};
  request.lane_settings.inverse_raster_crop_pad_cells = 2;
  auto field = extract_native_route_field(request, routes.native_routes[0], bytes);
  ASSERT_TRUE(field) << field.error();
  // A 2.5 degree globe has 360 / 2.5 = 144 columns and 180 / 2.5 + 1 = 73 rows, with three floats
  // stored for each point.
  const std::size_t nx = 144, ny = 73;
  ASSERT_EQ(oracle.size(), 3 * nx * ny);
  // The window: every oracle point inside the bounds, two cells round it.
  std::size_t i0 = nx, i1 = 0, j0 = ny, j1 = 0;
  // Finds the smallest index box around the points inside the domain, independently of the code
  // under test. The lows start at the grid size and the highs at 0, so the first point found sets
  // all four.
  for (std::size_t j = 0; j < ny; ++j) {
    for (std::size_t i = 0; i < nx; ++i) {
      const float lat = oracle[3 * (j * nx + i)];
      float lon = oracle[3 * (j * nx + i) + 1];
      // Brings longitudes above 180 into the range the domain uses: 252.5 becomes -107.5, which
      // lies east of the -109 edge and is kept.
      if (lon > 180.0f) lon -= 360.0f;
      if (lat < 25.0f || lat > 40.5f || lon < -109.0f || lon > -90.0f) continue;
      i0 = std::min(i0, i), i1 = std::max(i1, i), j0 = std::min(j0, j), j1 = std::max(j1, j);
    }
  }
  // Up to here i1 and j1 are the last indices inside; adding 3 means two cells of padding and one
  // more to make the end exclusive. Eight columns inside thus become twelve. The indices are
  // unsigned and not clamped, so the domain must stay at least two cells from the grid's edges.
  i0 -= 2, j0 -= 2, i1 += 3, j1 += 3;
  ASSERT_EQ(field->grid.nx(), i1 - i0);
  ASSERT_EQ(field->grid.ny(), j1 - j0);
  for (std::size_t j = j0; j < j1; ++j) {
    for (std::size_t i = i0; i < i1; ++i) {
      const std::size_t k = (j - j0) * field->grid.nx() + (i - i0);
      // The oracle is stored as floats, so the value is narrowed before an exact comparison. The
      // latitude below shows that the value also sits in the right row.
      EXPECT_EQ(static_cast<float>(field->values[k]), oracle[3 * (j * nx + i) + 2]) << i << "," << j;
      EXPECT_EQ(field->grid.lat_deg()[k], oracle[3 * (j * nx + i)]);
    }
  }
}

// A surface and a pressure file decoded into the pooled set's surface and pressure bundles.
LoadedBundleSet decoded_set(const std::vector<std::uint8_t>& surface, const std::vector<std::uint8_t>& pressure) {
  // Only the decoded values are replaced. The plan, the 12 ms fetch, the three-byte file image and
  // the cache flags remain those of pooled_set, and later tests read them back.
  auto set = pooled_set(true);
  auto sfc = decode_surface_fields(surface);
  auto prs = decode_pressure_with_shape(pressure);
  EXPECT_TRUE(sfc && prs);
  for (auto& [id, decoded] : set.surface) decoded.value = *sfc;
  for (auto& [id, decoded] : set.pressure) decoded.value = prs->fields;
  return set;
}

// The GFS 2.5 deg pair.
LoadedBundleSet decoded_gfs_set() {
  return decoded_set(fixture_bytes("derived_gfs_2p50_sfc.grib2"), fixture_bytes("derived_gfs_2p50_prs.grib2"));
}

// The NAM 211 analysis, surface and isobaric messages in one file, as NOMADS serves it: no native CAPE.
LoadedBundleSet decoded_nam_set() {
  auto file = fixture_bytes("nam_surface.grib2");
  const auto isobaric = fixture_bytes("nam_211_isobaric.grib2");
  file.insert(file.end(), isobaric.begin(), isobaric.end());
  return decoded_set(file, file);
}

TEST(DerivedRunner, ANativeRatioWithoutItsNativeCapeCostsItsOwnMapAlone) {
  TempDir dir;
  const auto set = decoded_nam_set();
  // The whole test rests on this absence: with a native CAPE in the file the ratios could be
  // computed and there would be no blocker.
  ASSERT_FALSE(set.surface.begin()->second.value.native_sbcape_jkg.has_value());
  auto request = request_in(dir.path / "out", {});
  // pooled_set builds its plan for GFS; the blocker text names the model of the request, so that
  // has to be NAM.
  request.model = ModelId::Nam;
  request.domain = *resolve_named_domain("southeast");
  // Builds the whole blocker, route and wording included, so the comparison below is exact and
  // also fixes their order to that of the recipes asked for.
  const auto reason = [](std::string_view recipe, std::string_view field, std::string_view label) {
    return DerivedRecipeBlocker{
        std::string(recipe), DerivedSourceRoute::CanonicalDerived,
        fmt::format("recipe '{}' needs the model's native {} ({}), which the nam surface file does not carry",
                    recipe, label, field)};
  };
  struct Case {
    const char* name;
    std::vector<R> recipes;
    std::vector<std::string> drawn;
    std::vector<DerivedRecipeBlocker> blockers;
  };
  const std::vector<Case> cases = {
      // Known from the surface fields: no entraining parcel is lifted for it.
      {"between two computed recipes",
       {R::Mlcape, R::SbEcapeNativeCapeRatio, R::Vpd2m},
       {"mlcape", "vpd_2m"},
       {reason("sb_ecape_native_cape_ratio", "native_sbcape_jkg", "surface CAPE")}},
      {"beside a heavy recipe",
       {R::MuEcapeNativeCapeRatio, R::Sbecape, R::MlEcapeNativeCapeRatio},
       {"sbecape"},
       {reason("mu_ecape_native_cape_ratio", "native_mucape_jkg", "255-0 mb CAPE"),
        reason("ml_ecape_native_cape_ratio", "native_mlcape_jkg", "90-0 mb CAPE")}},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder, since the PNG files are counted below and those of an earlier
    // case would add to the number.
    request.out_dir = dir.path / c.name;
    auto report = run_derived_batch_from_loaded_bundles_with_precomputed(request, c.recipes, set, nullptr);
    ASSERT_TRUE(report) << c.name << ": " << report.error();
    std::vector<std::string> drawn, written;
    for (const auto& r : report->recipes) drawn.push_back(r.recipe_slug);
    EXPECT_EQ(drawn, c.drawn) << c.name;
    EXPECT_EQ(report->blockers, c.blockers) << c.name;
    // Heavy timing must appear in the case that draws sbecape and be absent in the other, which
    // shows that a ratio blocked from the start does not set off the heavy computation.
    EXPECT_EQ(report->shared_timing.heavy_timing.has_value(), c.drawn.back() == "sbecape") << c.name;
    // Counting the files on disk shows that a blocked recipe leaves no picture behind, which the
    // report alone would not tell.
    for (const auto& entry : fs::directory_iterator(request.out_dir))
      if (entry.path().extension() == ".png") written.push_back(entry.path().filename().string());
    EXPECT_EQ(written.size(), c.drawn.size()) << c.name;
  }
}

TEST(DerivedSharedPrepare, AbsentPairOrSurfaceOnlyAndEveryDomainCropsIt) {
  TempDir dir;
  const auto set = decoded_gfs_set();
  auto request = request_in(dir.path / "out", {});
  struct Case {
    const char* name;
    std::vector<R> recipes;
    bool present;
    bool timing;
  };
  // Heavy and native recipes are not part of the shared fields, so a request made of those alone
  // prepares nothing. Two-metre recipes prepare fields from the surface file without a timing; one
  // pressure recipe brings in the pair and with it the timing.
  const std::vector<Case> cases = {
      {"heavy only", {R::Sbecape}, false, false},
      {"native only", {R::Sbcape, R::LiftedIndex}, false, false},
      {"two-metre only", {R::Vpd2m, R::Wetbulb2m}, true, false},
      {"a pressure recipe", {R::Mlcape, R::Vpd2m}, true, true},
  };
  for (const auto& c : cases) {
    auto prepared = prepare_shared_derived_fields(request, c.recipes, set);
    ASSERT_TRUE(prepared) << c.name << ": " << prepared.error();
    ASSERT_EQ(prepared->has_value(), c.present) << c.name;
    if (!c.present) continue;
    ASSERT_EQ((*prepared)->shared_timing.has_value(), c.timing) << c.name;
    if (c.timing) {
      const auto& t = *(*prepared)->shared_timing;
      // The times are set to zero because the shared work is not any one domain's, and adding it
      // to each domain's report would count it many times over.
      EXPECT_EQ(t.fetch_surface_ms + t.fetch_pressure_ms + t.decode_surface_ms + t.decode_pressure_ms, 0U);
      EXPECT_TRUE(t.decode_surface_cache_hit);  // the flags of the loaded pair stay
      EXPECT_TRUE(t.fetch_pressure_cache_hit);
    }
  }

  // A domain cropping the prepared fields draws what a domain computing on its own crop draws.
  const std::vector<R> recipes = {R::Mlcape, R::Vpd2m};
  // Prepared while the request still holds the plains box. The domain is changed afterwards, so
  // the shared run has to cut its own window out of these fields.
  auto prepared = prepare_shared_derived_fields(request, recipes, set);
  ASSERT_TRUE(prepared && prepared->has_value());
  request.domain = DomainSpec{"southern_plains", -109.0, -90.0, 25.0, 40.5};
  auto shared = run_derived_batch_from_loaded_bundles_with_precomputed(request, recipes, set, &**prepared);
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ(shared->shared_timing.compute_ms, 0U);
  ASSERT_TRUE(shared->shared_timing.fetch_decode.has_value());
  EXPECT_EQ(shared->shared_timing.fetch_decode->fetch_surface_ms, 0U);
  // A folder of its own keeps this run from writing over the shared run's pictures, whose file
  // names are the same.
  request.out_dir = dir.path / "own";
  auto own = run_derived_batch_from_loaded_bundles_with_precomputed(request, recipes, set, nullptr);
  ASSERT_TRUE(own) << own.error();
  // This run loads and computes for itself, so it reports the 12 ms that pooled_set recorded,
  // where the shared run reports 0.
  EXPECT_EQ(own->shared_timing.fetch_decode->fetch_surface_ms, 12U);
  ASSERT_EQ(shared->recipes.size(), own->recipes.size());
  for (std::size_t i = 0; i < own->recipes.size(); ++i) {
    EXPECT_EQ(shared->recipes[i].output_path.filename(), own->recipes[i].output_path.filename());
    // The names alone would match even if the pictures differed; the content identity is what
    // shows that cropping after computing and computing on a crop draw the same map.
    EXPECT_EQ(shared->recipes[i].content_identity, own->recipes[i].content_identity) << own->recipes[i].recipe_slug;
  }

  // A domain between grid rows ends the run before any crop, in the words every lane gives it.
  request.domain = DomainSpec{"nowhere", 10.0, 11.0, -89.9, -89.8};
  // The box from -89.9 to -89.8 falls between the rows at -90 and -87.5, so it holds no grid
  // point. Both ways in are tried, with prepared fields and without, and must give the same
  // message.
  const PreparedDerivedFields* const sources[] = {&**prepared, nullptr};
  for (const PreparedDerivedFields* source : sources) {
    auto empty = run_derived_batch_from_loaded_bundles_with_precomputed(request, recipes, set, source);
    ASSERT_FALSE(empty);
    EXPECT_EQ(
        empty.error(),
        "requested geographic bounds crop does not intersect the model grid (domain nowhere, model gfs)");
  }
}

}  // namespace
}  // namespace corvane_products::derived
