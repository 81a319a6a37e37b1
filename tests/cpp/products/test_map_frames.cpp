// Map frames of every lane: presentation projection, padded frame and inverse-raster record, the
// shared titles and settings, and projected-extent crops of a heavy domain.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "products/runtime/pressure_decode.hpp"
#include "products/frame/presentation_frame.hpp"
#include "products/frame/projected_crop.hpp"
#include "products/frame/shared_context.hpp"
#include "products/runtime/surface_decode.hpp"
#include "corvane_test/files.hpp"
#include "products/places/render_environment.hpp"

namespace corvane_products {
namespace {

namespace fs = std::filesystem;
namespace ps = corvane_render::projection_spec;
namespace sc = shared_context;
using corvane_core::NativeProjection;

// Sets (or unsets, with nullptr) a variable for one scope and restores the previous value.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string because setenv may overwrite or move the storage that
    // getenv points to. A variable that was set but empty is kept as an empty string, so it comes
    // back as empty and not as unset.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again, so later tests in the same process do
  // not inherit it.
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly after someone else had changed it.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  // Just the pointer is kept, so the name must outlive the guard, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// An unreadable file gives an empty vector, which the tests on real grids use as their sign to
// skip.
std::vector<std::uint8_t> shared_bytes(const char* name) {
  const fs::path p = corvane_test::shared_testdata_dir() / "grib2-noaa" / name;
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A regular latitude/longitude mesh, rows north to south.
struct Mesh {
  // Both arrays are stored row by row: row r, column c is at index r * nx + c. Tests below change
  // single points by that index.
  std::vector<float> lat, lon;
  std::size_t nx = 0, ny = 0;
};
// A positive step_y moves south from the first row. Each coordinate is computed from its index and
// not by repeated addition, so rounding does not build up along a row and every row has identical
// longitudes.
Mesh mesh(double west, double step_x, std::size_t nx, double north, double step_y, std::size_t ny) {
  Mesh m{{}, {}, nx, ny};
  for (std::size_t r = 0; r < ny; ++r) {
    for (std::size_t c = 0; c < nx; ++c) {
      m.lat.push_back(static_cast<float>(north - step_y * r));
      m.lon.push_back(static_cast<float>(west + step_x * c));
    }
  }
  return m;
}

const std::optional<NativeProjection> kLatLon = NativeProjection{NativeProjection::LatLon{}};
// The order is west, east, south, north. This box is 59 degrees wide and 29 tall, numbers that
// many expected values below are derived from.
constexpr BoundsBox kConus{-125, -66, 22, 51};
constexpr BoundsBox kGlobe{0, 360, -90, 90};
// The default framing: no frame setting made.
const FrameSettings kFraming{};

// The presentation settings as the entry reads them (LaneSettings::from), from one variable (a null
// value leaves it unset): bad values keep the defaults.
PresentationSettings presentation_from(const char* name, const char* value) {
  // A null value becomes an empty set of settings, which is different from a variable set to "":
  // some settings treat the two differently, as the clip test shows.
  return LaneSettings::from(value ? corvane_core::settings_from({{name, value}}) : corvane_core::settings_from({}))
      .presentation;
}
FrameSettings framing_from(const char* name, const char* value) { return presentation_from(name, value).frame; }

// A wrong variant is recorded as a failure and a default object is returned, so the test goes on
// without a null dereference. Otherwise the reference points into s; callers that pass a temporary
// must therefore copy the result, as the regional tests do.
template <class T>
const T& as(const corvane_render::ProjectionSpec& s) {
  const T* p = std::get_if<T>(&s.value);
  EXPECT_NE(p, nullptr) << "projection variant " << s.value.index();
  static const T empty{};
  return p ? *p : empty;
}

// ------------------------------------------------------------------------ presentation projection

TEST(PresentationProjection, ConusUnderAutoAndVellum) {
  // One-degree points from 130 W to 61 W and from 55 N to 16 N, so the grid covers the whole CONUS
  // box with room to spare.
  const auto grid = mesh(-130, 1, 70, 55, 1, 40);
  {
    const auto plan = plan_projected_map(grid.lat, grid.lon, kLatLon, 1.4, kConus, corvane_products::render_settings_from_environment(), kFraming);
    EXPECT_FALSE(plan.native_frame);
    const auto& l = as<ps::LambertConformal>(*plan.options.projection);
    // The parallels lie one sixth of the box height in from its south and north edges: 29 / 6 is
    // about 4.83, giving 26.83 and 46.17.
    EXPECT_DOUBLE_EQ(l.standard_parallel_1, 22 + 29.0 / 6);
    EXPECT_DOUBLE_EQ(l.standard_parallel_2, 51 - 29.0 / 6);
    EXPECT_DOUBLE_EQ(l.central_longitude, -95.5);
    // The origin is 39.0 and not the box's middle latitude, which would be 36.5.
    EXPECT_EQ(plan.options.origin_latitude, 39.0);
    ASSERT_TRUE(plan.options.bounds);
    EXPECT_EQ(plan.options.bounds->west, -125);
    EXPECT_EQ(plan.options.bounds->east, -66);
    EXPECT_EQ(plan.options.bounds->south, 22);
    EXPECT_EQ(plan.options.bounds->north, 51);
    EXPECT_DOUBLE_EQ(plan.options.pad_fraction, 0.025);
    EXPECT_EQ(plan.scale_class, 0);
    EXPECT_EQ(plan.options.basemap_scope, corvane_render::BasemapScope::Conus);
    EXPECT_EQ(plan.options.polygon_margin_fraction, 0.5);
    EXPECT_EQ(plan.options.line_margin_fraction, 0.1);
    EXPECT_DOUBLE_EQ(plan.options.frame_aspect_ratio, 1.4);
  }
  const auto plan = plan_projected_map(grid.lat, grid.lon, kLatLon, 1.4, kConus, corvane_products::render_settings_from_environment(),
                                       framing_from("CORVANE_PROJECTION_VARIANT", "vellum"));
  const auto& l = as<ps::LambertConformal>(*plan.options.projection);
  // Under vellum the parallels and the meridian no longer follow the box: the same bounds gave
  // 26.83, 46.17 and -95.5 above.
  EXPECT_EQ(l.standard_parallel_1, 33);
  EXPECT_EQ(l.standard_parallel_2, 45);
  EXPECT_EQ(l.central_longitude, -96);
  // North America under vellum, and a box that is neither.
  const auto na = presentation_projection_for_bounds(kLatLon, {-150, -50, 10, 75},
                                                     ProjectionPresentationVariant::VellumLambert);
  EXPECT_EQ(as<ps::LambertConformal>(na.spec).standard_parallel_2, 60);
  EXPECT_EQ(reference_latitude_for_projection_variant(kLatLon, {-150, -50, 10, 75}), 45.0);
}

TEST(PresentationProjection, GlobalIsRobinsonWhateverTheVariant) {
  // Columns run from 0 to 357.5 and rows from 90 to -90, a full globe without a repeated meridian.
  const auto grid = mesh(0, 2.5, 144, 90, 2.5, 73);
  // The list mixes an empty word, known variants and one that is not recognised. The near-global
  // domain must win over all of them.
  for (const char* word : {"", "albers", "crop", "mercator", "vellum", "robinson", "zzz"}) {
    const auto plan = plan_projected_map(grid.lat, grid.lon, kLatLon, 1.6, kGlobe, corvane_products::render_settings_from_environment(),
                                         framing_from("CORVANE_PROJECTION_VARIANT", word));
    EXPECT_EQ(as<ps::Robinson>(*plan.options.projection).central_longitude, 0.0) << word;
    EXPECT_DOUBLE_EQ(plan.options.pad_fraction, 0.06);
    EXPECT_EQ(plan.scale_class, 2);
    EXPECT_EQ(plan.options.basemap_scope, corvane_render::BasemapScope::Global);
    EXPECT_FALSE(plan.options.origin_latitude);
    EXPECT_EQ(plan.inverse_bounds, kGlobe);  // unchanged frame
  }
  // Either span alone is enough for class 1: the first box is just 30 degrees tall and the second
  // just 10 wide. The CONUS box, 59 by 29, stays in class 0.
  EXPECT_EQ(basemap_scale_class({-150, -50, 10, 40}), 1);  // 100 degrees wide
  EXPECT_EQ(basemap_scale_class({-100, -90, 0, 50}), 1);   // 50 degrees tall
}

TEST(PresentationProjection, RegionalRulesInOrder) {
  using V = ProjectionPresentationVariant;
  // The box lies wholly in high latitudes, so the polar rule applies, and the Mercator pass shows
  // that it is tested before the variant.
  const BoundsBox arctic{-40, 40, 60, 85};
  for (const V v : {V::Auto, V::Mercator}) {
    const auto p = presentation_projection_for_bounds(kLatLon, arctic, v);
    const auto& polar = as<ps::PolarStereographic>(p.spec);
    EXPECT_EQ(polar.true_latitude, 71);
    EXPECT_FALSE(polar.south);
  }
  // In the south the true latitude changes sign along with the south flag; one without the other
  // would describe the wrong pole.
  const auto south = regional_presentation_projection({0, 60, -85, -60});
  EXPECT_EQ(as<ps::PolarStereographic>(south.spec).true_latitude, -71);
  EXPECT_TRUE(as<ps::PolarStereographic>(south.spec).south);
  EXPECT_TRUE(regional_presentation_projection({-100, 0, 0, 40}).is_plate_carree());  // 100 wide
  // Mercator only under its variant (a box tall enough for rule 4 is already wide enough for rule 3).
  const auto tropics = presentation_projection_for_bounds(kLatLon, {100, 140, -20, 10}, V::Mercator);
  // The true latitude is the middle of the box, (-20 + 10) / 2 = -5, and the meridian is likewise
  // (100 + 140) / 2 = 120.
  EXPECT_EQ(as<ps::Mercator>(tropics.spec).true_latitude, -5);
  EXPECT_EQ(as<ps::Mercator>(tropics.spec).central_longitude, 120);
  // No variant is given here, and the box is 60 degrees tall though just 40 wide, well short of
  // the 100 degrees used above.
  EXPECT_TRUE(regional_presentation_projection({100, 140, -30, 30}).is_plate_carree());
  // Parallels near the equator move to +-10; close parallels collapse to the first.
  const auto wide = as<ps::LambertConformal>(regional_presentation_projection({10, 30, -11, 10}).spec);
  // The box is 21 degrees tall, so the inset is 21 / 6 = 3.5: -11 + 3.5 = -7.5 and 10 - 3.5 = 6.5.
  // Both are far enough from the equator to be left alone.
  EXPECT_EQ(wide.standard_parallel_1, -7.5);
  EXPECT_EQ(wide.standard_parallel_2, 6.5);
  const auto thin = as<ps::LambertConformal>(regional_presentation_projection({10, 30, 40, 44}).spec);
  EXPECT_EQ(thin.standard_parallel_1, 42);  // r = 2: 42 and 42
  EXPECT_EQ(thin.standard_parallel_2, 42);
  // A sixth of 5 degrees is less than the least inset of 2, so 2 is used and the parallels would
  // be -0.5 and 0.5. Two parallels that mirror each other about the equator give no cone, and
  // these move out to -10 and 10.
  const auto equator = as<ps::LambertConformal>(regional_presentation_projection({10, 30, -2.5, 2.5}).spec);
  EXPECT_EQ(equator.standard_parallel_1, -10);  // -0.5
  EXPECT_EQ(equator.standard_parallel_2, 10);   // 0.5
  // Albers and Robinson under their variants; a native projection wins over the variant.
  const auto albers = presentation_projection_for_bounds(kLatLon, kConus, V::Albers);
  EXPECT_EQ(as<ps::AlbersEqualArea>(albers.spec).origin_latitude, 23);
  EXPECT_EQ(as<ps::Robinson>(presentation_projection_for_bounds(kLatLon, kConus, V::Robinson).spec)
                .central_longitude,
            -95.5);
  // The grid's own meridian of -95 tells the native Lambert apart from one derived from the box,
  // which would have -95.5.
  const NativeProjection lambert{NativeProjection::LambertConformal{25, 25, -95}};
  const auto native = presentation_projection_for_bounds(lambert, kConus, V::Robinson);
  EXPECT_EQ(as<ps::LambertConformal>(native.spec).central_longitude, -95);
  const auto other =
      presentation_projection_for_bounds(NativeProjection{NativeProjection::Other{90}}, kConus, V::Auto);
  // The template number is handed on, so a caller can refuse the projection; a later test checks
  // the text of that refusal.
  EXPECT_EQ(other.unsupported_template, 90);
}

TEST(PresentationProjection, LongitudeHelpersAndAntimeridian) {
  // Each case gives a box with its expected width, its expected central longitude and whether it
  // counts as a CONUS box.
  struct Case {
    BoundsBox b;
    double span, centre;
    bool conus;
  };
  // An east edge below the west one gains 360: for 170 to -170 the width is -340 + 360 = 20 and
  // the centre 170 + 10 = 180. For 190 to 230 the centre 210 comes back as -150. Both ways of
  // writing a full circle have the centre 0.
  for (const Case& c :
       {Case{{170, -170, 10, 40}, 20, 180, false}, Case{{-125, -66, 22, 51}, 59, -95.5, true},
        Case{{0, 360, -90, 90}, 360, 0, false}, Case{{-180, 180, -90, 90}, 360, 0, false},
        Case{{190, 230, 20, 50}, 40, -150, false}, Case{{-132, -60, 20, 56}, 72, -96, true}}) {
    EXPECT_DOUBLE_EQ(longitude_span(c.b), c.span) << c.b.west;
    EXPECT_DOUBLE_EQ(centre_longitude(c.b), c.centre) << c.b.west;
    EXPECT_EQ(is_conus_lambert_candidate(c.b), c.conus) << c.b.west;
  }
  EXPECT_FALSE(is_north_america_candidate({170, -100, 10, 70}));  // crosses the antimeridian
  // Results lie above -180 and up to 180 inclusive, so the antimeridian has a single value: -180
  // and 540 both become 180.
  EXPECT_DOUBLE_EQ(normalized_longitude(-180), 180);
  EXPECT_DOUBLE_EQ(normalized_longitude(540), 180);
  EXPECT_DOUBLE_EQ(normalized_longitude(-190), 170);
}

TEST(PresentationProjection, VariantWords) {
  using V = ProjectionPresentationVariant;
  // Case, outer spaces, hyphens and underscores do not matter, so " Web-Mercator " reads as
  // webmercator. The word "lambert" names no variant of its own and falls back to Auto.
  const std::pair<const char*, V> words[] = {
      {"aea", V::Albers},
      {"albers", V::Albers},
      {"albersequalarea", V::Albers},
      {"crop", V::PlateCarree},
      {"geographic", V::PlateCarree},
      {"platecarree", V::PlateCarree},
      {"rectangular", V::PlateCarree},
      {"mercator", V::Mercator},
      {"webmap", V::Mercator},
      {"webmercator", V::Mercator},
      {"vellum", V::VellumLambert},
      {"vellumlambert", V::VellumLambert},
      {"robinson", V::Robinson},
      {"atlas", V::Robinson},
      {" Web-Mercator ", V::Mercator},
      {"Plate_Carree", V::PlateCarree},
      {"lambert", V::Auto},
      {"", V::Auto},
      {"auto", V::Auto},
  };
  for (const auto& [word, v] : words) {
    // The word is checked through the settings reader and through the parser itself, so the two
    // routes cannot drift apart.
    EXPECT_EQ(framing_from("CORVANE_PROJECTION_VARIANT", word).projection_variant, v) << word;
    EXPECT_EQ(parse_projection_presentation_variant(word), v) << word;
  }
  EXPECT_EQ(framing_from("CORVANE_PROJECTION_VARIANT", nullptr).projection_variant, V::Auto);
  EXPECT_EQ(framing_from("CORVANE_PROJECTION_VARIANT", "mercator\xff").projection_variant, V::Auto);
}

TEST(PresentationFrame, PlateCarreeWidensToTheCanvas) {
  const std::optional<PresentationProjection> pc = PresentationProjection{{ps::PlateCarree{}}, std::nullopt};
  const std::optional<PresentationProjection> lambert =
      PresentationProjection{{ps::LambertConformal{}}, std::nullopt};
  // Degenerate latitudes open to half a degree each side before fitting (aspect equals w / h).
  const auto flat = presentation_frame_bounds_for_projection({-10, 10, 40, 40}, pc, 20.0);
  EXPECT_DOUBLE_EQ(flat.south, 39.5);
  EXPECT_DOUBLE_EQ(flat.north, 40.5);
  // Wider canvas: centred on the box's centre longitude, latitudes kept.
  const auto wide = presentation_frame_bounds_for_projection({-20, 20, 0, 20}, pc, 4.0);
  EXPECT_DOUBLE_EQ(wide.west, -40);
  EXPECT_DOUBLE_EQ(wide.east, 40);
  EXPECT_DOUBLE_EQ(wide.south, 0);
  // Across the antimeridian the east edge stays above 180.
  const auto dateline = presentation_frame_bounds_for_projection({170, -170, 0, 10}, pc, 4.0);
  EXPECT_DOUBLE_EQ(dateline.west, 160);
  EXPECT_DOUBLE_EQ(dateline.east, 200);
  // Taller canvas: centred vertically; near the pole shifted to touch 89.5.
  const auto tall = presentation_frame_bounds_for_projection({0, 40, 10, 20}, pc, 2.0);
  EXPECT_DOUBLE_EQ(tall.south, 5);
  EXPECT_DOUBLE_EQ(tall.north, 25);
  // The needed height of 20 about 84.5 would reach 94.5. The frame is moved down by 5 degrees as a
  // whole, which keeps its height and so its aspect.
  const auto polar = presentation_frame_bounds_for_projection({0, 40, 80, 89}, pc, 2.0);
  EXPECT_DOUBLE_EQ(polar.north, 89.5);
  EXPECT_DOUBLE_EQ(polar.south, 69.5);
  // Only plate carree moves the frame.
  EXPECT_EQ(presentation_frame_bounds_for_projection(kConus, lambert, 9.0), kConus);
  EXPECT_EQ(presentation_frame_bounds_for_projection(kConus, std::nullopt, 9.0), kConus);
  // The globe keeps its bounds even under plate carree and an aspect of 9, since it has no more
  // longitude to take in.
  EXPECT_EQ(presentation_frame_bounds_for_projection(kGlobe, pc, 9.0), kGlobe);
}

// A band all round the hemisphere is regional (it spans less than 100 degrees of latitude), but its
// plate carree frame, heightened to the canvas, spans 360 by 179 degrees: every step of the map
// (projection, inverse-raster record, basemap scale, pad) keeps the band's class. So does a tall box
// whose frame is widened past 300 degrees on a wide canvas. A near-global domain stays near-global.
TEST(PresentationFrame, AWidenedFrameKeepsItsDomainsClass) {
  const auto m = mesh(-180, 2.5, 144, 90, 2.5, 73);
  // The aspects are chosen so that each regional domain grows into a frame that would pass for
  // near-global by itself.
  struct Case {
    BoundsBox domain;
    double aspect;
    bool near_global;
  };
  for (const auto& c : {Case{{-180, 180, 20, 60}, 1.4, false}, Case{{-150, 150, 45, 90}, 1.4, false},
                        Case{{-125, 125, -60, 60}, 2.5, false}, Case{{-180, 180, -90, 90}, 1.4, true},
                        Case{{-150, 150, -60, 60}, 1.4, true}}) {
    // Adds the domain to every failure message of this pass, since the checks below do not name
    // the case.
    SCOPED_TRACE(testing::Message() << c.domain.west << " " << c.domain.east << " " << c.domain.south << " "
                                    << c.domain.north);
    // A domain has to be large both ways: 300 by 45 degrees is regional, 300 by 120 is
    // near-global, and 250 by 120 is regional again.
    EXPECT_EQ(is_global_bounds(c.domain), c.near_global);
    const auto plan = plan_projected_map(m.lat, m.lon, kLatLon, c.aspect, c.domain, corvane_products::render_settings_from_environment(), kFraming);
    ASSERT_TRUE(plan.options.projection);
    const bool robinson = std::holds_alternative<ps::Robinson>(plan.options.projection->value);
    EXPECT_EQ(robinson, c.near_global);
    if (!c.near_global) {
      EXPECT_TRUE(is_global_bounds(plan.inverse_bounds));  // the frame alone would say so
    }
    // The regional cases get class 1 and its pad of 0.045. If the class were read from the widened
    // frame, they would get 2 and 0.06.
    EXPECT_EQ(plan.scale_class, c.near_global ? 2 : 1);
    EXPECT_EQ(plan.options.pad_fraction, c.near_global ? 0.06 : 0.045);

    auto map = build_projected_map_with_projection(m.lat, m.lon, kLatLon, c.aspect, c.domain, corvane_products::render_settings_from_environment(), kFraming);
    ASSERT_TRUE(map) << map.error();
    ASSERT_TRUE(map->projection);
    // Filled in the map's own projection.
    EXPECT_EQ(map->projection->spec.value.index(), plan.options.projection->value.index());
    // The plate carree centre is the frame's, as before.
    if (!c.near_global) {
      EXPECT_EQ(map->projection->central_longitude, centre_longitude(plan.inverse_bounds));
    }
  }
}

TEST(PresentationFrame, PadFractionsAsTheEntryReadsThem) {
  const auto pad = [](const char* v) { return framing_from("CORVANE_PRESENTATION_PAD_FRACTION", v); };
  // The pad is held between 0 and 0.25, so 0.5 and infinity both end at the upper limit.
  EXPECT_EQ(presentation_pad_fraction(kConus, pad("0.5")), 0.25);
  EXPECT_EQ(presentation_pad_fraction(kConus, pad("inf")), 0.25);
  // Negative numbers and nan give no pad at all, not the default. The native pad, tested further
  // down, returns to its default for the same words.
  for (const char* v : {"-1", " -1 ", "nan", "-inf"}) EXPECT_EQ(presentation_pad_fraction(kConus, pad(v)), 0.0) << v;
  EXPECT_DOUBLE_EQ(presentation_pad_fraction(kConus, pad(" 0.1 ")), 0.1);
  // A configured pad holds for a near-global frame too.
  EXPECT_DOUBLE_EQ(presentation_pad_fraction(kGlobe, pad("0.1")), 0.1);
  // Text that is no number, an empty value and invalid UTF-8 all count as not configured, so the
  // pad follows the size of the box: 0.025, 0.045 or 0.06.
  for (const char* v : {static_cast<const char*>(nullptr), "wide", "", "0.1\xff"}) {
    EXPECT_EQ(presentation_pad_fraction(kConus, pad(v)), 0.025);
    EXPECT_EQ(presentation_pad_fraction({-150, -50, 10, 40}, pad(v)), 0.045);
    EXPECT_EQ(presentation_pad_fraction(kGlobe, pad(v)), 0.06);
    EXPECT_EQ(presentation_pad_fraction(kConus, true, pad(v)), 0.06);  // the domain's class decides
  }
  // Zero is a valid native pad and must not be mistaken for unset. Negative, infinite and nan
  // values return to 0.02, while 0.5 is cut to 0.25.
  for (const auto& [v, native] : {std::pair<const char*, double>{nullptr, 0.02}, {"-1", 0.02}, {"inf", 0.02},
                                  {"nan", 0.02}, {"x", 0.02}, {"0.1\xff", 0.02}, {"0", 0.0}, {"0.5", 0.25},
                                  {" 0.1", 0.1}}) {
    EXPECT_DOUBLE_EQ(framing_from("CORVANE_PROJECTED_FRAME_PAD_FRACTION", v).native_pad_fraction, native)
        << (v ? v : "unset");
  }
}

// The five frame settings read together at the entry land each in its own field, and values that
// are not UTF-8 count as unset (the defaults, a clip included).
TEST(PresentationFrame, FrameSettingsReadTogetherAtTheEntry) {
  const auto lane = LaneSettings::from(corvane_core::settings_from({{"CORVANE_PROJECTION_VARIANT", "robinson"},
                                                                    {"CORVANE_PRESENTATION_PAD_FRACTION", "0.2"},
                                                                    {"CORVANE_PROJECTED_FRAME_PAD_FRACTION", "0.125"},
                                                                    {"CORVANE_PROJECTED_FRAME_SOURCE", "domain"},
                                                                    {"CORVANE_INVERSE_RASTER_GEO_CLIP", "no"}}));
  // The two pads have different values, so reading one variable into the other's field would fail
  // the comparison.
  const FrameSettings want{.projection_variant = ProjectionPresentationVariant::Robinson,
                           .presentation_pad_fraction = 0.2,
                           .native_pad_fraction = 0.125,
                           .native_frame = false,
                           .inverse_raster_geo_clip = false};
  EXPECT_EQ(lane.presentation.frame, want);
  // With the frame reset, the rest must equal a default LaneSettings. This shows that the five
  // variables changed nothing outside the frame.
  LaneSettings rest = lane;
  rest.presentation.frame = {};
  EXPECT_EQ(rest, LaneSettings{});
  EXPECT_EQ(LaneSettings::from(corvane_core::settings_from({{"CORVANE_PROJECTION_VARIANT", "robinson\xff"},
                                                            {"CORVANE_PRESENTATION_PAD_FRACTION", "0.2\xff"},
                                                            {"CORVANE_PROJECTED_FRAME_PAD_FRACTION", "0.1\xff"},
                                                            {"CORVANE_PROJECTED_FRAME_SOURCE", "domain\xff"},
                                                            {"CORVANE_INVERSE_RASTER_GEO_CLIP", "no\xff"}})),
            LaneSettings{});
}

TEST(PresentationFrame, FrameSourceWords) {
  const std::optional<NativeProjection> lambert =
      NativeProjection{NativeProjection::LambertConformal{25, 25, -95}};
  // The two flags are the expected answers for a latitude/longitude grid and for a Lambert grid
  // under the same word.
  struct Case {
    const char* word;
    bool latlon, projected;
  };
  for (const Case& c :
       {Case{nullptr, false, true}, Case{"", false, true}, Case{" AUTO ", false, true},
        Case{"native", true, true}, Case{"Full_Domain", true, true}, Case{"1", true, true},
        Case{"domain", false, false}, Case{"off", false, false}, Case{"whatever", false, false},
        Case{"native\xff", false, true}, Case{"Native-Domain", true, true}}) {
    // Unset, empty and auto keep the native frame for a projected grid alone; the native words
    // force it for both kinds; other words turn it off for both. The invalid UTF-8 case must act
    // as auto: read as an unknown word, it would turn the frame off for Lambert too.
    const auto framing = framing_from("CORVANE_PROJECTED_FRAME_SOURCE", c.word);
    EXPECT_EQ(use_native_frame(kLatLon, framing), c.latlon) << (c.word ? c.word : "unset");
    EXPECT_EQ(use_native_frame(lambert, framing), c.projected) << (c.word ? c.word : "unset");
    // A grid with no stated projection is treated like a latitude/longitude one.
    EXPECT_EQ(use_native_frame(std::nullopt, framing), c.latlon) << (c.word ? c.word : "unset");
  }
}

TEST(ProjectedMaps, SizesSkipEmptyAndRepeatedAndAnErrorDiscardsAll) {
  // The guard stands before the first render_settings_from_environment() call and lasts to the end
  // of the test, so every read of the environment below sees this directory.
  EnvGuard style("CORVANE_BASEMAP_DIR", "/nonexistent-basemap");
  const auto grid = mesh(-130, 2, 36, 55, 2, 20);
  // The call for several sizes takes doubles and the single-map call takes floats, hence the
  // widened copies beside the mesh.
  const std::vector<double> lat(grid.lat.begin(), grid.lat.end()), lon(grid.lon.begin(), grid.lon.end());
  // One entry has no width, one has no height and one is a repeat, which leaves a single map to
  // build.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{0, 800}, {1200, 900}, {1200, 900}, {800, 0}};
  auto context = build_projected_maps_for_sizes(lat, lon, kLatLon, kConus, sizes, corvane_products::render_settings_from_environment(), kFraming);
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->size(), 1u);
  const auto* map = context->find(1200, 900);
  ASSERT_NE(map, nullptr);
  ASSERT_TRUE(map->projection);  // a regular mesh gets its inverse record
  EXPECT_EQ(map->projection->origin_latitude, 39.0);

  auto refused =
      build_projected_maps_for_sizes(lat, lon, NativeProjection{NativeProjection::Other{90}}, kConus, sizes, corvane_products::render_settings_from_environment(), kFraming);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "projection template is not supported by corvane-render");
  const std::vector<double> none;
  auto empty = build_projected_maps_for_sizes(none, none, kLatLon, kConus, sizes, corvane_products::render_settings_from_environment(), kFraming);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "lat/lon arrays must not be empty");
  // The lengths differ but neither array is empty, so this reaches the length check and not the
  // one for empty input.
  const std::vector<float> three(3, 1.0f), two(2, 1.0f);
  EXPECT_EQ(build_projected_map_with_projection(three, two, kLatLon, 1.0, kConus, corvane_products::render_settings_from_environment(), kFraming).error(),
            "lat/lon arrays must have the same length");
  // Bounds that miss the grid: the renderer's text unchanged.
  auto missed = build_projected_map_with_projection(grid.lat, grid.lon, kLatLon, 1.0, {100, 120, -40, -20}, corvane_products::render_settings_from_environment(), kFraming);
  ASSERT_FALSE(missed);
  EXPECT_EQ(missed.error(), "requested geographic bounds crop does not intersect the model grid");
}

