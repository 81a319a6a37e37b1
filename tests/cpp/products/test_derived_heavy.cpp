/*
 * Checks the heavy ECAPE path from its cell guard to finished PNG files, on synthetic soundings
 * small enough to reason about by hand. The grid builders feed the guard tests directly, then the
 * field tests through heavy_fields, which prepares a volume and computes the map fields from it. A
 * fixture runs the whole render over a 6 by 5 grid and looks at timing, file names, progress text
 * and refusals. Expected numbers follow from the builders' constants, so a change to a grid size,
 * level list or sounding must be carried into the assertions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "products/derived/derived_fields.hpp"
#include "products/derived/derived_heavy.hpp"
#include "corvane_test/notices.hpp"

namespace corvane_products::derived {
namespace {

using R = DerivedRecipe;

// A small grid (rows north first) over a warm, moist atmosphere whose hodograph curls (clockwise
// north of the equator, counter-clockwise south of it: the favoured supercell of each hemisphere).
SurfaceFields make_heavy_surface(std::size_t nx, std::size_t ny, double lat0) {
  SurfaceFields s;
  s.nx = nx;
  s.ny = ny;
  for (std::size_t j = 0; j < ny; ++j) {
    for (std::size_t i = 0; i < nx; ++i) {
      // Row j is the outer loop, so cell (i, j) sits at index j * nx + i. With lat0 = 40 and ny =
      // 10 the rows run from 40 down to 35.5.
      s.lat_deg.push_back(lat0 - 0.5 * static_cast<double>(j));
      s.lon_deg.push_back(-100.0 + 0.5 * static_cast<double>(i));
    }
  }
  const std::size_t n = nx * ny;
  // The surface is at 1000 hPa and 110 m. standard_height_m puts the 1000 hPa level at about 111
  // m, so the lowest pressure level lies just above the ground and the two inputs agree.
  s.psfc_pa.assign(n, 100000.0);
  s.orog_m.assign(n, 110.0);
  s.t2_k.assign(n, 303.15);
  s.q2_kgkg.assign(n, 0.017);
  // Calm wind at 10 m matches the hodograph of make_pressure, which starts from zero at z = 0.
  s.u10_ms.assign(n, 0.0);
  s.v10_ms.assign(n, 0.0);
  return s;
}

// Standard-atmosphere height of a pressure in hPa: 1013.25 gives 0 m and 850 gives about 1457 m.
// The ratio is raised to a small power, so height rises steadily as pressure falls.
double standard_height_m(double p_hpa) { return 44330.8 * (1.0 - std::pow(p_hpa / 1013.25, 0.190263)); }

// Builds a horizontally uniform atmosphere whose profiles depend on height alone. The southern
// flag flips the sign of v and leaves temperature, moisture and u untouched, so the two
// hemispheres get mirror-image hodographs.
PressureFields make_pressure(std::size_t nx, std::size_t ny, bool southern) {
  PressureFields p;
  p.pressure_levels_hpa = {1000, 950, 925, 900, 850, 800, 700, 600, 500, 400, 300, 250, 200, 150};
  const std::size_t n = nx * ny;
  const double turn = southern ? -1.0 : 1.0;
  // Levels are the outer loop, so each 3-D array holds one full nx * ny slab after another, from
  // 1000 hPa upward: cell k of level l is at l * n + k.
  for (const double level : p.pressure_levels_hpa) {
    const double z = standard_height_m(level);
    // The angle goes from 0 at the ground to pi at 6 km and is held there, so the wind traces half
    // a circle of radius 15 m/s. In the north it passes from (0, 0) through (15, 15) at 3 km to
    // (30, 0) at 6 km, and stays constant above.
    const double a = std::numbers::pi * std::min(z, 6000.0) / 6000.0;
    for (std::size_t k = 0; k < n; ++k) {
      p.gh_m_3d.push_back(z);
      // Degrees Celsius here, while the surface temperature is in kelvin. The two lapse rates meet
      // at 1460 m, close to the height of 850 hPa, where both give 16.59, so the profile has no
      // jump.
      p.temperature_c_3d.push_back(level >= 850 ? 29.0 - 0.0085 * z : 29.0 - 0.0085 * 1460 - 0.0068 * (z - 1460));
      p.qvapor_kgkg_3d.push_back(0.016 * std::exp(-z / 2500.0));
      p.u_ms_3d.push_back(15.0 * (1.0 - std::cos(a)));
      p.v_ms_3d.push_back(turn * 15.0 * std::sin(a));
    }
  }
  return p;
}

// Uses longitude and latitude directly as projected x and y, so a test can state its extent in
// degrees, ordered west, east, south, north.
corvane_render::ProjectedMap lonlat_map(const SurfaceFields& s, corvane_render::ProjectedExtent extent) {
  corvane_render::ProjectedMap map;
  map.x = s.lon_deg;
  map.y = s.lat_deg;
  map.extent = extent;
  return map;
}

TEST(DerivedHeavyGuard, LimitCropAndEmptyDomain) {
  const auto s = make_heavy_surface(20, 10, 40.0);
  const auto p = make_pressure(20, 10, false);
  // Longitudes -100..-90.5, latitudes 40..35.5. A window of columns 4..9 and rows 2..5 with the pad
  // of 2 becomes columns 2..11 and rows 0..7: 10 x 8 = 80 cells.
  const auto inner = lonlat_map(s, {-98.0, -95.5, 37.5, 39.0});
  // One call of the guard and its expected outcome. Refused cases leave kind and cells at their
  // defaults, because the loop moves on before reading them.
  struct Case {
    corvane_render::ProjectedMap map;
    std::uint64_t limit;
    bool allow;
    std::string error;  // empty: passes
    HeavyCropKind kind = HeavyCropKind::Full;
    std::uint64_t cells = 0;
  };
  // The count in the text is that of the cropped window, 80, not the 200 cells of the full grid.
  const std::string refuse80 =
      "Refusing heavy ECAPE/severe compute on 80 cells \u00d7 14 levels for domain d1. Use a smaller region or pass "
      "--allow-large-heavy-domain.";
  // The limit is inclusive: 200 cells pass a limit of 200 and fail at 199. The cropped cases show
  // that the limit is applied after cropping, since 80 passes although the full grid has 200, and
  // that the allow flag lets 80 cells through a limit of 79.
  const std::vector<Case> cases = {
      {lonlat_map(s, {-120, -80, 20, 60}), 1'500'000, false, "", HeavyCropKind::Full, 200},
      {lonlat_map(s, {-120, -80, 20, 60}), 200, false, "", HeavyCropKind::Full, 200},
      {lonlat_map(s, {-120, -80, 20, 60}), 199, false,
       "Refusing heavy ECAPE/severe compute on 200 cells \u00d7 14 levels for domain d1. Use a smaller region or "
       "pass --allow-large-heavy-domain."},
      {inner, 80, false, "", HeavyCropKind::Crop, 80},
      {inner, 79, false, refuse80},
      {inner, 79, true, "", HeavyCropKind::Crop, 80},
      // Wholly outside: the empty-domain text comes before any limit.
      {lonlat_map(s, {0, 10, -10, 0}), 1, false, "requested projected crop produced an empty heavy-compute domain"},
  };
  for (const auto& c : cases) {
    const auto g = crop_and_guard_heavy_domain(s, p, c.map, "d1", 2, c.allow, c.limit);
    if (!c.error.empty()) {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(g) << g.error().text;
    EXPECT_EQ(g->crop_kind, c.kind);
    EXPECT_EQ(g->cells, c.cells);
    EXPECT_EQ(g->full_cells, 200U);
    EXPECT_EQ(g->pressure_levels, 14U);
    // A full-grid result carries no crop, so a caller has to test for one before using it and
    // otherwise keep its own inputs.
    EXPECT_EQ(g->crop.has_value(), c.kind == HeavyCropKind::Crop);
    if (g->crop) {
      // The cropped surface and the cropped grid must describe the same window, or values would be
      // drawn at the wrong cells.
      EXPECT_EQ(g->crop->surface.nx * g->crop->surface.ny, c.cells);
      EXPECT_EQ(g->crop->grid.nx() * g->crop->grid.ny(), c.cells);
    }
  }
}

TEST(DerivedHeavyGuard, CapeRatio) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Five numerators against three denominators give three ratios: the result has the shorter
  // length. The first is 1200 / 2400 = 0.5; the second has a CAPE of 99.9, below the floor of 100,
  // and the third a NaN numerator, so both are NaN.
  const auto r = ecape_cape_ratio(std::vector<double>{1200, 500, nan, inf, 300},
                                  std::vector<double>{2400, 99.9, 1000});
  ASSERT_EQ(r.size(), 3U);
  EXPECT_DOUBLE_EQ(r[0], 0.5);
  EXPECT_TRUE(std::isnan(r[1]));
  EXPECT_TRUE(std::isnan(r[2]));
  // The infinite numerator was cut off by the shorter input above, so it is tried here with a
  // valid CAPE. A CAPE of exactly 100 is still divided: 50 / 100 = 0.5.
  const auto r2 = ecape_cape_ratio(std::vector<double>{inf, 50}, std::vector<double>{1000, 100});
  EXPECT_TRUE(std::isnan(r2[0]));
  EXPECT_DOUBLE_EQ(r2[1], 0.5);
}

// Plain ECAPE and CIN maps name just the source, the composites add the experimental mark, and the
// ratios also say whether their CAPE is derived or native.
TEST(DerivedHeavyGuard, RightSubtitles) {
  const auto nomads = corvane_core::SourceId::Nomads;
  EXPECT_EQ(heavy_right_subtitle(R::Sbecape, nomads), "source: nomads");
  EXPECT_EQ(heavy_right_subtitle(R::EcapeStp, nomads), "source: nomads | experimental");
  EXPECT_EQ(heavy_right_subtitle(R::EcapeScp, nomads), "source: nomads | experimental");
  EXPECT_EQ(heavy_right_subtitle(R::SbEcapeDerivedCapeRatio, nomads), "source: nomads | EXP | derived");
  EXPECT_EQ(heavy_right_subtitle(R::MuEcapeNativeCapeRatio, corvane_core::SourceId::Aws), "source: aws | EXP | native");
  EXPECT_EQ(heavy_right_subtitle(R::Mlecin, nomads), "source: nomads");
}

// Runs the two computing stages without drawing. A failure of the volume stage is rewrapped as
// DerivedRenderError, so callers see one error type whichever stage failed.
std::expected<EcapeMapFields, DerivedRenderError> heavy_fields(const SurfaceFields& s, const PressureFields& p) {
  auto volume = prepare_heavy_volume_timed(s, p, false);
  if (!volume) return std::unexpected(DerivedRenderError{volume.error().message()});
  return compute_ecape_map_fields_with_prepared_volume(s, p, *volume);
}

// Finds a field by recipe rather than by position. The reference points into fields, which must
// outlive it.
const std::vector<double>& values_of(const EcapeMapFields& fields, R recipe) {
  for (const auto& f : fields)
    if (f.recipe == recipe) return f.field.values;
  // Static, so that the reference returned for an absent recipe stays valid after the call.
  static const std::vector<double> kNone;
  return kNone;
}

TEST(DerivedHeavyFields, ThirteenFieldsThenNativeRatios) {
  auto s = make_heavy_surface(4, 3, 40.0);
  const auto p = make_pressure(4, 3, false);
  const auto fields = heavy_fields(s, p);
  ASSERT_TRUE(fields) << fields.error().text;
  // The output order is part of the contract checked here; native ratios come after these thirteen
  // and do not shift them.
  const std::vector<R> order = {R::Sbecape, R::Mlecape, R::Muecape, R::SbEcapeDerivedCapeRatio,
                                R::MlEcapeDerivedCapeRatio, R::MuEcapeDerivedCapeRatio, R::Sbncape, R::Sbecin,
                                R::Mlecin, R::EcapeScp, R::EcapeEhi01km, R::EcapeEhi03km, R::EcapeStp};
  ASSERT_EQ(fields->size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ((*fields)[i].recipe, order[i]);
    EXPECT_EQ((*fields)[i].field.values.size(), 12U);
  }
  EXPECT_GT(values_of(*fields, R::Sbecape)[0], 100.0);

  // Supplying native CAPE is what adds the ratio fields. The most-unstable value of 50 lies under
  // the floor of 100, so its field is present but holds NaN, while 2000 gives a real ratio.
  s.native_sbcape_jkg = std::vector<double>(12, 2000.0);
  s.native_mucape_jkg = std::vector<double>(12, 50.0);
  const auto with_native = heavy_fields(s, p);
  ASSERT_TRUE(with_native);
  ASSERT_EQ(with_native->size(), 15U);
  EXPECT_EQ((*with_native)[13].recipe, R::SbEcapeNativeCapeRatio);
  EXPECT_EQ((*with_native)[14].recipe, R::MuEcapeNativeCapeRatio);
  EXPECT_NEAR((*with_native)[13].field.values[0], values_of(*with_native, R::Sbecape)[0] / 2000.0, 1e-12);
  EXPECT_TRUE(std::isnan((*with_native)[14].field.values[0]));

  auto short_u = p;
  // Leaves 167 u values where 14 levels of 12 cells need 168; the mismatch must come back as an
  // error.
  short_u.u_ms_3d.pop_back();
  const auto bad = heavy_fields(s, short_u);
  ASSERT_FALSE(bad);
}

// The composites take the light maps' hemispheric helicity: in the southern hemisphere the ECAPE
// EHI has the sign of the light 0-1 km SRH (positive for the favoured left-mover), not the
// right-mover's negative one.
TEST(DerivedHeavyFields, SouthernCompositesFollowTheLightHelicitySign) {
  for (const bool southern : {false, true}) {
    SCOPED_TRACE(southern ? "south" : "north");
    const auto s = make_heavy_surface(4, 3, southern ? -30.0 : 40.0);
    const auto p = make_pressure(4, 3, southern);
    const auto heavy = heavy_fields(s, p);
    ASSERT_TRUE(heavy) << heavy.error().text;
    const std::vector<R> light_recipes = {R::Srh01km, R::Srh03km};
    const auto light = compute_derived_fields_generic(s, p, light_recipes);
    ASSERT_TRUE(light) << light.error().message();
    const auto& ehi = values_of(*heavy, R::EcapeEhi01km);
    const auto& ehi03 = values_of(*heavy, R::EcapeEhi03km);
    const auto& stp = values_of(*heavy, R::EcapeStp);
    const auto& scp = values_of(*heavy, R::EcapeScp);
    for (std::size_t i = 0; i < 12; ++i) {
      // Establishes first that the light helicity is clearly positive in both hemispheres; the
      // sign checks on the composites below rest on it.
      ASSERT_GT((*light->srh_01km_m2s2)[i], 50.0);
      EXPECT_GT(ehi[i], 0.0) << i;
      EXPECT_GT(ehi03[i], 0.0) << i;
      EXPECT_GE(stp[i], 0.0) << i;
      EXPECT_GT(scp[i], 0.0) << i;
    }
  }
}

// Renders into a scratch folder of its own. The request, settings and inputs are members, so a
// test can alter them between calls of render.
class DerivedHeavyRender : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of one another's folder,
    // and clearing it first removes what an earlier run with the same id left behind.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("corvane_derived_heavy_{}", ::getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    request_.domain = DomainSpec{"box", -120, -80, 20, 60};
    request_.out_dir = dir_;
    request_.output_width = 500;
    request_.output_height = 400;
    request_.native_contour_fill_mode = 2;
    request_.forecast_hour = 3;
    request_.notices = notices_.sink();
    // The grid takes float coordinates, so the surface's doubles are converted through the
    // iterator pairs. It is built here from surface_, already initialised by then.
    grid_ = *corvane_core::LatLonGrid::create(surface_.nx, surface_.ny,
                                              std::vector<float>(surface_.lat_deg.begin(), surface_.lat_deg.end()),
                                              std::vector<float>(surface_.lon_deg.begin(), surface_.lon_deg.end()));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  auto render(std::vector<R> recipes) {
    return render_derived_heavy_recipes(request_, recipes, surface_, pressure_, grid_, map_, "20240501", 0, 3,
                                        corvane_core::SourceId::Nomads, corvane_core::ModelId::Hrrr, {"k"}, settings_);
  }

  std::filesystem::path dir_;
  DerivedBatchRequest request_;
  // Must be declared before map_, whose initialiser reads it: members are initialised in
  // declaration order.
  SurfaceFields surface_ = make_heavy_surface(6, 5, 40.0);
  PressureFields pressure_ = make_pressure(6, 5, false);
  corvane_core::LatLonGrid grid_;
  // The extent encloses the whole grid, so the guard finds nothing to crop.
  corvane_render::ProjectedMap map_ = lonlat_map(surface_, {-120, -80, 20, 60});
  DerivedRenderSettings settings_{};
  corvane_test::NoticeLog notices_;
};

TEST_F(DerivedHeavyRender, WholeGridTimingAndRecords) {
  const auto out = render({R::Sbecape, R::EcapeStp});
  ASSERT_TRUE(out) << out.error().text;
  const auto& t = out->timing;
  EXPECT_EQ(t.crop_kind, HeavyCropKind::Full);
  EXPECT_EQ(t.full_cells, 30U);
  EXPECT_EQ(t.cropped_cells, t.full_cells);
  EXPECT_EQ(t.pressure_levels, 14U);
  EXPECT_EQ(t.broadcast_pressure_ms, 0U);
  EXPECT_EQ(t.pressure_3d_bytes, 0U);
  EXPECT_EQ(t.severe_fields_ms, 0U);
  EXPECT_GE(t.total_ms, t.render_ms);
  ASSERT_EQ(out->recipes.size(), 2U);
  EXPECT_EQ(out->recipes[0].recipe_slug, "sbecape");
  EXPECT_EQ(out->recipes[1].recipe_slug, "ecape_stp");
  // The cycle hour is written unpadded, 0z, while the forecast hour takes three digits, f003.
  EXPECT_EQ(out->recipes[0].output_path.filename(), "corvane_hrrr_20240501_0z_f003_box_sbecape.png");
  EXPECT_TRUE(std::filesystem::exists(out->recipes[1].output_path));
  EXPECT_EQ(out->recipes[1].input_fetch_keys, std::vector<std::string>{"k"});
  EXPECT_EQ(out->recipes[0].title, derived_recipe_info(R::Sbecape).title);
}

// The long work speaks on the request's notices as a download does: the columns of the parcels (30
// here, every share a line), then the maps, each line closed by its summary, blanks covering the
// longest count.
TEST_F(DerivedHeavyRender, ProgressLinesOfTheColumnsThenTheMaps) {
  ASSERT_TRUE(render({R::Sbecape, R::EcapeStp}));
  const std::string log = notices_.take();
  const std::string columns_done = "\r  Computed ECAPE in 30 columns.    \n";
  const std::string maps = "\r  Drawing ECAPE maps 1/2...\r  Drawing ECAPE maps 2/2...\r  Drew 2 ECAPE maps.       \n";
  // Just the prefix is checked, since the first count depends on which share finishes first; the
  // closing 30/30 is fixed and checked next.
  ASSERT_TRUE(log.starts_with("\r  Computing ECAPE columns ")) << log;
  EXPECT_TRUE(log.ends_with("\r  Computing ECAPE columns 30/30..." + columns_done + maps)) << log;
  // The column counts grow (the shares finish on the pool's threads in any order).
  std::size_t last = 0;
  for (std::size_t at = 0; (at = log.find("\r  Computing ECAPE columns ", at)) != std::string::npos; ++at) {
    // The offset 27 skips the carriage return and the 26 characters of the prefix. Parsing stops
    // at the slash, so 30/30 reads as 30.
    const std::size_t done = std::stoul(log.substr(at + 27));
    EXPECT_GT(done, last) << log;
    last = done;
  }
  EXPECT_EQ(last, 30U);
}

TEST_F(DerivedHeavyRender, MissingNativeRatioRefusalAndUnsafeSlug) {
  // The fixture's surface has no native CAPE, so the second recipe finds no field to draw.
  const auto missing = render({R::Sbecape, R::SbEcapeNativeCapeRatio});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "heavy derived ECAPE renderer missing field for recipe 'sb_ecape_native_cape_ratio'");
  // The recipe before it was written and stays; the maps' line is closed where it stopped.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "corvane_hrrr_20240501_0z_f003_box_sbecape.png"));
  EXPECT_TRUE(notices_.take().ends_with("\r  Drawing ECAPE maps 1/2...\n"));

  // One less than the 30 cells of the grid, the tightest limit that refuses it.
  settings_.max_heavy_cells = 29;
  const auto refused = render({R::Sbecape});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text, ::testing::StartsWith("Refusing heavy ECAPE/severe compute on 30 cells"));

  // The limit of 29 is still in force, so getting the slug's message shows that the slug is
  // checked ahead of the cell count.
  request_.domain.slug = "../x";
  EXPECT_THAT(render({R::Sbecape}).error().text, ::testing::HasSubstr("unsafe domain slug"));
}

}  // namespace
}  // namespace corvane_products::derived
