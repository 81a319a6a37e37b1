// The direct lane's render request: conversions, visual modes, spread scales, strides, wind layers,
// masking, the builder's settings, its caches, and real NAM and GFS fields.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "io/extract.hpp"
#include "products/direct/direct.hpp"
#include "products/direct/direct_plan.hpp"
#include "corvane_test/files.hpp"
#include "products/places/render_environment.hpp"

namespace corvane_products::direct {
namespace {

namespace fs = std::filesystem;
using corvane_core::CanonicalField;
using corvane_core::FieldProduct;
using corvane_core::FieldSelector;
using corvane_core::SelectedField2D;
using corvane_core::VerticalSelector;
using corvane_io::earth2_archive::Earth2EnsembleSelector;
using corvane_io::earth2_archive::Earth2EnsembleStat;
using corvane_models::RenderStyle;
// The missing-value marker. NaN is unequal to itself, so the tests look for it with std::isnan and
// never with EXPECT_EQ.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The default product stands for the plain field; the spread cases pass one explicitly, and it
// becomes part of the selector.
FieldSelector sel(CanonicalField f, VerticalSelector v, FieldProduct p = {}) {
  return FieldSelector{f, v, p};
}

// A regular grid, rows north to south.
corvane_core::LatLonGrid grid(std::size_t nx, std::size_t ny, double west = -100, double north = 45,
                              double step = 1) {
  // Points are stored row by row with the column running fastest, so point r * nx + c lies at
  // north - step * r and west + step * c. With the defaults, grid(5, 5) covers 45 to 41 north and
  // 100 to 96 west.
  std::vector<float> lat, lon;
  for (std::size_t r = 0; r < ny; ++r) {
    for (std::size_t c = 0; c < nx; ++c) {
      lat.push_back(static_cast<float>(north - step * r));
      lon.push_back(static_cast<float>(west + step * c));
    }
  }
  return *corvane_core::LatLonGrid::create(nx, ny, lat, lon);
}

// Callers pass nx * ny values in the grid's order. A field that cannot be created is reported as a
// failure of the calling test.
SelectedField2D field(FieldSelector s, std::string units, const corvane_core::LatLonGrid& g,
                      std::vector<float> v) {
  auto f = SelectedField2D::create(s, units, g, std::move(v));
  EXPECT_TRUE(f);
  return *f;
}

// A file that cannot be opened gives an empty vector, since the failed stream yields no bytes. The
// tests on real fields take an empty result as their signal to skip.
std::vector<std::uint8_t> shared_bytes(const char* name) {
  const fs::path p = corvane_test::shared_testdata_dir() / "grib2-noaa" / name;
  std::ifstream in(p, std::ios::binary);
  // The streambuf iterators copy raw bytes; the formatted stream iterators would drop those that
  // look like white space.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ------------------------------------------------------------------------------------ conversion

TEST(DirectFill, ConversionTable) {
  // Two points are enough: one carries the value to convert, the other a NaN that has to come
  // through as NaN.
  const auto g = grid(2, 1);
  const auto agl = VerticalSelector::height_above_ground_meters;
  const auto iso = VerticalSelector::isobaric_hpa;
  // Std and Min are opposites here. A standard deviation is a difference of temperatures and stays
  // in kelvin, while a minimum is still a temperature and is converted like the plain field.
  const EnsembleSelector none, std_sel = Earth2EnsembleSelector::statistic(Earth2EnsembleStat::Std),
                               min_sel = Earth2EnsembleSelector::statistic(Earth2EnsembleStat::Min);
  struct Case {
    const char* what;
    RenderStyle style;
    FieldSelector selector;
    EnsembleSelector ensemble;
    float in, out;
    const char* units;
  };
  // 273.15 K becomes 32 degF at 2 m but 0 degC on a pressure level. A spread of 2.5 K must not
  // lose the 273.15 offset. Smoke scales from kg by 1e9 to micrograms, 2e-9 to 2, and column smoke
  // by 1e6 to milligrams, 3e-6 to 3. The probability row has the same selector as the qpf row and
  // keeps its 5, so there the style decides.
  const Case cases[] = {
      {"t2m", RenderStyle::WeatherTemperature, sel(CanonicalField::Temperature, agl(2)), none, 273.15f, 32.0f,
       "degF"},
      {"t500", RenderStyle::WeatherTemperature, sel(CanonicalField::Temperature, iso(500)), none, 273.15f,
       0.0f, "degC"},
      {"td2m", RenderStyle::WeatherDewpoint, sel(CanonicalField::Dewpoint, agl(2)), none, 273.15f, 32.0f,
       "degF"},
      {"spread", RenderStyle::WeatherTemperature,
       sel(CanonicalField::Temperature, agl(2), FieldProduct::of(FieldProduct::Kind::EnsembleSpread)), none,
       2.5f, 2.5f, "K"},
      {"std product", RenderStyle::WeatherTemperature,
       sel(CanonicalField::Temperature, agl(2),
           FieldProduct::of(FieldProduct::Kind::EnsembleStandardDeviation)),
       none, 2.5f, 2.5f, "K"},
      {"std selector", RenderStyle::WeatherTemperature, sel(CanonicalField::Temperature, agl(2)), std_sel,
       273.15f, 273.15f, "K"},
      {"min selector", RenderStyle::WeatherTemperature, sel(CanonicalField::Temperature, agl(2)), min_sel,
       273.15f, 32.0f, "degF"},
      {"smoke", RenderStyle::WeatherTemperature, sel(CanonicalField::SmokeMassDensity, agl(8)), none, 2e-9f,
       2.0f, "ug/m^3"},
      {"column smoke", RenderStyle::WeatherTemperature,
       sel(CanonicalField::ColumnIntegratedSmoke, VerticalSelector::entire_atmosphere()), none, 3e-6f, 3.0f,
       "mg/m^2"},
      {"mslp", RenderStyle::WeatherWinds,
       sel(CanonicalField::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level()), none,
       101325.0f, 1013.25f, "hPa"},
      {"vorticity", RenderStyle::WeatherVorticity, sel(CanonicalField::AbsoluteVorticity, iso(500)), none,
       1e-4f, 10.0f, "10^-5 s^-1"},
      {"wind 80 m", RenderStyle::WeatherWinds, sel(CanonicalField::WindSpeed, agl(80)), none, 10.0f,
       19.438446f, "kt"},
      {"gust", RenderStyle::WeatherWindGust, sel(CanonicalField::WindGust, VerticalSelector::surface()), none,
       10.0f, 19.438446f, "kt"},
      {"pwat", RenderStyle::WeatherPrecipitableWater,
       sel(CanonicalField::PrecipitableWater, VerticalSelector::entire_atmosphere()), none, 25.4f, 1.0f,
       "in"},
      {"qpf", RenderStyle::WeatherQpf, sel(CanonicalField::TotalPrecipitation, VerticalSelector::surface()),
       none, 50.8f, 2.0f, "in"},
      {"probability", RenderStyle::WeatherProbability,
       sel(CanonicalField::TotalPrecipitation, VerticalSelector::surface()), none, 5.0f, 5.0f, "mm"},
      {"visibility", RenderStyle::WeatherVisibility,
       sel(CanonicalField::Visibility, VerticalSelector::surface()), none, 1609.344f, 1.0f, "mi"},
      {"other", RenderStyle::WeatherRh, sel(CanonicalField::RelativeHumidity, agl(2)), none, 55.0f, 55.0f,
       "%"},
  };
  for (const Case& c : cases) {
    // Each input is labelled "%", whatever it holds. A row that expects another unit therefore
    // shows that the unit is set by the conversion and not copied from the input.
    const auto f = field(c.selector, "%", g, {c.in, kNaN});
    const auto out = convert_filled_field_with_ensemble(c.style, f, c.ensemble);
    // The tolerance is relative with a small absolute part. Without that part the t500 row, whose
    // expected value is 0, would demand an exact match.
    EXPECT_NEAR(out.values[0], c.out, std::abs(c.out) * 1e-6 + 1e-6) << c.what;
    EXPECT_TRUE(std::isnan(out.values[1])) << c.what;
    EXPECT_EQ(out.units, c.units) << c.what;
    // The name comes from the selector's key, so a converted field can still be traced to what was
    // selected.
    EXPECT_EQ(out.name, c.selector.key()) << c.what;
    EXPECT_EQ(f.values[0], c.in) << c.what;  // input untouched
  }
}

TEST(DirectFill, VisualModes) {
  using M = corvane_render::ProductVisualMode;
  using K = VerticalSelector::Kind;
  struct Case {
    const char* slug;
    RenderStyle style;
    K kind;
    bool contour_only;
    M mode;
  };
  // The two height rows differ in slug and in the contour-only flag, and land on different modes.
  // The shear row has a plain wind style, yet its slug makes it a severe diagnostic, and its mixed
  // case shows that the slug is matched without regard to case.
  for (const Case& c :
       {Case{"composite_reflectivity_uh", RenderStyle::WeatherReflectivity, K::EntireAtmosphere, false,
             M::SevereDiagnostic},
        Case{"2m_relative_humidity", RenderStyle::WeatherRh, K::HeightAboveGroundMeters, false,
             M::FilledMeteorology},
        Case{"700mb_dewpoint", RenderStyle::WeatherDewpoint, K::IsobaricHpa, false, M::UpperAirAnalysis},
        Case{"500mb_height_winds", RenderStyle::WeatherHeight, K::IsobaricHpa, false, M::UpperAirAnalysis},
        Case{"href_mean_500mb_height", RenderStyle::WeatherHeight, K::IsobaricHpa, true, M::OverlayAnalysis},
        Case{"Bulk_SHEAR_0_6km", RenderStyle::WeatherWinds, K::HeightAboveGroundLayerMeters, false,
             M::SevereDiagnostic}}) {
    // Only the slug and the style are filled in; with the level kind and the flag they are all
    // that the mode is chosen from here.
    corvane_models::PlotRecipe recipe;
    recipe.slug = c.slug;
    recipe.style = c.style;
    EXPECT_EQ(visual_mode_for_direct_recipe(recipe, c.kind, c.contour_only), c.mode) << c.slug;
  }
}

TEST(DirectFill, WindSpeedFillChecksTheGrid) {
  const auto g = grid(3, 1);
  // The components form 3-4-5 and 6-8-10 triangles, so the speeds are exactly 5, 0 and 10 m/s
  // before the change to knots.
  const auto u = field(sel(CanonicalField::UWind, VerticalSelector::isobaric_hpa(500)), "m/s", g, {3, 0, -6});
  const auto v = field(sel(CanonicalField::VWind, VerticalSelector::isobaric_hpa(500)), "m/s", g, {4, 0, 8});
  auto speed = wind_speed_fill("500mb_height_winds", u, v);
  ASSERT_TRUE(speed);
  EXPECT_EQ(speed->name, "500mb_height_winds_wind_speed");
  EXPECT_EQ(speed->units, "kt");
  // Compared for exact equality: the product is formed in double and narrowed to float once.
  // Arithmetic done in float throughout could miss the last bit.
  EXPECT_EQ(speed->values[0], static_cast<float>(5.0 * 1.9438445));
  EXPECT_EQ(speed->values[2], static_cast<float>(10.0 * 1.9438445));
  // The value is removed after creation, so the grid still claims three points while two values
  // are left. The fill has to compare the sizes itself before it reads v.
  auto short_v = v;
  short_v.values.pop_back();
  auto refused = wind_speed_fill("500mb_height_winds", u, short_v);
  ASSERT_FALSE(refused);
  // The message gives the dimensions of the grid, not the number of values found.
  EXPECT_EQ(refused.error().message(), "invalid grid shape: nx=3, ny=1");
}

TEST(DirectFill, EnsembleSpreadScale) {
  auto levels = [](std::vector<float> v) { return ensemble_spread_scale(v).levels; };
  // Nothing here is above zero, so the top falls back to 1 and the eleven levels run from 0 to 1
  // in steps of 0.1.
  const auto zero = levels({0, 0, -1, kNaN});
  ASSERT_EQ(zero.size(), 11u);
  EXPECT_NEAR(zero.back(), 1.0, 1e-9);
  EXPECT_NEAR(zero[1], 0.1, 1e-12);
  // Sorted, this is 99 ones, then 3.7, then 9. The percentile picks 3.7, which is raised to a top
  // of 5 with steps of 0.5, so a single outlier of 9 does not stretch the scale.
  std::vector<float> spread(101, 1.0f);
  spread[99] = 3.7f;
  spread[100] = 9.0f;  // above the 99th percentile: index round(100 * 0.99) = 99
  const auto s = ensemble_spread_scale(spread);
  ASSERT_EQ(s.levels.size(), 11u);
  EXPECT_DOUBLE_EQ(s.levels[1], 0.5);
  EXPECT_DOUBLE_EQ(s.levels.back(), 5.0);
  // Eleven levels bound ten intervals but there are eight colours, so a colour cannot be looked up
  // by the index of its level.
  EXPECT_EQ(s.colors.size(), 8u);
  // Values past the top, such as the 9 above, belong to the extension at the upper end.
  EXPECT_EQ(s.extend, corvane_render::ExtendMode::Max);
  // No lower mask is set, so a spread near zero is still coloured.
  EXPECT_FALSE(s.mask_below);
  EXPECT_EQ(levels({}).size(), 11u);  // no finite value: top 1
}

// ------------------------------------------------------------------------------- masks and strides

TEST(DirectMask, DilateMask) {
  // One step of growth covers all eight neighbours, diagonals included, so the centre of a 3 x 3
  // mask fills the whole of it.
  const std::vector<std::uint8_t> centre{0, 0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(dilate_mask(centre, 3, 3), std::vector<std::uint8_t>(9, 1));
  const std::vector<std::uint8_t> corner{1, 0, 0, 0, 0, 0, 0, 0, 0};
  // From index 0 the growth reaches 1, 3 and 4. Indices 2 and 5, at the ends of their rows, stay
  // clear, so nothing wraps round from one row to another.
  EXPECT_EQ(dilate_mask(corner, 3, 3), (std::vector<std::uint8_t>{1, 1, 0, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(dilate_mask(std::vector<std::uint8_t>(4, 0), 2, 2), std::vector<std::uint8_t>(4, 0));
}

TEST(DirectStrides, TargetsWindowsAndDensity) {
  const FieldSelector u = sel(CanonicalField::UWind, VerticalSelector::height_above_ground_meters(10));
  const FieldSelector v = sel(CanonicalField::VWind, VerticalSelector::height_above_ground_meters(10));
  // Global 1-degree grid: 360 x 181 inside, targets 34 x 16.
  const auto globe = grid(360, 181, -180, 90, 1);
  // Kept for the next window and for the density check further down. 360 / 34 is 10.6 and 181 / 16
  // is 11.3, and both round to 11.
  StrideCache cache;
  EXPECT_EQ(cached_barb_strides(u, v, globe, {-180, 180, -90, 90}, cache),
            (std::pair<std::size_t, std::size_t>{11, 11}));
  // CONUS-like: 23 x 14 over the window of inside points only.
  EXPECT_EQ(cached_barb_strides(u, v, globe, {-125, -66, 22, 51}, cache),
            (std::pair<std::size_t, std::size_t>{3, 2}));
  // The whole-globe frame of a band 20 to 60 degrees north: the window is the frame's, the targets
  // the band's (26 x 13, a broad regional map): 360 / 26 and 181 / 13.
  StrideCache band;
  // Without the domain, the same frame gave 11 by 11 above. A cache of its own makes sure that the
  // strides are worked out here and not found.
  EXPECT_EQ(cached_barb_strides(u, v, globe, {-180, 180, -90, 90}, band, BoundsBox{-180, 180, 20, 60}),
            (std::pair<std::size_t, std::size_t>{14, 14}));
  // Across the antimeridian: 170..-170 is 21 columns (170..180 and -180..-170), 20 wide, 12 tall.
  const auto pacific = grid(360, 181, -180, 90, 1);
  StrideCache c2;
  // A west bound greater than the east bound marks a window that crosses the antimeridian.
  const auto s = cached_barb_strides(u, v, pacific, {170, -170, 0, 10}, c2);
  EXPECT_EQ(s.first, 13u);  // window spans columns 0..359: the scan keeps both sides of the seam
  // 0.6 rounds to 1 and is then raised to the smallest stride, 2.
  EXPECT_EQ(s.second, 2u);  // 11 rows / 18
  // No point inside: the whole grid; 5 columns against 23 rounds to 0 and is raised to 2.
  const auto small = grid(5, 5);
  StrideCache c3;
  // The grid lies near 100 west and the window between 10 and 20 east, so no point is inside.
  EXPECT_EQ(cached_barb_strides(u, v, small, {10, 20, -40, -30}, c3),
            (std::pair<std::size_t, std::size_t>{2, 2}));
  // Cached: a later density does not move a stored stride; streamlines take theirs per call.
  WindLayerSettings dense;
  dense.barb_density = 4;
  // The same winds, grid and bounds as in the first call, so the stored 11 comes back whatever the
  // density. A changed density needs a fresh cache to take effect on barbs.
  EXPECT_EQ(cached_barb_strides(u, v, globe, {-180, 180, -90, 90}, cache, std::nullopt, dense).first, 11u);
  StrideCache c4;
  const auto big = grid(69, 14, -130);  // 60 columns inside: round(60 / 23) = 3 across
  EXPECT_EQ(cached_barb_strides(u, v, big, {-125, -66, 22, 51}, c4).first, 3u);
  WindLayerSettings streams;
  streams.streamline_density = 2;
  // The 1.5 is half of the stride 3 that the barbs were given for this grid and window.
  EXPECT_EQ(cached_streamline_strides(u, v, big, {-125, -66, 22, 51}, c4, std::nullopt, streams).first,
            2u);  // round(1.5) = 2
}

// The wind settings as the entry reads them (LaneSettings::from): bad values keep the defaults.
TEST(DirectWinds, SettingsReadAtTheEntry) {
  // A null value means that the setting is absent, which differs from an empty string. Each call
  // defines at most one setting, so no other can affect the result.
  const auto wind = [](const char* name, const char* value) {
    return LaneSettings::from(value ? corvane_core::settings_from({{name, value}}) : corvane_core::settings_from({}))
        .wind;
  };
  // Both densities follow the same rules, so one table serves for the two names. A positive number
  // out of range is moved to the nearer limit, 0.1 to 0.25 and 10 to 4, while a value that makes
  // no sense goes back to 1.
  for (const char* name : {"CORVANE_BARB_DENSITY", "CORVANE_STREAMLINE_DENSITY"}) {
    // Held within 0.25..4; junk, 0 or less and non-finite values are 1.
    for (const auto& [text, d] : {std::pair<const char*, double>{"0.1", 0.25},
                                  {"10", 4},
                                  {"abc", 1},
                                  {"-2", 1},
                                  {"0", 1},
                                  {" 2 ", 2},
                                  {"nan", 1},
                                  {"inf", 1},
                                  {"\xff", 1},
                                  {nullptr, 1}}) {
      const auto got = wind(name, text);
      // Reads back the member that belongs to the name. Checking the other one would let a setting
      // wired to the wrong member pass for the rows that expect 1.
      EXPECT_EQ(std::string_view(name) == "CORVANE_BARB_DENSITY" ? got.barb_density : got.streamline_density, d)
          << name << " " << (text ? text : "unset");
    }
  }
  // 12 is held to the upper limit of 8, but 99999999999 does not fit in 32 bits, so it counts as
  // unreadable and gives the default 1 instead of 8. A leading plus sign and surrounding blanks
  // are accepted.
  for (const auto& [text, w] : {std::pair<const char*, std::uint32_t>{"+3", 3},
                                {"-1", 1},
                                {"0", 1},
                                {"12", 8},
                                {"99999999999", 1},
                                {nullptr, 1},
                                {" 2 ", 2}}) {
    EXPECT_EQ(wind("CORVANE_BARB_WIDTH", text).barb_width, w) << (text ? text : "unset");
  }
  // The length is held within 6 to 48 pixels. NaN and negative text give the default 17, not the
  // lower limit.
  for (const auto& [text, l] : {std::pair<const char*, double>{"2", 6},
                                {"100", 48},
                                {"nan", 17},
                                {"-3", 17},
                                {nullptr, 17},
                                {"20", 20}}) {
    EXPECT_EQ(wind("CORVANE_BARB_LENGTH_PX", text).barb_length_px, l) << (text ? text : "unset");
  }
  // The result has three states. Unknown text, an empty string and an absent setting all give no
  // choice, which is not the same as an explicit "off". Words are trimmed and matched without
  // regard to case.
  for (const auto& [text, s] : {std::pair<const char*, std::optional<bool>>{" Force ", true},
                                {"2", std::nullopt},
                                {"off", false},
                                {"YES", true},
                                {nullptr, std::nullopt},
                                {"", std::nullopt}}) {
    EXPECT_EQ(wind("CORVANE_WIND_STREAMLINES", text).streamlines, s) << (text ? text : "unset");
  }
}

// ------------------------------------------------------------------------------------ the builder

// A recipe of its own (the catalogue's texts live for the process; these for the test).
struct TestRecipe {
  // The recipe points into these members, so the object has to stay where it was built for as long
  // as the recipe is used. A copy's recipe would still point at the slots of the original.
  corvane_models::PlotRecipeField fill, contour, u, v;
  corvane_models::PlotRecipe recipe;
  TestRecipe(std::string_view slug, RenderStyle style, FieldSelector f, std::optional<FieldSelector> c,
             std::optional<FieldSelector> wu, std::optional<FieldSelector> wv) {
    fill.selector = f;
    contour.selector = c;
    u.selector = wu;
    v.selector = wv;
    // A slot without a selector becomes a null pointer, so code that walks the slots sees it as
    // absent. The fill is always present.
    recipe.fill = &fill;
    recipe.contour = c ? &contour : nullptr;
    recipe.wind_u = wu ? &u : nullptr;
    recipe.wind_v = wv ? &v : nullptr;
    recipe.slug = slug;
    recipe.title = "Test";
    recipe.style = style;
  }
};

// Puts point i at x = column and y = -row, so one grid cell is one unit square and row 0 is at the
// top. On a grid five wide, point 7 lands at (2, -1). The areas and polygon bounds checked further
// down are therefore in cells.
corvane_render::ProjectedMap plain_map(const corvane_core::LatLonGrid& g) {
  corvane_render::ProjectedMap map;
  for (std::size_t i = 0; i < g.len(); ++i) {
    map.x.push_back(static_cast<double>(i % g.nx()));
    map.y.push_back(-static_cast<double>(i / g.nx()));
  }
  // The extent is counted in points, so it ends one unit beyond the last column and the last row.
  map.extent = {0, static_cast<double>(g.nx()), -static_cast<double>(g.ny()), 0};
  return map;
}

TEST(DirectBuilder, DensifyAndPresentationGroupByDomain) {
  const auto g = grid(4, 4);
  const auto t = sel(CanonicalField::Temperature, VerticalSelector::height_above_ground_meters(2));
  const auto z = sel(CanonicalField::GeopotentialHeight, VerticalSelector::isobaric_hpa(500));
  TestRecipe filled("2m_temperature", RenderStyle::WeatherTemperature, t, {}, {}, {});
  TestRecipe heights("href_mean_500mb_height", RenderStyle::WeatherHeight, z, {}, {}, {});
  const FieldMap fields{{t, field(t, "K", g, std::vector<float>(16, 280.0f))},
                        {z, field(z, "gpm", g, std::vector<float>(16, 5600.0f))}};
  // The density is expected of both the levels and the palette, and group says whether a domain
  // frame is drawn. The two are independent: the global heights row keeps density 4 and still has
  // no frame.
  struct Case {
    TestRecipe* recipe;
    BoundsBox bounds;
    std::size_t density;
    bool group;
    std::optional<BoundsBox> domain = std::nullopt;
  };
  // The last two: the 360 by 179 degree frame of a band around the hemisphere (20 to 60 degrees
  // north) is drawn as the regional map its domain is, and a near-global domain's frame as global.
  for (const Case& c :
       {Case{&filled, {-127, -66, 23, 51.5}, 4, true}, Case{&filled, {-180, 180, -90, 90}, 8, false},
        Case{&heights, {-180, 180, -90, 90}, 4, false}, Case{&heights, {-127, -66, 23, 51.5}, 4, true},
        Case{&filled, {-180, 180, -89.5, 89.5}, 4, true, BoundsBox{-180, 180, 20, 60}},
        Case{&filled, {-180, 180, -89.5, 89.5}, 8, false, BoundsBox{-180, 180, -90, 90}}}) {
    // Fresh caches for each case, so that nothing stored for one frame can decide the result of
    // the next.
    RenderCaches caches;
    const auto& fill = fields.at(*c.recipe->recipe.fill->selector);
    // The 0 and 1 are the contour mode and the density varied in the VectorBands test; the domain
    // comes last and is empty unless the row sets it.
    auto built = build_render_request(c.recipe->recipe, fill, fields, plain_map(g), c.bounds, 1400, 1100,
                                      caches, 0, 1, std::nullopt, c.domain);
    ASSERT_TRUE(built) << built.error().message();
    const auto& r = built->request;
    EXPECT_EQ(r.level_density, c.density);
    // The two numbers move together: density 4 starts at 2 levels, density 8 at 5.
    EXPECT_EQ(r.level_density_min_levels, c.density == 4 ? 2u : 5u);
    EXPECT_EQ(r.palette_density, c.density);
    EXPECT_TRUE(r.smooth_colorbar);
    // Has to stop the case on a mismatch, since the frame is dereferenced next.
    ASSERT_EQ(r.domain_frame.has_value(), c.group);
    if (c.group) {
      EXPECT_EQ(r.domain_frame->inset, 5);
      EXPECT_EQ(r.domain_frame->outline_width, 3u);
    }
    EXPECT_EQ(r.title, "Test");
    EXPECT_EQ(r.width, 1400u);
    ASSERT_TRUE(r.projected_domain);
    // One projected coordinate for each of the 4 x 4 grid points.
    EXPECT_EQ(r.projected_domain->x.size(), 16u);
  }
  // The contour-only chart: heights contoured (decametres), no fill, overlay mode.
  RenderCaches caches;
  auto built = build_render_request(heights.recipe, fields.at(z), fields, plain_map(g), {-127, -66, 23, 51.5},
                                    800, 600, caches, 0, 1, std::nullopt);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->request.visual_mode, corvane_render::ProductVisualMode::OverlayAnalysis);
  ASSERT_EQ(built->request.contours.size(), 1u);
  // 5600 gpm is contoured as 560 decametres, the unit in which the levels start at 450.
  EXPECT_EQ(built->request.contours[0].values[0], 560.0f);
  EXPECT_EQ(built->request.contours[0].levels.front(), 450.0);
}

TEST(DirectBuilder, StdSelectorGetsTheSpreadScaleAndNothingElse) {
  const auto g = grid(3, 3);
  const auto t = sel(CanonicalField::Temperature, VerticalSelector::isobaric_hpa(850));
  const auto mslp = sel(CanonicalField::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level());
  const auto u = sel(CanonicalField::UWind, VerticalSelector::isobaric_hpa(850));
  const auto v = sel(CanonicalField::VWind, VerticalSelector::isobaric_hpa(850));
  const auto ps = sel(CanonicalField::Pressure, VerticalSelector::surface());
  // The recipe has contours and both wind components, and the map has a surface pressure of 700
  // hPa, which puts the 850 hPa level below ground everywhere. Whatever is found absent below was
  // left out because of the selector, not for want of input.
  TestRecipe recipe("850mb_temperature", RenderStyle::WeatherTemperature, t, mslp, u, v);
  FieldMap fields{{t, field(t, "K", g, std::vector<float>(9, 3.7f))},
                  {mslp, field(mslp, "Pa", g, std::vector<float>(9, 101000.0f))},
                  {u, field(u, "m/s", g, std::vector<float>(9, 5.0f))},
                  {v, field(v, "m/s", g, std::vector<float>(9, 5.0f))},
                  {ps, field(ps, "Pa", g, std::vector<float>(9, 70000.0f))}};
  RenderCaches caches;
  auto built =
      build_render_request(recipe.recipe, fields.at(t), fields, plain_map(g), {-127, -66, 23, 51.5}, 800, 600,
                           caches, 0, 1, Earth2EnsembleSelector::statistic(Earth2EnsembleStat::Std));
  ASSERT_TRUE(built);
  const auto& r = built->request;
  EXPECT_EQ(r.field.units, "K");
  // A uniform spread of 3.7 gives a top of 5, as in the test of the scale itself.
  EXPECT_DOUBLE_EQ(r.color_scale.discrete()->levels.back(), 5.0);
  EXPECT_TRUE(r.contours.empty());
  EXPECT_TRUE(r.wind_barbs.empty());
  EXPECT_TRUE(r.streamlines.empty());
  EXPECT_FALSE(std::isnan(r.field.values[0]));  // no masking
}

TEST(DirectBuilder, BelowGroundMaskAndTerrain) {
  const auto g = grid(5, 5);
  const auto t = sel(CanonicalField::Temperature, VerticalSelector::isobaric_hpa(850));
  const auto z = sel(CanonicalField::GeopotentialHeight, VerticalSelector::isobaric_hpa(850));
  const auto u = sel(CanonicalField::UWind, VerticalSelector::isobaric_hpa(850));
  const auto v = sel(CanonicalField::VWind, VerticalSelector::isobaric_hpa(850));
  const auto ps = sel(CanonicalField::Pressure, VerticalSelector::surface());
  TestRecipe recipe("850mb_temperature_height_winds", RenderStyle::WeatherTemperature, t, z, u, v);
  // A 3 x 3 block of high ground in the middle; the rest is 100 hPa above the level.
  std::vector<float> psfc(25, 95000.0f);
  // The block is rows 1 to 3 by columns 1 to 3, that is points 6 to 8, 11 to 13 and 16 to 18.
  auto below = [](std::size_t i) { return i / 5 >= 1 && i / 5 <= 3 && i % 5 >= 1 && i % 5 <= 3; };
  for (std::size_t i = 0; i < 25; ++i)
    if (below(i)) psfc[i] = 80000.0f;
  psfc[0] = 85000.0f;  // exactly at the level: not below ground
  psfc[4] = kNaN;      // unknown: not below ground
  // A temperature of its own at every point above ground; the model's extrapolation below it, far off.
  std::vector<float> temperature(25);
  // A different value at each point makes a mean tell which neighbours went into it, and the 400 K
  // below ground would pull any mean that used it far off.
  for (std::size_t i = 0; i < 25; ++i) temperature[i] = below(i) ? 400.0f : 270.0f + float(i);
  temperature[2] = kNaN;  // a point above ground without a value
  FieldMap fields{{t, field(t, "K", g, temperature)},
                  {z, field(z, "gpm", g, std::vector<float>(25, 1500.0f))},
                  {u, field(u, "m/s", g, std::vector<float>(25, 5.0f))},
                  {v, field(v, "m/s", g, std::vector<float>(25, 5.0f))},
                  {ps, field(ps, "Pa", g, psfc)}};
  RenderCaches caches;
  auto built = build_render_request(recipe.recipe, fields.at(t), fields, plain_map(g), {-127, -66, 23, 51.5},
                                    800, 600, caches, 0, 1, std::nullopt);
  ASSERT_TRUE(built) << built.error().message();
  const auto& r = built->request;
  for (std::size_t i = 0; i < 25; ++i) {
    // Contours and winds lose every point below ground, no more; the fill the point with no
    // neighbour above ground, and the point above ground that had no value.
    EXPECT_EQ(std::isnan(r.contours.at(0).values[i]), below(i)) << i;
    EXPECT_EQ(std::isnan(r.wind_barbs.at(0).u[i]), below(i)) << i;
    EXPECT_EQ(std::isnan(r.wind_barbs.at(0).v[i]), below(i)) << i;
    // Point 12 is the centre of the block, the one point whose eight neighbours are all below
    // ground. Point 2 was missing from the start and is not filled in, because only points below
    // ground are.
    EXPECT_EQ(std::isnan(r.field.values[i]), i == 12 || i == 2) << i;
  }
  // A point below ground next to the air takes the mean of its neighbours above ground with a
  // value (its cells reach the ground's edge under the cover in the air's colours, none from below).
  struct Buried {
    std::size_t point;
    std::vector<std::size_t> air;
  };
  // Point 0 sits exactly at 850 hPa and counts as air, so it belongs to the mean of point 6. Point
  // 7 takes points 1 and 3, 271 K and 273 K, which gives 272 K or -1.15 degC.
  const Buried buried[] = {
      {6, {0, 1, 5, 10}},   // a corner of the block; point 2 has no value
      {7, {1, 3}},          // the top edge's middle: 2 has no value
      {13, {9, 14, 19}},    // the right edge's middle
      {18, {14, 19, 22, 23, 24}},  // a corner beside the bottom row
  };
  for (const auto& b : buried) {
    double sum = 0.0;
    // The values are summed from the finished field, so the expected mean is already in the unit
    // of the output.
    for (const std::size_t k : b.air) sum += r.field.values[k];
    EXPECT_NEAR(r.field.values[b.point], sum / double(b.air.size()), 1e-4) << b.point;
  }
  // The ground covers the four cells wholly below it and, in the cells round them, the part where
  // the surface pressure falls below 850 hPa: a third of the way from the block's edge (80000 to
  // 95000 Pa), never as far as the points at or above the level.
  double area = 0.0;
  // Adds up the cover ring by ring, using the shoelace formula for twice the signed area. The
  // absolute value makes the direction in which a ring runs irrelevant.
  for (const auto& p : r.cover_polygon_fills) {
    // The colour is how the ground is recognised: the check of the fills under the field, further
    // down, searches for the same one.
    EXPECT_EQ(p.color, (corvane_render::Rgba{210, 200, 181, 255}));
    for (const auto& ring : p.rings) {
      double twice = 0.0;
      for (std::size_t k = 0; k < ring.size(); ++k) {
        const auto& a = ring[k];
        const auto& b = ring[(k + 1) % ring.size()];
        twice += a.x * b.y - b.x * a.y;
        // The block's outer points are at 1 and 3. Going outwards, the pressure climbs 15000 Pa
        // over one cell and passes 85000 after 5000 of them, a third of the cell, which puts the
        // limits at 2/3 and 3 1/3.
        EXPECT_TRUE(a.x >= 2.0 / 3 - 1e-9 && a.x <= 3 + 1.0 / 3 + 1e-9) << a.x;
        EXPECT_TRUE(-a.y >= 2.0 / 3 - 1e-9 && -a.y <= 3 + 1.0 / 3 + 1e-9) << a.y;
      }
      area += std::fabs(twice) / 2;
    }
  }
  // The four buried cells alone make 4, so the lower bound also asks for some of the partly
  // covered cells round them. The upper bound is the full square of side 2 2/3, about 7.11, which
  // would be reached only if its corners were not cut.
  EXPECT_GT(area, 4.5);
  EXPECT_LT(area, (2 + 2.0 / 3) * (2 + 2.0 / 3));
  // Nothing of it under the field, where the field would hide it.
  for (const auto& p : r.polygon_fills) EXPECT_NE(p.color, (corvane_render::Rgba{210, 200, 181, 255}));
  // The cached contour layer is untouched by the masking of one request.
  EXPECT_FALSE(std::isnan(caches.contours.find(z).value()->values[12]));

  // A cell the projection tears across its seam (its columns a world apart) is left out, not drawn
  // across the frame.
  auto torn = plain_map(g);
  // Columns 3 and 4 move 1000 units to the right. Cells between columns 2 and 3 then span 1001
  // units, while all the others stay one unit wide.
  for (std::size_t i = 0; i < 25; ++i)
    if (i % 5 >= 3) torn.x[i] += 1000.0;
  RenderCaches c3;
  auto seam = build_render_request(recipe.recipe, fields.at(t), fields, std::move(torn), {-127, -66, 23, 51.5}, 800,
                                   600, c3, 0, 1, std::nullopt);
  ASSERT_TRUE(seam);
  // Without this, a cover that vanished altogether would pass the loop below.
  ASSERT_FALSE(seam->request.cover_polygon_fills.empty());
  for (const auto& p : seam->request.cover_polygon_fills) {
    double lo = INFINITY, hi = -INFINITY;
    for (const auto& ring : p.rings)
      for (const auto& q : ring) lo = std::min(lo, q.x), hi = std::max(hi, q.x);
    // The whole map was four units wide before the tear, so 10 leaves room for any sound polygon
    // and is far below the 1000 of a torn one.
    EXPECT_LT(hi - lo, 10.0);
  }

  // A surface pressure of another size disables the masking; so does a map without surface pressure.
  auto other = fields;
  // The old entry has to go first, because emplace leaves an existing key as it is.
  other.erase(ps);
  // At 500 hPa the whole grid would be below ground if this pressure were used, so a value left at
  // the centre proves that it was ignored.
  other.emplace(ps, field(ps, "Pa", grid(4, 4), std::vector<float>(16, 50000.0f)));
  RenderCaches c2;
  auto unmasked = build_render_request(recipe.recipe, fields.at(t), other, plain_map(g),
                                       {-127, -66, 23, 51.5}, 800, 600, c2, 0, 1, std::nullopt);
  ASSERT_TRUE(unmasked);
  // Point 12 is the one that was blanked in the masked request above.
  EXPECT_FALSE(std::isnan(unmasked->request.field.values[12]));
}

// A fill's cell without a value is drawn as no data, under the field (the cells with a value at each
// corner paint over it), as the derived and windowed lanes draw it.
TEST(DirectBuilder, CellsWithoutAValueAreNoData) {
  const auto g = grid(3, 3);
  const auto t = sel(CanonicalField::Temperature, VerticalSelector::height_above_ground_meters(2));
  TestRecipe recipe("2m_temperature", RenderStyle::WeatherTemperature, t, {}, {}, {});
  std::vector<float> values(9, 280.0f);
  // The centre point is a corner of all four cells of the 3 x 3 grid, so none of them has four
  // values.
  values[4] = kNaN;
  const FieldMap fields{{t, field(t, "K", g, values)}};
  RenderCaches caches;
  auto built = build_render_request(recipe.recipe, fields.at(t), fields, plain_map(g), {-127, -66, 23, 51.5}, 800,
                                    600, caches, 0, 1, std::nullopt);
  ASSERT_TRUE(built) << built.error().message();
  // Every cell touches the centre: one run of two cells on each of the two rows of cells.
  const auto& fills = built->request.polygon_fills;
  // Counted by role, because other polygons may share the list. Neighbouring cells in a row are
  // joined, so four cells give two polygons.
  EXPECT_EQ(std::count_if(fills.begin(), fills.end(),
                          [](const auto& p) { return p.role == corvane_render::PolygonFillRole::NoData; }),
            2);
  // The map holds no surface pressure, so there is nothing to draw as ground.
  EXPECT_TRUE(built->request.cover_polygon_fills.empty());
}

TEST(DirectBuilder, BadInputIsTheBuildersError) {
  const auto g = grid(3, 1);
  const auto z = sel(CanonicalField::GeopotentialHeight, VerticalSelector::isobaric_hpa(500));
  const auto u = sel(CanonicalField::UWind, VerticalSelector::isobaric_hpa(500));
  const auto v = sel(CanonicalField::VWind, VerticalSelector::isobaric_hpa(500));
  // Fill and contour share the height selector, and with both wind components present the fill
  // becomes the wind speed. That is why a fault in v fails the whole request.
  TestRecipe recipe("500mb_height_winds", RenderStyle::WeatherHeight, z, z, u, v);
  // A valid field by itself; it is wrong only beside the u component, which has three points.
  auto short_v = field(v, "m/s", grid(2, 1), {1, 2});
  FieldMap fields{
      {z, field(z, "gpm", g, {5500, 5600, 5700})}, {u, field(u, "m/s", g, {1, 2, 3})}, {v, short_v}};
  RenderCaches caches;
  // The refusal of the wind-speed fill comes through unchanged, with the same message as in its
  // own test.
  auto refused = build_render_request(recipe.recipe, fields.at(z), fields, plain_map(g),
                                      {-127, -66, 23, 51.5}, 800, 600, caches, 0, 1, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid grid shape: nx=3, ny=1");
  // A wind-speed recipe without its v component is refused instead of drawing heights under knots.
  fields.erase(v);
  auto missing = build_render_request(recipe.recipe, fields.at(z), fields, plain_map(g),
                                      {-127, -66, 23, 51.5}, 800, 600, caches, 0, 1, std::nullopt);
  ASSERT_FALSE(missing);
  // The error names the missing component, v, although it was the heights that were passed in as
  // the fill.
  EXPECT_EQ(missing.error().message(), "missing filled selector " + v.display());
  // NaN-only and empty fields give empty contour geometry but no failure.
  const auto t = sel(CanonicalField::Temperature, VerticalSelector::height_above_ground_meters(2));
  TestRecipe nan_recipe("2m_temperature", RenderStyle::WeatherTemperature, t, {}, {}, {});
  FieldMap nan_fields{{t, field(t, "K", g, {kNaN, kNaN, kNaN})}};
  auto nan_built = build_render_request(nan_recipe.recipe, nan_fields.at(t), nan_fields, plain_map(g),
                                        {-127, -66, 23, 51.5}, 800, 600, caches, 0, 1, std::nullopt);
  // A field without a single finite value is missing data and not an error, so the request still
  // has to be built.
  ASSERT_TRUE(nan_built);
  EXPECT_TRUE(nan_built->request.contours.empty());
}

TEST(DirectBuilder, VectorBands) {
  const auto g = grid(6, 6);
  const auto t = sel(CanonicalField::Temperature, VerticalSelector::height_above_ground_meters(2));
  TestRecipe recipe("2m_temperature", RenderStyle::WeatherTemperature, t, {}, {}, {});
  std::vector<float> values;
  // Values rise by 1 K from point to point, from 270 to 305 K, so the bands have boundaries to
  // follow inside the grid.
  for (int i = 0; i < 36; ++i) values.push_back(270.0f + static_cast<float>(i));
  const FieldMap fields{{t, field(t, "K", g, values)}};
  // The contour mode and density that go in, whether the fill is drawn as polygon bands, and the
  // number of levels the scale then resolves to.
  struct Case {
    std::uint8_t mode;
    std::size_t density;
    bool bands;
    std::size_t levels;
  };
  // Mode 3 draws bands and subdivides the scale: 181 levels bound 180 steps, and a density of 4
  // makes them 720 steps, or 721 levels. Mode 2 draws no bands and stays at 181 whatever the
  // density.
  for (const Case& c : {Case{3, 1, true, 181}, Case{3, 4, true, 721}, Case{2, 4, false, 181}}) {
    RenderCaches caches;
    auto built =
        build_render_request(recipe.recipe, fields.at(t), fields, plain_map(g), {-127, -66, 23, 51.5}, 800,
                             600, caches, c.mode, c.density, std::nullopt);
    ASSERT_TRUE(built) << built.error().message();
    const auto& r = built->request;
    EXPECT_EQ(r.color_scale.resolved_discrete().levels.size(), c.levels) << int(c.mode) << " " << c.density;
    // With bands the polygons carry the colours and the raster beneath them is blanked, so the two
    // never show the same value twice. Without bands the raster keeps its values and there are no
    // polygons.
    EXPECT_EQ(std::isnan(r.field.values[7]), c.bands);
    EXPECT_EQ(!r.polygon_fills.empty(), c.bands);
  }
  // A projected domain of the wrong length is the contour geometry's error, and the builder's.
  auto broken = plain_map(g);
  // Leaves 35 x coordinates for 36 points. Mode 3 is used below because the band geometry is built
  // from these coordinates.
  broken.x.pop_back();
  RenderCaches caches;
  auto refused = build_render_request(recipe.recipe, fields.at(t), fields, std::move(broken),
                                      {-127, -66, 23, 51.5}, 800, 600, caches, 3, 1, std::nullopt);
  EXPECT_FALSE(refused);
}

TEST(DirectCaches, SharedSelectorAndRacingThreads) {
  const auto g = grid(3, 3);
  const auto mslp = sel(CanonicalField::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level());
  const auto t = sel(CanonicalField::Temperature, VerticalSelector::height_above_ground_meters(2));
  const auto td = sel(CanonicalField::Dewpoint, VerticalSelector::height_above_ground_meters(2));
  // The two recipes differ in fill and style but contour the same pressure field, so a layer
  // cached under that selector serves both.
  TestRecipe a("2m_temperature_mslp", RenderStyle::WeatherTemperature, t, mslp, {}, {});
  TestRecipe b("2m_dewpoint_mslp", RenderStyle::WeatherDewpoint, td, mslp, {}, {});
  const FieldMap fields{{mslp, field(mslp, "Pa", g, std::vector<float>(9, 100800.0f))},
                        {t, field(t, "K", g, std::vector<float>(9, 290.0f))},
                        {td, field(td, "K", g, std::vector<float>(9, 280.0f))}};
  ContourCache cache;
  const auto la = build_contour_layers(a.recipe, fields, cache);
  // The second recipe goes through the same cache; its values must equal those of the first,
  // 100800 Pa shown as 1008 hPa.
  const auto lb = build_contour_layers(b.recipe, fields, cache);
  ASSERT_EQ(la.size(), 1u);
  ASSERT_EQ(lb.size(), 1u);
  EXPECT_EQ(la[0].values, lb[0].values);
  EXPECT_EQ(la[0].values[0], 1008.0f);
  // The temporary recipe lives until the end of the whole expression, so the slots it points to
  // are still there during the call.
  EXPECT_TRUE(build_contour_layers(TestRecipe("x", RenderStyle::WeatherTemperature, t, {}, {}, {}).recipe,
                                   fields, cache)
                  .empty());

  // Threads racing on one key all get the first insert.
  SharedCache<int, int> shared;
  // Sized before the threads start and written at one index per thread, so the vector itself needs
  // no lock.
  std::vector<int> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread offers a different value for key 7, from 100 to 107. Equal results can then only
    // come from one shared entry; which thread wins is left open.
    threads.emplace_back([&, i] { seen[i] = shared.insert_or_get(7, 100 + i); });
  }
  // The results may be read only after all the threads have been joined.
  for (auto& th : threads) th.join();
  for (const int s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(shared.find(7), seen[0]);

  StrideCache strides;
  const FieldSelector u = sel(CanonicalField::UWind, VerticalSelector::height_above_ground_meters(10));
  const FieldSelector v = sel(CanonicalField::VWind, VerticalSelector::height_above_ground_meters(10));
  const auto big = grid(200, 100);
  std::vector<std::pair<std::size_t, std::size_t>> got(6);
  // The finished threads are removed before the vector is used again, because joining a thread a
  // second time throws.
  threads.clear();
  for (int i = 0; i < 6; ++i) {
    // All six ask for the same winds, grid and window, so they race to compute and store one key.
    threads.emplace_back([&, i] { got[i] = cached_barb_strides(u, v, big, {-125, -66, 22, 51}, strides); });
  }
  for (auto& th : threads) th.join();
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
  // However many threads worked out the strides, a single entry remains.
  EXPECT_EQ(strides.size(), 1u);
}

// ---------------------------------------------------------------------------------- real fields

struct Extracted {
  FieldMap fields;
  std::optional<corvane_core::NativeProjection> projection;
};
Extracted extract(corvane_core::ModelId model, const std::vector<std::uint8_t>& bytes,
                  std::vector<FieldSelector> selectors) {
  // A partial extraction lists the selectors it could not find instead of failing, so the check
  // that nothing is missing has to be made separately below.
  auto got = corvane_io::extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
      model, bytes, std::nullopt, selectors, std::nullopt, std::nullopt);
  EXPECT_TRUE(got) << (got ? "" : got.error().message());
  Extracted out;
  // A helper that returns a value cannot use ASSERT, so a failed extraction is recorded above and
  // an empty result handed back.
  if (!got) return out;
  EXPECT_TRUE(got->missing.empty());
  for (auto& f : got->fields) {
    // Read before the next line moves the field into the map.
    out.projection = f.native_projection;
    out.fields.emplace(f.selector, std::move(f));
  }
  return out;
}

// Collects the distinct selectors of a recipe in the order fill, contour, u, v. Empty slots are
// passed over, and a selector used twice, as when heights are both fill and contour, is asked for
// once.
std::vector<FieldSelector> recipe_selectors(const corvane_models::PlotRecipe& r) {
  std::vector<FieldSelector> out;
  for (const auto* slot : {r.fill, r.contour, r.wind_u, r.wind_v}) {
    if (slot != nullptr && slot->selector &&
        std::find(out.begin(), out.end(), *slot->selector) == out.end()) {
      out.push_back(*slot->selector);
    }
  }
  return out;
}

// Projects the field's own grid with its native projection into the given bounds. The render
// settings come from the process environment, so variables set there reach these frames. A failure
// is recorded and gives an empty map.
corvane_render::ProjectedMap frame_for(const SelectedField2D& f, const BoundsBox& bounds) {
  auto map = build_projected_map_with_projection(f.grid.lat_deg(), f.grid.lon_deg(), f.native_projection, 1.3,
                                                 bounds, corvane_products::render_settings_from_environment(), FrameSettings{});
  EXPECT_TRUE(map) << (map ? "" : map.error());
  return map ? std::move(*map) : corvane_render::ProjectedMap{};
}

TEST(DirectRealFields, Nam500HeightWinds) {
  const auto bytes = shared_bytes("eta.grb");
  if (bytes.empty()) GTEST_SKIP() << "shared NAM sample missing";
  const auto* recipe = corvane_models::plot_recipe("500mb_height_winds");
  ASSERT_NE(recipe, nullptr);
  const auto ex = extract(corvane_core::ModelId::Nam, bytes, recipe_selectors(*recipe));
  const auto& fill = ex.fields.at(*recipe->fill->selector);
  RenderCaches caches;
  const BoundsBox conus{-127, -66, 23, 51.5};
  // The field passed in is the height, yet the request comes back with wind speed as its fill,
  // named after the recipe.
  auto built = build_render_request(*recipe, fill, ex.fields, frame_for(fill, conus), conus, 1400, 1100,
                                    caches, 0, 1, std::nullopt);
  ASSERT_TRUE(built) << built.error().message();
  const auto& r = built->request;
  EXPECT_EQ(r.field.name, "500mb_height_winds_wind_speed");
  EXPECT_EQ(r.field.units, "kt");
  // Against the 500 hPa u/v written by gribinfo and combined with numpy (rows flipped north-up).
  std::ifstream oracle(fs::path(CORVANE_SOURCE_ROOT) / "tests/data/products/nam_eta_500hpa_wind_speed_kt.f32",
                       std::ios::binary);
  // One value for each point of the NAM grid, stored as raw four-byte floats in the machine's own
  // byte order.
  std::vector<float> expected(6045);
  oracle.read(reinterpret_cast<char*>(expected.data()), 6045 * 4);
  // A missing file and one that is too short both leave the stream in a failed state, so this one
  // check covers both.
  ASSERT_TRUE(oracle);
  // The sizes must agree before the loop indexes both arrays.
  ASSERT_EQ(r.field.values.size(), expected.size());
  // The extraction turns the grid-relative components to east and north, which keeps the speed up
  // to rounding.
  for (std::size_t i = 0; i < expected.size(); ++i)
    ASSERT_NEAR(r.field.values[i], expected[i], 1e-5f * std::max(1.0f, expected[i])) << i;
  const auto& scale = *r.color_scale.discrete();
  EXPECT_EQ(scale.levels.front(), 20);
  EXPECT_EQ(scale.levels.back(), 140);
  // The mask starts at the lowest level, so winds under 20 kt are left uncoloured.
  EXPECT_EQ(scale.mask_below, 20);
  ASSERT_EQ(r.contours.size(), 1u);
  // The height levels are in decametres, 450 to 648, as in the builder test above.
  EXPECT_EQ(r.contours[0].levels.front(), 450);
  EXPECT_EQ(r.contours[0].levels.back(), 648);
  EXPECT_EQ(r.contours[0].style.color.a, 220);
  EXPECT_EQ(r.streamlines.size(), 1u);  // Lambert grid: streamlines and barbs
  EXPECT_EQ(r.wind_barbs.size(), 1u);
  EXPECT_EQ(r.visual_mode, corvane_render::ProductVisualMode::UpperAirAnalysis);
}

TEST(DirectRealFields, Nam850MaskedWhereTheSurfaceIsHigher) {
  const auto bytes = shared_bytes("eta.grb");
  if (bytes.empty()) GTEST_SKIP() << "shared NAM sample missing";
  const auto* recipe = corvane_models::plot_recipe("850mb_temperature_height_winds");
  ASSERT_NE(recipe, nullptr);
  auto selectors = recipe_selectors(*recipe);
  const auto ps = sel(CanonicalField::Pressure, VerticalSelector::surface());
  // A second extraction without surface pressure, kept for the comparison at the end of the test.
  const auto without = extract(corvane_core::ModelId::Nam, bytes, selectors);
  // The recipe has no slot for surface pressure, so it is added by hand; the builder finds it in
  // the field map.
  selectors.push_back(ps);
  const auto ex = extract(corvane_core::ModelId::Nam, bytes, selectors);
  const auto& fill = ex.fields.at(*recipe->fill->selector);
  const BoundsBox conus{-127, -66, 23, 51.5};
  RenderCaches caches;
  auto built = build_render_request(*recipe, fill, ex.fields, frame_for(fill, conus), conus, 1400, 1100,
                                    caches, 0, 1, std::nullopt);
  ASSERT_TRUE(built) << built.error().message();
  const auto& psfc = ex.fields.at(ps);
  std::vector<std::uint8_t> below(psfc.values.size());
  // Works out the buried points again from the decoded pressure, independently of the builder. A
  // point without a pressure counts as above ground.
  for (std::size_t i = 0; i < below.size(); ++i)
    below[i] = std::isfinite(psfc.values[i]) && psfc.values[i] < 85000.0f;
  // The fill keeps a value (its air neighbours' mean) at the points below ground next to one above it
  // (the eight neighbours).
  const std::size_t nx = psfc.grid.nx(), ny = psfc.grid.ny();
  std::vector<std::uint8_t> near_above(below.size(), 0);
  // The ranges are cut at the edges of the grid. A point is also compared with itself, which does
  // no harm: it sets the mark only if it is above ground, and then the fill keeps its value
  // anyway.
  for (std::size_t i = 0; i < below.size(); ++i) {
    const std::size_t r = i / nx, c = i % nx;
    for (std::size_t rr = r > 0 ? r - 1 : 0; rr <= std::min(r + 1, ny - 1); ++rr)
      for (std::size_t cc = c > 0 ? c - 1 : 0; cc <= std::min(c + 1, nx - 1); ++cc)
        near_above[i] = near_above[i] || !below[rr * nx + cc];
  }
  std::size_t masked = 0;
  const auto& r = built->request;
  for (std::size_t i = 0; i < below.size(); ++i) {
    // The fill may lack a value only deep inside the ground, while contours, barbs and streamlines
    // lose every buried point. ASSERT stops at the first mismatch instead of listing thousands.
    ASSERT_EQ(std::isnan(r.field.values[i]), below[i] && !near_above[i]) << i;
    ASSERT_EQ(std::isnan(r.contours.at(0).values[i]), below[i] != 0) << i;
    ASSERT_EQ(std::isnan(r.wind_barbs.at(0).u[i]), below[i] != 0) << i;
    ASSERT_EQ(std::isnan(r.streamlines.at(0).u[i]), below[i] != 0) << i;
    masked += below[i];
  }
  // Makes sure that the sample has high ground to mask, since otherwise the loop would prove
  // little.
  EXPECT_GT(masked, 100u);  // the Rockies and the plateaus
  EXPECT_EQ(r.field.units, "degC");

  RenderCaches c2;
  auto plain = build_render_request(*recipe, without.fields.at(*recipe->fill->selector), without.fields,
                                    frame_for(fill, conus), conus, 1400, 1100, c2, 0, 1, std::nullopt);
  ASSERT_TRUE(plain);
  // Without surface pressure no value is missing, so the gaps found above come from the masking
  // and not from the data.
  for (const float v : plain->request.field.values) ASSERT_FALSE(std::isnan(v));
}

// GFS 2017-03-22 00z over the southern Plains: the planned fetch of the 850 hPa chart brings the
// file's surface pressure, and no contour or barb is left where it is below 850 hPa (the high
// plains and the Rockies), by the decoded surface pressure itself.
TEST(DirectRealFields, Gfs850PlannedWithSurfacePressureIsMaskedBelowGround) {
  const auto bytes = shared_bytes("gfs.t00z.pgrb2.2p50.f000");
  if (bytes.empty()) GTEST_SKIP() << "shared GFS sample missing";
  const auto* recipe = corvane_models::plot_recipe("850mb_temperature_height_winds");
  ASSERT_NE(recipe, nullptr);
  DirectBatchRequest batch;
  batch.model = corvane_core::ModelId::Gfs;
  batch.recipe_slugs = {"850mb_temperature_height_winds"};
  const auto groups = plan_direct_fetch_groups(batch);
  ASSERT_TRUE(groups && groups->size() == 1u);
  // Extracts what the planner asks for and not the recipe's own selectors. If the plan stopped
  // adding surface pressure, the check two lines down would fail.
  const auto ex = extract(corvane_core::ModelId::Gfs, bytes, groups->front().selectors);
  const auto ps = sel(CanonicalField::Pressure, VerticalSelector::surface());
  ASSERT_TRUE(ex.fields.contains(ps));
  const auto& fill = ex.fields.at(*recipe->fill->selector);
  const BoundsBox plains{-108, -88, 25, 40};
  RenderCaches caches;
  auto built = build_render_request(*recipe, fill, ex.fields, frame_for(fill, plains), plains, 1200, 900,
                                    caches, 0, 1, std::nullopt);
  ASSERT_TRUE(built) << built.error().message();
  const auto& r = built->request;
  const auto& psfc = ex.fields.at(ps);
  std::size_t below_in_window = 0;
  for (std::size_t i = 0; i < psfc.values.size(); ++i) {
    // Written as a negated comparison, so that a NaN pressure is passed over as well.
    if (!(psfc.values[i] < 85000.0f)) continue;
    ASSERT_TRUE(std::isnan(r.contours.at(0).values[i])) << i;
    ASSERT_TRUE(std::isnan(r.wind_barbs.at(0).u[i]) && std::isnan(r.wind_barbs.at(0).v[i])) << i;
    const double lat = psfc.grid.lat_deg()[i], lon = psfc.grid.lon_deg()[i];
    // Masking is checked over the whole grid, but only points inside the window are counted. The
    // comparison works with western longitudes as negative numbers.
    below_in_window += lat >= 25 && lat <= 40 && lon >= -108 && lon <= -88;
  }
  EXPECT_GT(below_in_window, 5u);  // New Mexico, Colorado and the Texas panhandle's west
}

TEST(DirectRealFields, GfsMslpWindsBarbsOnly) {
  const auto bytes = shared_bytes("gfs.t00z.pgrb2.2p50.f000");
  if (bytes.empty()) GTEST_SKIP() << "shared GFS sample missing";
  const auto* recipe = corvane_models::plot_recipe("mslp_10m_winds");
  ASSERT_NE(recipe, nullptr);
  const auto ex = extract(corvane_core::ModelId::Gfs, bytes, recipe_selectors(*recipe));
  const auto& fill = ex.fields.at(*recipe->fill->selector);
  const BoundsBox conus{-127, -66, 23, 51.5};
  RenderCaches caches;
  auto built = build_render_request(*recipe, fill, ex.fields, frame_for(fill, conus), conus, 1400, 1100,
                                    caches, 0, 1, std::nullopt);
  ASSERT_TRUE(built) << built.error().message();
  const auto& r = built->request;
  // As with the NAM heights, the fill is the speed of the winds and the pressure is left to the
  // contours.
  EXPECT_EQ(r.field.name, "mslp_10m_winds_wind_speed");
  ASSERT_EQ(r.contours.size(), 1u);
  // The pressure contours are in hectopascals, from 960 to 1044, although the field is decoded in
  // pascals.
  EXPECT_EQ(r.contours[0].levels.front(), 960);
  EXPECT_EQ(r.contours[0].levels.back(), 1044);
  EXPECT_TRUE(r.contours[0].style.labels);
  EXPECT_TRUE(r.contours[0].style.show_extrema);
  // This grid gets barbs alone, while the Lambert grid of the NAM test has streamlines too.
  EXPECT_TRUE(r.streamlines.empty());
  ASSERT_EQ(r.wind_barbs.size(), 1u);
  EXPECT_EQ(r.color_scale.discrete()->colors.size(), 60u);
}

}  // namespace
}  // namespace corvane_products::direct