// --------------------------------------------------------------------------- real decoded grids

TEST(ProjectedMaps, NamKeepsItsNativeLambertFrame) {
  const auto bytes = shared_bytes("fh.0012_tl.press_gr.awp211.grb2");
  if (bytes.empty()) GTEST_SKIP() << "shared NAM sample missing";
  auto grid = decode_surface_grid(bytes);
  ASSERT_TRUE(grid) << grid.error().message();
  const std::vector<float> lat(grid->lat_deg.begin(), grid->lat_deg.end());
  const std::vector<float> lon(grid->lon_deg.begin(), grid->lon_deg.end());
  {
    const auto plan = plan_projected_map(lat, lon, grid->projection, 1.3, kConus, corvane_products::render_settings_from_environment(), kFraming);
    EXPECT_TRUE(plan.native_frame);
    // A native frame passes on no geographic bounds, although kConus was given: the grid's own
    // extent sets the picture.
    EXPECT_FALSE(plan.options.bounds);
    // The cone's origin is the grid's own: the middle of its latitudes, as the projector takes it.
    const auto [lo, hi] = std::minmax_element(lat.begin(), lat.end());
    ASSERT_TRUE(plan.options.origin_latitude);
    // Both ends are widened before the sum. Adding them as floats could round differently, and
    // this check is for exact equality.
    EXPECT_EQ(*plan.options.origin_latitude, (double(*lo) + double(*hi)) / 2.0);
    EXPECT_DOUBLE_EQ(plan.options.pad_fraction, 0.02);
    const auto& l = as<ps::LambertConformal>(*plan.options.projection);
    // These are the parameters of the file's own grid; the CONUS box would have given 26.83 and
    // -95.5.
    EXPECT_EQ(l.standard_parallel_1, 25);
    EXPECT_EQ(l.central_longitude, -95);
    auto map = build_projected_map_with_projection(lat, lon, grid->projection, 1.3, kConus, corvane_products::render_settings_from_environment(), kFraming);
    ASSERT_TRUE(map) << map.error();
    // A Lambert grid gets no inverse record, but still has one projected position for each of its
    // points.
    EXPECT_FALSE(map->projection);
    EXPECT_EQ(map->x.size(), lat.size());
  }
  // Under "domain" the map keeps the grid's Lambert cone but gives up the native frame, and with
  // it the origin latitude taken from the grid. The grid still gets no inverse record.
  const auto domain = framing_from("CORVANE_PROJECTED_FRAME_SOURCE", "domain");
  const auto plan = plan_projected_map(lat, lon, grid->projection, 1.3, kConus, corvane_products::render_settings_from_environment(), domain);
  EXPECT_FALSE(plan.native_frame);
  EXPECT_EQ(as<ps::LambertConformal>(*plan.options.projection).standard_parallel_2, 25);
  EXPECT_FALSE(plan.options.origin_latitude);
  EXPECT_FALSE(inverse_raster_projection_for_latlon_mesh(grid->projection, kConus, lat, lon, domain));
}

TEST(ProjectedMaps, GfsGlobalMeshIsPeriodicAndInverseRastered) {
  const auto bytes = shared_bytes("gfs.t00z.pgrb2.2p50.f000");
  if (bytes.empty()) GTEST_SKIP() << "shared GFS sample missing";
  auto grid = decode_surface_grid(bytes);
  ASSERT_TRUE(grid) << grid.error().message();
  std::vector<float> lat(grid->lat_deg.begin(), grid->lat_deg.end());
  std::vector<float> lon(grid->lon_deg.begin(), grid->lon_deg.end());
  EXPECT_TRUE(rectilinear_latlon_mesh_for_inverse(lat, lon));
  auto core = corvane_core::LatLonGrid::create(grid->nx, grid->ny, lat, lon);
  ASSERT_TRUE(core);
  // The test reads just the shape and the longitudes, so zeros will do as values.
  auto field = corvane_core::SelectedField2D::create({}, "K", *core, std::vector<float>(lat.size(), 0.0f));
  ASSERT_TRUE(field);
  EXPECT_TRUE(direct_field_has_periodic_geographic_axis(*field));  // 144 x 2.5 = 360
  // The answer must be the same with no projection set and with the one decoded from the file.
  field->native_projection = grid->projection;
  EXPECT_TRUE(direct_field_has_periodic_geographic_axis(*field));

  // No projection is passed, so the mesh itself has to prove regular before a record is given.
  const auto conus = inverse_raster_projection_for_latlon_mesh(std::nullopt, kConus, lat, lon, kFraming);
  ASSERT_TRUE(conus);
  const auto& l = as<ps::LambertConformal>(conus->spec);
  EXPECT_NEAR(l.standard_parallel_1, 26.8333333333, 1e-9);
  EXPECT_NEAR(l.standard_parallel_2, 46.1666666667, 1e-9);
  EXPECT_EQ(l.central_longitude, -95.5);
  EXPECT_EQ(conus->origin_latitude, 39.0);
  // Clip bounds and a central longitude belong to plate carree records; for a Lambert one both
  // stay empty, even though clipping is on by default.
  EXPECT_FALSE(conus->clip_bounds);
  EXPECT_FALSE(conus->central_longitude);
  const auto globe = inverse_raster_projection_for_latlon_mesh(kLatLon, kGlobe, lat, lon, kFraming);
  ASSERT_TRUE(globe);
  EXPECT_EQ(as<ps::Robinson>(globe->spec).central_longitude, 0);
  // The origin latitude goes with the conic frame; the Robinson record for the globe has none.
  EXPECT_FALSE(globe->origin_latitude);

  auto map = build_projected_map_with_projection(lat, lon, grid->projection, 1.3, kConus, corvane_products::render_settings_from_environment(), kFraming);
  ASSERT_TRUE(map) << map.error();
  ASSERT_TRUE(map->projection);
  EXPECT_EQ(map->projection->origin_latitude, 39.0);
}

// -------------------------------------------------------------------------------- mesh test cases

TEST(InverseRaster, MeshTestSamplesRowsAndColumns) {
  // Three rows of three points pass. Taking one point from both arrays leaves an unfinished last
  // row, and taking it from the longitudes alone makes the lengths differ.
  const auto m33 = mesh(0, 1, 3, 10, 1, 3);
  EXPECT_TRUE(rectilinear_latlon_mesh_for_inverse(m33.lat, m33.lon));
  EXPECT_FALSE(rectilinear_latlon_mesh_for_inverse(std::span(m33.lat).first(8), std::span(m33.lon).first(8)));
  EXPECT_FALSE(rectilinear_latlon_mesh_for_inverse(m33.lat, std::span(m33.lon).first(8)));
  // One row only, and a count that is not whole rows.
  const auto row = mesh(0, 1, 12, 10, 1, 1);
  EXPECT_FALSE(rectilinear_latlon_mesh_for_inverse(row.lat, row.lon));
  // Fourteen points at four to a row leave two over.
  auto m44 = mesh(0, 1, 4, 10, 1, 4);
  EXPECT_FALSE(
      rectilinear_latlon_mesh_for_inverse(std::span(m44.lat).first(14), std::span(m44.lon).first(14)));
  // Jitter within 1e-4 stays in the first row.
  auto jitter = mesh(0, 1, 4, 10, 1, 4);
  // The shift of 0.00005 is on the second point. Taken for a new latitude, it would end the first
  // row after one point and every later index would be wrong.
  jitter.lat[1] += 5e-5f;
  EXPECT_TRUE(rectilinear_latlon_mesh_for_inverse(jitter.lat, jitter.lon));
  // A wrapped longitude column folds: 359.999 against -0.0005 agree.
  auto wrap = mesh(-0.0005, 1, 4, 10, 1, 4);
  // Index 12 is the first point of the last row. Less 360 it is -0.001, which is 0.0005 from the
  // column's first value and within the tolerance. The 0.5 tried next is half a degree off and
  // fails.
  wrap.lon[12] = 359.999f;
  EXPECT_TRUE(rectilinear_latlon_mesh_for_inverse(wrap.lat, wrap.lon));
  wrap.lon[12] = 0.5f;
  EXPECT_FALSE(rectilinear_latlon_mesh_for_inverse(wrap.lat, wrap.lon));
  // A curvilinear (Lambert-like) row fails; a NaN first latitude of a sampled row fails.
  auto bent = mesh(0, 1, 4, 10, 1, 4);
  // Index 6 is row 1, column 2. The mesh test looks at a few rows and not at all points, so a bend
  // here goes unnoticed.
  bent.lat[6] += 0.01f;  // row 1 is not sampled
  EXPECT_TRUE(rectilinear_latlon_mesh_for_inverse(bent.lat, bent.lon));
  // Index 11 is row 2, column 3.
  bent.lat[11] += 0.01f;  // the end of the middle sampled row
  EXPECT_FALSE(rectilinear_latlon_mesh_for_inverse(bent.lat, bent.lon));
  auto hole = mesh(0, 1, 4, 10, 1, 4);
  // Indexes 12 to 15 are the whole last row, which is among the sampled ones. A nan compares as
  // false, so the test has to be written to refuse it and not to let it through.
  hole.lat[12] = hole.lat[13] = hole.lat[14] = hole.lat[15] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(rectilinear_latlon_mesh_for_inverse(hole.lat, hole.lon));
}

TEST(InverseRaster, PeriodicAxis) {
  struct Case {
    std::size_t nx;
    double west;
    bool periodic;
  };
  // At a quarter of a degree, 1440 columns make exactly 360 and 1441 repeat the first meridian;
  // both close the circle. The 400 columns cover just 100 degrees. Starting at -180 makes no
  // difference.
  for (const Case& c :
       {Case{1440, 0, true}, Case{1441, 0, true}, Case{400, 0, false}, Case{1440, -180, true}}) {
    const auto m = mesh(c.west, 0.25, c.nx, 10, 0.25, 2);
    auto grid = corvane_core::LatLonGrid::create(c.nx, 2, m.lat, m.lon);
    ASSERT_TRUE(grid);
    auto field = corvane_core::SelectedField2D::create({}, "K", *grid, std::vector<float>(m.lat.size()));
    ASSERT_TRUE(field);
    EXPECT_EQ(direct_field_has_periodic_geographic_axis(*field), c.periodic) << c.nx;
    // The longitudes still go round the globe, but on a Lambert grid the columns are not
    // meridians, so the axis is not periodic.
    field->native_projection = NativeProjection{NativeProjection::LambertConformal{25, 25, -95}};
    EXPECT_FALSE(direct_field_has_periodic_geographic_axis(*field));
  }
}

TEST(InverseRaster, RecordByProjectionAndClip) {
  const auto m = mesh(-130, 1, 70, 55, 1, 40);
  {
    // Polar frames are filled by inverse projection as well (a polar stereographic record).
    const auto polar = inverse_raster_projection_for_latlon_mesh(kLatLon, {-40, 40, 60, 85}, m.lat, m.lon,
                                                                 framing_from("CORVANE_PROJECTION_VARIANT", "mercator"));
    // The box, north of 60, lies wholly outside this mesh, which ends at 55 N. A record still
    // comes back, so it depends on the box and the kind of mesh, not on whether they overlap.
    ASSERT_TRUE(polar);
    EXPECT_TRUE(std::holds_alternative<ps::PolarStereographic>(polar->spec.value));
    EXPECT_FALSE(polar->clip_bounds);
    EXPECT_FALSE(polar->central_longitude);
  }
  const NativeProjection lambert{NativeProjection::LambertConformal{25, 25, -95}};
  EXPECT_FALSE(inverse_raster_projection_for_latlon_mesh(lambert, kConus, m.lat, m.lon, kFraming));
  // Nine different latitudes form no row, so the mesh test fails when it is run. It is run just
  // when no projection is given.
  const std::vector<float> curved{1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_FALSE(inverse_raster_projection_for_latlon_mesh(std::nullopt, kConus, curved, curved, kFraming));
  EXPECT_TRUE(inverse_raster_projection_for_latlon_mesh(kLatLon, kConus, curved, curved, kFraming));  // test skipped

  // Unset means on, but a value that is set and not understood means off, the empty one included.
  // Invalid UTF-8 counts as unset and so gives on.
  for (const auto& [word, clip] : {std::pair<const char*, bool>{nullptr, true},
                                   {" ON ", true},
                                   {"off", false},
                                   {"", false},
                                   {"maybe", false},
                                   {"on\xff", true}}) {
    auto framing = framing_from("CORVANE_INVERSE_RASTER_GEO_CLIP", word);
    // Set directly because framing_from reads a single variable, and the clip has an effect under
    // plate carree.
    framing.projection_variant = ProjectionPresentationVariant::PlateCarree;
    const auto record =
        inverse_raster_projection_for_latlon_mesh(std::nullopt, {-100, -80, 45, 30}, m.lat, m.lon, framing);
    ASSERT_TRUE(record);
    EXPECT_TRUE(std::holds_alternative<ps::PlateCarree>(record->spec.value));
    EXPECT_EQ(record->central_longitude, -90.0);
    ASSERT_EQ(record->clip_bounds.has_value(), clip) << (word ? word : "unset");
    if (clip) {
      // The box was given with 45 as its south and 30 as its north. The clip must come back in
      // order, or no latitude would lie between its edges.
      EXPECT_EQ(record->clip_bounds->south, 30);
      EXPECT_EQ(record->clip_bounds->north, 45);
    }
  }
  // Asking for the clip outright does not add one to the Lambert record that the default variant
  // gives for CONUS.
  const auto record = inverse_raster_projection_for_latlon_mesh(kLatLon, kConus, m.lat, m.lon,
                                                              framing_from("CORVANE_INVERSE_RASTER_GEO_CLIP", "on"));
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->clip_bounds);
}

// --------------------------------------------------------------------------------- shared context

TEST(SharedContext, ChromeScale) {
  // Numbers are held between 0.75 and 2, infinities included, while nan and text that is no number
  // give the default 0.9. Spaces are not trimmed here, unlike for the pads, so " 1.2" is also no
  // number.
  for (const auto& [v, expected] : {std::pair<const char*, float>{nullptr, 0.9f},
                                    {"0.5", 0.75f},
                                    {"3", 2.0f},
                                    {"1.25", 1.25f},
                                    {" 1.2", 0.9f},
                                    {"inf", 2.0f},
                                    {"-inf", 0.75f},
                                    {"nan", 0.9f},
                                    {"NaN", 0.9f},
                                    {"", 0.9f},
                                    {"1.5\xff", 0.9f},
                                    {"abc", 0.9f}}) {
    const auto p = presentation_from("CORVANE_CHROME_SCALE", v);
    EXPECT_EQ(p.chrome_scale, expected) << (v ? v : "unset");
    // The scale is handed on as a fixed one, so the renderer gets the number that was read from
    // the settings.
    EXPECT_EQ(std::get<corvane_render::ChromeScale::Fixed>(sc::static_chrome_scale(p).value).scale, expected);
  }
}

TEST(SharedContext, SupersampleAndSharpen) {
  // One leading plus sign is accepted, spaces are not. Zero is raised to 1 because a factor of 0
  // would leave no pixels. The largest 32-bit value passes uncut, and one more overflows and gives
  // 1.
  for (const auto& [v, expected] : {std::pair<const char*, std::uint32_t>{nullptr, 1},
                                    {"0", 1},
                                    {"", 1},
                                    {"-1", 1},
                                    {"abc", 1},
                                    {"4294967296", 1},
                                    {"+3", 3},
                                    {" 2", 1},
                                    {"4294967295", 4294967295u},
                                    {"++3", 1},
                                    {"+", 1}}) {
    EXPECT_EQ(presentation_from("CORVANE_SUPERSAMPLE_FACTOR", v).supersample_factor, expected) << (v ? v : "unset");
  }
  // Here spaces and case are ignored, but the list of words is short: "y" and "enabled" do not
  // turn sharpening on.
  for (const auto& [v, expected] : {std::pair<const char*, bool>{nullptr, false},
                                    {" TRUE ", true},
                                    {"Yes", true},
                                    {"1", true},
                                    {"on", true},
                                    {"y", false},
                                    {"2", false},
                                    {"enabled", false}}) {
    EXPECT_EQ(presentation_from("CORVANE_SUPERSAMPLE_SHARPEN", v).supersample_sharpen, expected) << (v ? v : "unset");
  }
}

TEST(SharedContext, TitleSuffix) {
  const auto run = presentation_from("CORVANE_TITLE_SUFFIX", " test run ");
  // The suffix is trimmed before it goes into the brackets. The title is passed once as a view and
  // once as a string, so both forms of the call are covered.
  EXPECT_EQ(sc::static_title_with_suffix(std::string_view("SBCAPE"), run), "SBCAPE (test run)");
  EXPECT_EQ(sc::static_title_with_suffix(std::string("SBCAPE"), run), "SBCAPE (test run)");
  // A suffix of spaces alone is empty once trimmed and must not leave a bare pair of brackets
  // behind the title.
  for (const char* v : {static_cast<const char*>(nullptr), "   ", "\xff"}) {
    EXPECT_EQ(sc::static_title_with_suffix(std::string_view("SBCAPE"), presentation_from("CORVANE_TITLE_SUFFIX", v)),
              "SBCAPE");
  }
}

TEST(SharedContext, TimeLabelsAndSubtitle) {
  EXPECT_EQ(sc::init_date_label("20240601"), "06/01");
  // 18 + 12 = 30 hours, which is 06Z on the next day. The line below carries the same sum over the
  // end of a year.
  EXPECT_EQ(sc::valid_time_label("20240601", 18, 12), "06/02 06Z");
  EXPECT_EQ(sc::valid_time_label("20241231", 23, 1), "01/01 00Z");
  EXPECT_EQ(sc::valid_time_label("20240228", 0, 48), "03/01 00Z");  // leap year
  // Hours run from 0 to 23, so 24 is refused and not read as midnight of the next day.
  EXPECT_EQ(sc::valid_time_label("20240601", 24, 0), std::nullopt);
  // The date is checked against the calendar as well as for its length: 30 February has eight
  // digits and is still refused.
  EXPECT_EQ(sc::init_date_label("20240230"), std::nullopt);
  EXPECT_EQ(sc::init_date_label("2024061"), std::nullopt);
  EXPECT_EQ(sc::valid_time_label("20240230", 0, 0), std::nullopt);
  using corvane_core::ModelId;
  EXPECT_EQ(sc::model_time_subtitle_with_lead_label(ModelId::Hrrr, "20240601", 6, 3, "F003"),
            "Init 06/01 06Z | F003 | Valid 06/01 09Z | HRRR");
  // A bad date does not stop the subtitle: the raw text stands in for the init date and the valid
  // time reads "unknown".
  EXPECT_EQ(sc::model_time_subtitle_with_lead_label(ModelId::Hrrr, "20240230", 6, 3, "F003"),
            "Init 20240230 06Z | F003 | Valid unknown | HRRR");
  EXPECT_EQ(sc::model_time_subtitle_with_lead_label(ModelId::Gfs, "20240601", 0, 240, "F240"),
            "Init 06/01 00Z | F240 | Valid 06/11 00Z | GFS");
}

TEST(SharedContext, WeatherProductsAndRequest) {
  // The lookup result is dereferenced without a check, so the index must be below
  // kWeatherProductCount.
  const auto product = [](unsigned i) { return *corvane_render::weather_product_from_index(i); };
  EXPECT_EQ(sc::weather_product_names(product(0)).field_name, "sbcape");
  EXPECT_EQ(sc::weather_product_names(product(6)).title, "SB ECAPE/DERIVED CAPE RATIO");
  EXPECT_EQ(sc::weather_product_names(product(28)).title, "0-1 KM SRH");
  EXPECT_EQ(sc::weather_product_names(product(38)).field_name, "uhel");
  EXPECT_EQ(sc::weather_product_names(product(38)).title, "UH");
  EXPECT_EQ(sc::weather_product_names(product(42)).field_name, "ecape_stp");
  EXPECT_EQ(sc::weather_product_names(product(42)).title, "ECAPE STP (EXP)");
  // A set keeps one of each name, so two products with the same field name would leave it short of
  // 43.
  std::set<std::string_view> names;
  for (unsigned i = 0; i < corvane_render::kWeatherProductCount; ++i)
    names.insert(sc::weather_product_names(product(i)).field_name);
  EXPECT_EQ(names.size(), 43u);

  PresentationSettings supersampled;
  supersampled.supersample_factor = 2;
  supersampled.supersample_sharpen = true;
  // Four by three points; the map's coordinates and the field's values must have the same twelve
  // entries.
  const auto m = mesh(-100, 1, 4, 40, 1, 3);
  auto grid = corvane_core::LatLonGrid::create(4, 3, m.lat, m.lon);
  ASSERT_TRUE(grid);
  // Filled by hand with constant coordinates: the request just has to carry them over, and nothing
  // here is drawn.
  corvane_render::ProjectedMap map;
  map.x.assign(12, 1.0);
  map.y.assign(12, 2.0);
  map.extent = {0, 4, 0, 3};
  map.line_overlays.resize(2);
  auto field = sc::WeatherPanelField::make(product(29), "m2/s2", std::vector<double>(12, 150.0));
  auto request = sc::build_weather_map_request(*grid, map, field, 1400, 1100, "left", "right", supersampled);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->field.name, "srh3");
  EXPECT_EQ(request->field.units, "m2/s2");
  // The field holds doubles and the request floats; 150 is exact in both, so the comparison can be
  // exact.
  EXPECT_EQ(request->field.values[5], 150.0f);
  EXPECT_EQ(request->title, "0-3 KM SRH");
  EXPECT_EQ(request->subtitle_left, "left");
  EXPECT_EQ(request->subtitle_right, "right");
  EXPECT_EQ(request->width, 1400u);
  EXPECT_EQ(request->height, 1100u);
  EXPECT_EQ(request->supersample_factor, 2u);
  EXPECT_TRUE(request->supersample_sharpen);
  EXPECT_EQ(request->visual_mode, corvane_render::ProductVisualMode::SevereDiagnostic);
  ASSERT_TRUE(request->domain_frame);
  // These frame settings are not passed in by the call; the request builder adds them to every
  // weather map it makes in this test.
  EXPECT_EQ(request->domain_frame->inset, 5);
  EXPECT_EQ(request->domain_frame->outline_color, (corvane_render::Rgba{0, 0, 0, 255}));
  EXPECT_EQ(request->domain_frame->outline_width, 3u);
  EXPECT_TRUE(request->domain_frame->clip && request->domain_frame->title_on_frame &&
              request->domain_frame->colorbar_on_frame);
  // Weather maps let the renderer choose the scale, whereas the static maps tested above use a
  // fixed one from the settings.
  EXPECT_TRUE(std::holds_alternative<corvane_render::ChromeScale::Auto>(request->chrome_scale.value));
  ASSERT_TRUE(request->projected_domain);
  EXPECT_EQ(request->projected_domain->x, map.x);
  EXPECT_EQ(request->line_overlays.size(), 2u);

  // The override replaces just the title. The settings argument is left out in these calls, so its
  // default is used.
  field.title_override = "Custom";
  EXPECT_EQ(sc::build_weather_map_request(*grid, map, field, 10, 10, {}, {})->title, "Custom");
  // Eleven values no longer fill a 4 by 3 grid, and the error reports the shape the grid expected.
  field.values.pop_back();
  auto bad = sc::build_weather_map_request(*grid, map, field, 10, 10, {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid grid shape: nx=4, ny=3");
}

TEST(SharedContext, PreparedContextKeepsTheLastInsert) {
  PreparedProjectedContext context;
  corvane_render::ProjectedMap first, second;
  first.x = {1.0};
  second.x = {2.0};
  context.insert(1400, 1100, std::move(first));
  context.insert(1400, 1100, std::move(second));
  // Width and height swapped make a different key, so this map is added beside the first one and
  // does not replace it.
  context.insert(1100, 1400, corvane_render::ProjectedMap{});
  EXPECT_EQ(context.size(), 2u);
  ASSERT_NE(context.find(1400, 1100), nullptr);
  EXPECT_EQ(context.find(1400, 1100)->x, std::vector<double>{2.0});
  EXPECT_EQ(context.find(1, 1), nullptr);
}

// ------------------------------------------------------------------------------------ heavy crops

TEST(HeavyCrop, ClassifyWindowAndPad) {
  const std::size_t nx = 100, ny = 50;
  std::vector<double> x(nx * ny), y(nx * ny);
  for (std::size_t r = 0; r < ny; ++r) {
    for (std::size_t c = 0; c < nx; ++c) {
      // The x of a point is its column and the y its row, so a window can be read straight off the
      // extent.
      x[r * nx + c] = static_cast<double>(c);
      y[r * nx + c] = static_cast<double>(r);
    }
  }
  const corvane_render::ProjectedExtent inside{5, 9, 10, 20};
  auto w = classify_projected_grid_intersection(nx, ny, x, y, inside, 2);
  ASSERT_TRUE(w);
  // Columns 5 to 9 and rows 10 to 20 are inside. Window ends are exclusive, so that is 5 to 10 and
  // 10 to 21; the pad of 2 on each side makes it 3 to 12 and 8 to 23.
  EXPECT_EQ(std::get<GridCropWindow>(*w), (GridCropWindow{3, 12, 8, 23}));
  // A pad of 100 runs past every edge. The window is cut to the grid, and covering all of it is
  // reported as its own outcome, so the caller need not crop.
  EXPECT_TRUE(std::holds_alternative<WholeGridInside>(
      *classify_projected_grid_intersection(nx, ny, x, y, inside, 100)));
  EXPECT_TRUE(std::holds_alternative<NoProjectedIntersection>(
      *classify_projected_grid_intersection(nx, ny, x, y, {200, 300, 0, 10}, 2)));
  EXPECT_TRUE(std::holds_alternative<NoProjectedIntersection>(
      *classify_projected_grid_intersection(0, 0, {}, {}, inside, 2)));
  // NaN coordinates are never inside.
  auto nan_x = x;
  // Column 9 loses its x in just the rows that were inside, so the window ends one column earlier,
  // at 9 instead of 10.
  for (std::size_t r = 10; r <= 20; ++r) nan_x[r * nx + 9] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(std::get<GridCropWindow>(*classify_projected_grid_intersection(nx, ny, nan_x, y, inside, 0)),
            (GridCropWindow{5, 9, 10, 21}));
  // A short coordinate array is refused before any point is read, so the function does not run
  // past its end.
  auto mismatch = classify_projected_grid_intersection(nx, ny, x, std::span(y).first(10), inside, 2);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "projected crop inputs did not match surface grid size");
}

// A grid on a lattice is classified from its rows and columns: the same outcome as its points
// placed and tested one by one, whichever way the lattice runs and wherever the frame's edges fall
// (on a point, between points, past the grid).
TEST(HeavyCrop, LatticeClassifiedAsItsPoints) {
  using corvane_render::GridLattice;
  using corvane_render::ProjectedExtent;
  // The lattice lists its column and row counts, the first point's x and y, then the two steps.
  // For "edges on points" column 1 is at -1000 + 3000 = 2000 and column 4 at 11000, exactly on the
  // frame, so both count as inside.
  const struct {
    const char* name;
    GridLattice lattice;
    ProjectedExtent extent;
    std::size_t pad;
  } cases[] = {
      {"inside, edges between points", {40, 30, -1000.0, 500.0, 3000.0, 3000.0}, {20500, 40100, 15000, 42000}, 2},
      {"edges on points", {40, 30, -1000.0, 500.0, 3000.0, 3000.0}, {2000, 11000, 3500, 9500}, 0},
      {"rows running south", {40, 30, 0.0, 90000.0, 3000.0, -3000.0}, {10000, 50000, 20000, 40000}, 1},
      {"columns running west", {40, 30, 120000.0, 0.0, -3000.0, 3000.0}, {10000, 50000, 20000, 40000}, 3},
      {"whole grid after the pad", {40, 30, 0.0, 0.0, 1.0, 1.0}, {2, 37, 1, 28}, 2},
      {"whole grid", {40, 30, 0.0, 0.0, 1.0, 1.0}, {-5, 100, -5, 100}, 0},
      {"columns outside", {40, 30, 0.0, 0.0, 1.0, 1.0}, {50, 60, 0, 10}, 0},
      {"rows outside", {40, 30, 0.0, 0.0, 1.0, 1.0}, {0, 10, -9, -1}, 0},
      {"one point", {40, 30, 0.0, 0.0, 1.0, 1.0}, {7, 7, 4, 4}, 0},
      {"one column", {1, 30, 5.0, 0.0, 1.0, 1.0}, {0, 10, 4, 8}, 1},
  };
  for (const auto& c : cases) {
    const auto& l = c.lattice;
    std::vector<double> x(l.nx * l.ny), y(l.nx * l.ny);
    for (std::size_t j = 0; j < l.ny; ++j) {
      for (std::size_t i = 0; i < l.nx; ++i) {
        // Each point is placed from its index and not by adding up steps, so points meant to lie
        // on a frame edge land on it exactly.
        x[j * l.nx + i] = l.x0 + double(i) * l.dx;
        y[j * l.nx + i] = l.y0 + double(j) * l.dy;
      }
    }
    // The general classifier, which tests each point, serves as the reference. Its result is
    // asserted first because the next check dereferences it.
    const auto want = classify_projected_grid_intersection(l.nx, l.ny, x, y, c.extent, c.pad);
    ASSERT_TRUE(want) << c.name;
    EXPECT_EQ(classify_lattice_grid_intersection(l, c.extent, c.pad), *want) << c.name;
  }
}

// Latitude falls by one degree per row from 50 and longitude rises by one per column from -120, so
// the first point of a crop tells where it was cut. Of the optional native fields just one is
// filled, which lets a test check that absent ones stay absent.
SurfaceFields synthetic_surface(std::size_t nx, std::size_t ny) {
  SurfaceFields s;
  s.nx = nx;
  s.ny = ny;
  for (std::size_t i = 0; i < nx * ny; ++i) {
    s.lat_deg.push_back(50.0 - static_cast<double>(i / nx));
    s.lon_deg.push_back(-120.0 + static_cast<double>(i % nx));
  }
  s.psfc_pa = s.orog_m = s.t2_k = s.q2_kgkg = s.u10_ms = s.v10_ms = std::vector<double>(nx * ny, 1.0);
  s.native_pblh_m = std::vector<double>(nx * ny, 2.0);
  s.projection = NativeProjection{NativeProjection::LatLon{}};
  return s;
}

TEST(HeavyCrop, CropsThePairAndChecksVolumes) {
  const std::size_t nx = 10, ny = 8, nz = 3;
  const auto surface = synthetic_surface(nx, ny);
  PressureFields pressure;
  pressure.pressure_levels_hpa = {1000, 850, 500};
  std::vector<double> volume(nx * ny * nz);
  // Every value is its own index in the volume, so a cropped value shows which source cell it came
  // from.
  for (std::size_t i = 0; i < volume.size(); ++i) volume[i] = static_cast<double>(i);
  pressure.temperature_c_3d = pressure.qvapor_kgkg_3d = pressure.u_ms_3d = pressure.v_ms_3d =
      pressure.gh_m_3d = volume;
  pressure.cloud_ice_kgkg_3d = volume;
  std::vector<double> x(nx * ny), y(nx * ny);
  for (std::size_t i = 0; i < nx * ny; ++i) {
    x[i] = static_cast<double>(i % nx);
    y[i] = static_cast<double>(i / nx);
  }
  // Columns 2 to 4 and rows 3 to 5 are inside; with a pad of 1 the crop takes columns 1 to 5 and
  // rows 2 to 6, five each way.
  auto cropped = crop_heavy_domain_for_projected_extent(surface, pressure, x, y, {2, 4, 3, 5}, 1);
  ASSERT_TRUE(cropped) << cropped.error().message();
  // Two layers are checked: the outer result says that the call succeeded, the inner optional that
  // there was something to cut away.
  ASSERT_TRUE(*cropped);
  const auto& c = **cropped;
  EXPECT_EQ(c.surface.nx, 5u);
  EXPECT_EQ(c.surface.ny, 5u);
  EXPECT_EQ(c.grid.nx(), 5u);
  // The crop starts at row 2, column 1: 50 - 2 = 48 and -120 + 1 = -119.
  EXPECT_EQ(c.surface.lat_deg.front(), 48.0);
  EXPECT_EQ(c.surface.lon_deg.front(), -119.0);
  ASSERT_TRUE(c.surface.native_pblh_m);
  EXPECT_FALSE(c.surface.native_sbcape_jkg);
  EXPECT_EQ(c.surface.projection, surface.projection);
  // Five by five points on three levels. All levels are kept; the crop is horizontal alone.
  ASSERT_EQ(c.pressure.temperature_c_3d.size(), 75u);
  EXPECT_EQ(c.pressure.temperature_c_3d[25], 80.0 + 2 * 10 + 1);  // level 1, row 2, column 1
  ASSERT_TRUE(c.pressure.cloud_ice_kgkg_3d);
  EXPECT_FALSE(c.pressure.rain_kgkg_3d);
  EXPECT_EQ(c.pressure.pressure_levels_hpa, pressure.pressure_levels_hpa);

  // Whole grid: absent; empty: refused.
  auto whole = crop_heavy_domain_for_projected_extent(surface, pressure, x, y, {-1, 100, -1, 100}, 0);
  ASSERT_TRUE(whole);
  // Success with no value inside means that the full fields can be used as they are, without a
  // copy.
  EXPECT_FALSE(*whole);
  auto empty = crop_heavy_domain_for_projected_extent(surface, pressure, x, y, {50, 60, 50, 60}, 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "requested projected crop produced an empty heavy-compute domain");
  auto unequal =
      crop_heavy_domain_for_projected_extent(surface, pressure, x, std::span(y).first(3), {2, 4, 3, 5}, 1);
  EXPECT_EQ(unequal.error().message(), "projected crop inputs did not match surface grid size");

  auto short_ice = pressure;
  // The grid has 10 x 8 x 3 = 240 volume cells. Optional volumes are checked as strictly as
  // required ones when they are present.
  short_ice.cloud_ice_kgkg_3d->pop_back();
  auto refused = crop_heavy_domain_for_projected_extent(surface, short_ice, x, y, {2, 4, 3, 5}, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "pressure field cloud_ice_kgkg_3d length 239 did not match expected source volume length 240");
  // The first mismatch in record order is reported.
  auto two_bad = short_ice;
  // Both the heights and the cloud ice now have a wrong length, and the heights are the ones
  // reported.
  two_bad.gh_m_3d.push_back(0);
  EXPECT_EQ(crop_heavy_domain_for_projected_extent(surface, two_bad, x, y, {2, 4, 3, 5}, 1).error().message(),
            "pressure field gh_m_3d length 241 did not match expected source volume length 240");
  auto bad_p = pressure;
  // The optional 3-D pressure is checked before the heights, so its length of 5 is reported first.
  bad_p.pressure_3d_pa = std::vector<double>(5);
  bad_p.gh_m_3d.push_back(0);
  EXPECT_EQ(crop_heavy_domain_for_projected_extent(surface, bad_p, x, y, {2, 4, 3, 5}, 1).error().message(),
            "pressure field pressure_3d_pa length 5 did not match expected source volume length 240");
}

TEST(HeavyCrop, GfsPairCutToItsConusMapKeepsEveryInsidePoint) {
  const auto bytes = shared_bytes("gfs.t00z.pgrb2.2p50.f000");
  if (bytes.empty()) GTEST_SKIP() << "shared GFS sample missing";
  auto surface = decode_surface_fields(bytes);
  ASSERT_TRUE(surface) << surface.error().message();
  auto pressure = decode_pressure_with_shape(bytes);
  ASSERT_TRUE(pressure) << pressure.error().message();
  const std::vector<float> lat(surface->lat_deg.begin(), surface->lat_deg.end());
  const std::vector<float> lon(surface->lon_deg.begin(), surface->lon_deg.end());
  auto map = build_projected_map_with_projection(lat, lon, surface->projection, 1.3, kConus, corvane_products::render_settings_from_environment(), kFraming);
  ASSERT_TRUE(map) << map.error();
  // With no pad the window is the tightest one round the inside points, so a window one row or
  // column too small would lose some of them.
  auto cropped =
      crop_heavy_domain_for_projected_extent(*surface, pressure->fields, map->x, map->y, map->extent, 0);
  ASSERT_TRUE(cropped) << cropped.error().message();
  ASSERT_TRUE(*cropped);
  const auto& c = **cropped;
  const std::size_t nx = surface->nx;
  std::size_t inside = 0, kept = 0;
  const auto& e = map->extent;
  for (std::size_t i = 0; i < map->x.size(); ++i) {
    // Written as a negated "inside" test so that a nan coordinate, for which every comparison is
    // false, is skipped.
    if (!(map->x[i] >= e.x_min && map->x[i] <= e.x_max && map->y[i] >= e.y_min && map->y[i] <= e.y_max))
      continue;
    ++inside;
    // Find the point by coordinates in the crop.
    for (std::size_t k = 0; k < c.surface.lat_deg.size(); ++k) {
      // Exact comparison of doubles works because the crop copies coordinates unchanged. Each pair
      // occurs once on this grid, so the first match is the point itself.
      if (c.surface.lat_deg[k] == surface->lat_deg[i] && c.surface.lon_deg[k] == surface->lon_deg[i]) {
        EXPECT_EQ(c.surface.t2_k[k], surface->t2_k[i]);
        ++kept;
        break;
      }
    }
  }
  // Guards against an empty success: with no inside points, kept and inside would agree at zero.
  EXPECT_GT(inside, 100u);
  EXPECT_EQ(kept, inside);
  // The crop must also be worth having, so one that returned nearly the whole globe fails here.
  EXPECT_LT(c.surface.lat_deg.size(), surface->lat_deg.size() / 4);
  EXPECT_EQ(c.pressure.gh_m_3d.size(),
            c.surface.lat_deg.size() * pressure->fields.pressure_levels_hpa.size());
  (void)nx;
}

// The no-data fills walk only rows next to a blank value; every pattern must give the fills of a
// walk over every cell (runs of cells with a blank corner, one quadrilateral per run).
TEST(NoDataFills, SameAsAWalkOverEveryCell) {
  constexpr std::size_t nx = 6, ny = 5;
  std::vector<double> x(nx * ny), y(nx * ny);
  // Point spacing is 1, so ring corners are whole numbers and can be compared exactly.
  for (std::size_t i = 0; i < nx * ny; ++i) x[i] = double(i % nx), y[i] = double(i / nx);
  corvane_render::ProjectedDomain domain{x, y, {0.0, double(nx - 1), 0.0, double(ny - 1)}, std::nullopt};
  // The plain reference walk. In each row of cells it joins neighbouring cells with a blank corner
  // into one run and draws a single ring round it.
  const auto walk_every_cell = [&](const std::vector<float>& v) {
    std::vector<std::vector<corvane_render::XY>> rings;
    for (std::size_t r = 0; r + 1 < ny; ++r) {
      const auto hole = [&](std::size_t c) {
        for (const std::size_t i : {r * nx + c, r * nx + c + 1, (r + 1) * nx + c, (r + 1) * nx + c + 1})
          if (!std::isfinite(v[i])) return true;
        return false;
      };
      // The loop header has no step because both paths move c on: past one clean cell, or past a
      // whole run.
      for (std::size_t c = 0; c + 1 < nx;) {
        if (!hole(c)) {
          ++c;
          continue;
        }
        const std::size_t first = c;
        while (c + 1 < nx && hole(c)) ++c;
        std::vector<corvane_render::XY> ring;
        // After the run, c is the column of its right-hand edge, so it is included. With just
        // point 0 blank, the run is cell 0, c stops at 1 and the ring is (0,0), (1,0), (1,1),
        // (0,1).
        for (std::size_t k = first; k <= c; ++k) ring.push_back({x[r * nx + k], y[r * nx + k]});
        // The lower edge goes back from right to left to close the outline without crossing it.
        // Testing before the decrement lets the unsigned k reach first even when that is 0.
        for (std::size_t k = c + 1; k-- > first;) ring.push_back({x[(r + 1) * nx + k], y[(r + 1) * nx + k]});
        rings.push_back(std::move(ring));
      }
    }
    return rings;
  };
  // Infinity is a blank just like nan: both fail isfinite, whereas the largest finite floats in
  // the last case must give no fill.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, float>> blanks;  // (point, value)
  };
  // Blanks sit at the corners and edges, where an optimised walk could step off the grid or miss a
  // row. In the case two rows apart, each point touches the cell rows above and below it, giving
  // four rings in all.
  const std::vector<Case> cases = {
      {"none", {}},
      {"first point", {{0, nan}}},
      {"last point", {{nx * ny - 1, nan}}},
      {"last row only", {{(ny - 1) * nx + 2, inf}}},
      {"first row only", {{3, -inf}}},
      {"middle, two rows apart", {{1 * nx + 1, nan}, {3 * nx + 4, nan}}},
      {"a whole row",
       {{2 * nx, nan},
        {2 * nx + 1, nan},
        {2 * nx + 2, nan},
        {2 * nx + 3, nan},
        {2 * nx + 4, nan},
        {2 * nx + 5, nan}}},
      {"largest finite is no blank",
       {{7, std::numeric_limits<float>::max()}, {8, -std::numeric_limits<float>::max()}}},
  };
  for (const auto& c : cases) {
    std::vector<float> v(nx * ny, 1.0f);
    for (const auto& [i, value] : c.blanks) v[i] = value;
    const auto fills = no_data_polygon_fills(v, nx, ny, domain);
    const auto expected = walk_every_cell(v);
    // The counts must agree before the loop starts, since it uses the same index in both lists.
    ASSERT_EQ(fills.size(), expected.size()) << c.name;
    for (std::size_t k = 0; k < fills.size(); ++k) {
      ASSERT_EQ(fills[k].rings.size(), 1u) << c.name;
      const auto& ring = fills[k].rings[0];
      ASSERT_EQ(ring.size(), expected[k].size()) << c.name;
      for (std::size_t j = 0; j < ring.size(); ++j) {
        EXPECT_EQ(ring[j].x, expected[k][j].x) << c.name;
        EXPECT_EQ(ring[j].y, expected[k][j].y) << c.name;
      }
    }
  }
  std::vector<float> all(nx * ny, nan);
  EXPECT_EQ(no_data_polygon_fills(all, nx, ny, domain).size(), ny - 1);  // one run per row of cells
}

// The frame beyond a latitude/longitude grid drawn on a map's projection: the frame less the grid's
// edge, projected as the map builder places points (longitudes about the central meridian, so a grid
// across Greenwich stays one piece); none for a grid round the globe, a frame on the grid, or a map
// without its projector.
TEST(NoData, FrameBeyondALatLonGrid) {
  // Builds a regular grid at 2.5 degrees from north to south. Longitudes may exceed 180 or 360:
  // 350 to 380 is a grid across Greenwich with no break in its values.
  const auto grid_of = [](double west, double east, double south, double north) {
    std::vector<float> lat, lon;
    for (double la = north; la >= south - 1e-9; la -= 2.5)
      for (double lo = west; lo <= east + 1e-9; lo += 2.5) lat.push_back(float(la)), lon.push_back(float(lo));
    // The column count includes both ends: (300 - 230) / 2.5 + 1 = 29.
    const auto nx = std::size_t(std::lround((east - west) / 2.5)) + 1;
    return corvane_core::LatLonGrid::create(nx, lat.size() / nx, lat, lon).value();
  };
  const auto projector = [](double centre) {
    const corvane_render::ProjectionSpec spec{
        corvane_render::projection_spec::LambertConformal{40, 40, centre}};
    const std::vector<float> none;
    return spec.build_projector(40.0, std::nullopt, none, none).value();
  };
  // A square frame centred on the projected position of the given point, with sides of twice half.
  const auto frame_about = [](const corvane_render::ProjectionProjector& p, double lat, double lon,
                              double half) {
    const auto [x, y] = p.project(lat, lon);
    return corvane_render::ProjectedExtent{x - half, x + half, y - half, y + half};
  };
  struct Case {
    const char* name;
    corvane_core::LatLonGrid grid;
    double centre;
    double half;  // half the frame's side, metres, about (40 N, the centre)
    bool projector;
    bool beyond;
    // The cases that expect no fill leave this at 0; the loop moves on before it is read.
    double span = 0;  // the widest the edge may be, metres (about the width of the grid at its south)
  };
  // The centre is given as -95 while the grid runs from 230 to 300, where the same meridian is
  // 265, its middle. A half side of 1000 km stays within the grid's 20 degrees north and south of
  // 40 N; 4500 km goes well past them.
  const Case cases[] = {
      {"regional, frame past it", grid_of(230, 300, 20, 60), -95, 4.5e6, true, true, 8.0e6},
      {"regional, frame on it", grid_of(230, 300, 20, 60), -95, 1.0e6, true, false},
      {"regional, no projector", grid_of(230, 300, 20, 60), -95, 4.5e6, false, false},
      {"across Greenwich, frame past it", grid_of(350, 380, 30, 60), 5, 3.0e6, true, true, 3.5e6},
      {"across Greenwich, frame on it", grid_of(350, 380, 30, 60), 5, 0.5e6, true, false},
      {"round the globe", grid_of(0, 357.5, -90, 90), -95, 4.5e6, true, false},
  };
  for (const auto& c : cases) {
    const auto p = projector(c.centre);
    corvane_render::ProjectedDomain domain;
    domain.extent = frame_about(p, 40.0, c.centre, c.half);
    // Without a projector the grid's edge cannot be placed on the map, so no fill may be made even
    // when the frame is larger than the grid.
    if (c.projector) domain.projector = p;
    const auto fill = off_latlon_grid_polygon_fill(c.grid, domain);
    // An assertion, because the lines below dereference the fill whenever one was expected.
    ASSERT_EQ(fill.has_value(), c.beyond) << c.name;
    if (!fill) continue;
    EXPECT_EQ(fill->role, corvane_render::PolygonFillRole::NoData) << c.name;
    ASSERT_EQ(fill->rings.size(), 2u) << c.name;
    // The edge ring spans the grid's own longitudes: no point of it lands on the far side of the map.
    const auto& edge = fill->rings[1];
    // The edge goes once round the grid's outermost points, and the four corners, shared by two
    // sides, count once. For 29 by 17 points that is 2 * 46 - 4 = 88.
    EXPECT_EQ(edge.size(), 2 * (c.grid.nx() + c.grid.ny()) - 4) << c.name;
    double x_lo = INFINITY, x_hi = -INFINITY;
    for (const auto& q : edge) x_lo = std::min(x_lo, q.x), x_hi = std::max(x_hi, q.x);
    // A longitude left 360 degrees away from the central meridian would be projected to the other
    // side and stretch the ring far beyond this width.
    EXPECT_LT(x_hi - x_lo, c.span) << c.name;
  }
}

}  // namespace
}  // namespace corvane_products
