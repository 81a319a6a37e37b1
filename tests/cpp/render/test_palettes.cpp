// Palettes and presets against tables written out here from the published colour lists, with an
// interpolation of our own, so a mistyped anchor or count in the library shows up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "render/colormaps.hpp"
#include "render/no_data.hpp"
#include "render/weather.hpp"

using namespace corvane_render;

namespace {

// Checks the library's palettes, level ranges and preset scales against tables kept here as hex
// anchors. Anchors are parsed by hex and spread over a number of entries by ramp; ramps, fixed and
// composite join such pieces into whole palettes, and expected_palette picks the one for a palette
// value. The tests walk the library by index and compare sizes, colours, names and levels, and the
// preset test reuses the same anchor lists. The last test compares no tables: it measures how far
// the no-data hatch stays from the colours the scales can show.
struct Ramp {
  std::vector<std::string> anchors;
  std::size_t count;
};

// Takes '#' and three two-digit pairs; base 16 reads upper and lower case alike, so "#8A8A8A"
// works too. "#37536a" gives 55, 83, 106. Alpha is fixed at 255, so a translucent entry has to be
// written as an Rgba instead.
Rgba hex(const std::string& t) {
  return Rgba{static_cast<std::uint8_t>(std::stoi(t.substr(1, 2), nullptr, 16)),
              static_cast<std::uint8_t>(std::stoi(t.substr(3, 2), nullptr, 16)),
              static_cast<std::uint8_t>(std::stoi(t.substr(5, 2), nullptr, 16)), 255};
}

// Reference interpolation: position i/(n-1) along the anchor polyline, halves rounded up.
std::vector<Rgba> ramp(const Ramp& r) {
  std::vector<Rgba> out;
  const std::size_t m = r.anchors.size();
  for (std::size_t i = 0; i < r.count; ++i) {
    // With one entry, i / (count - 1) would be zero divided by zero, so the first anchor is taken
    // directly. A count of 0 never enters the loop and gives an empty list; any other count needs
    // at least one anchor.
    if (r.count == 1 || m == 1) {
      out.push_back(hex(r.anchors[0]));
      continue;
    }
    // Measured in anchor intervals: the whole part picks the interval, the fraction blends inside
    // it. For "#ffffff" to "#696969" over 10 entries, entry 1 has t = 1/9, and each channel is
    // floor(255 - 150/9 + 0.5) = 238.
    const double t = double(i) / double(r.count - 1) * double(m - 1);
    const std::size_t k = std::min<std::size_t>(std::size_t(t), m - 1);
    const Rgba a = hex(r.anchors[k]);
    // The last entry has t equal to m - 1, so k is already the last anchor and k + 1 would read
    // past the end. Clamped, b equals a and the closing anchor comes out unchanged.
    const Rgba b = hex(r.anchors[std::min(k + 1, m - 1)]);
    const double f = t - double(k);
    // The channels arrive as int, so a falling channel has a negative difference rather than a
    // wrapped one. With f from 0 to below 1 the result stays between the two channel values and
    // fits the byte.
    auto ch = [f](int x, int y) { return std::uint8_t(std::floor(x + (y - x) * f + 0.5)); };
    out.push_back(Rgba{ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b), 255});
  }
  return out;
}

// Joins the ramps in list order. Each keeps its own first and last colour, so the palette jumps at
// a join instead of blending across it.
std::vector<Rgba> ramps(const std::vector<Ramp>& list) {
  std::vector<Rgba> out;
  for (const auto& r : list) {
    auto p = ramp(r);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

std::vector<Rgba> fixed(const std::vector<std::string>& list) {
  std::vector<Rgba> out;
  for (const auto& t : list) out.push_back(hex(t));
  return out;
}

// Seven two-anchor segments matched by position with the counts given to composite; reordering
// them changes every palette built that way.
const std::vector<std::vector<std::string>> kComposite = {
    {"#ffffff", "#696969"}, {"#37536a", "#a7c8ce"}, {"#e9dd96", "#e16f02"}, {"#dc4110", "#8b0950"},
    {"#73088a", "#da99e7"}, {"#e9bec3", "#b2445a"}, {"#893d48", "#bc9195"}};

// Needs at least seven counts, since the loop reads that many without checking. A count of 0
// leaves its segment out: {40, 10, 10, 10, 10, 0, 0} uses the first five and gives 80 entries.
std::vector<Rgba> composite(std::vector<std::size_t> counts) {
  std::vector<Ramp> list;
  for (std::size_t i = 0; i < 7; ++i) {
    if (counts[i] != 0) list.push_back({kComposite[i], counts[i]});
  }
  return ramps(list);
}

const std::vector<std::string> W = {"#ffffff", "#87cefa", "#6a5acd", "#e696dc", "#c85abe",
                                    "#a01496", "#c80028", "#dc283c", "#f05050", "#faf064",
                                    "#dcbe46", "#be8c28", "#a05a0a"};
// The order matters beyond the full palette: the cropping test takes the anchors at indices 9 to
// 15 as the part for 32 to 90.
const std::vector<std::string> T = {"#2b5d7e", "#75a8b0", "#aee3dc", "#a0b8d6", "#968bc5",
                                    "#8243b2", "#a343b3", "#f7f7ff", "#a0b8d6", "#0f5575",
                                    "#6d8c77", "#f8eea2", "#aa714d", "#5f0000", "#852c40",
                                    "#b28f85", "#e7e0da", "#959391", "#454844"};
// Used entry by entry, without interpolation. The preset test also expects its two end colours
// swapped for the lifted index scale.
const std::vector<std::string> D = {"#0b3c5d", "#328cc1", "#74b3ce", "#d9ecf2", "#f7f7f7",
                                    "#f3d9ca", "#e39b7b", "#c75d43", "#8f2d1f"};

// Holds the expected colours only; the expected sizes stand apart in the test's own list, so a
// segment miscounted here does not agree with itself unnoticed.
std::vector<Rgba> expected_palette(WeatherPalette p) {
  switch (p) {
    case WeatherPalette::Cape:
      return composite({10, 10, 10, 10, 10, 10, 20});
    case WeatherPalette::ThreeCape:
    case WeatherPalette::Srh:
    case WeatherPalette::Stp:
      return composite({10, 10, 10, 10, 10, 10, 40});
    case WeatherPalette::Ehi:
      return composite({10, 10, 20, 20, 20, 40, 40});
    case WeatherPalette::LapseRate:
      return composite({40, 10, 10, 10, 10, 0, 0});
    case WeatherPalette::Uh:
      return composite({10, 10, 10, 10, 20, 20, 0});
    case WeatherPalette::Ratio:
      return fixed({"#7f1d1d", "#b91c1c", "#dc2626", "#f97316", "#f59e0b", "#facc15", "#fde047", "#bef264",
                    "#84cc16", "#22c55e", "#15803d"});
    case WeatherPalette::MlMetric:
      return composite({10, 10, 10, 10, 10, 10, 10});
    case WeatherPalette::Reflectivity:
      return fixed({"#ffffff", "#f2f6fc", "#d9e3f4", "#b0c6e6", "#8aa7da", "#648bcb", "#396dc1",
                    "#1350b4", "#0d4f5d", "#43736f", "#77987b", "#a8bf8b", "#fdf273", "#f2d45a",
                    "#eeb247", "#e1932d", "#d97517", "#cd5403", "#cd0002", "#a10206", "#75030b",
                    "#9e37ab", "#83259d", "#601490", "#818181", "#b3b3b3", "#e8e8e8"});
    case WeatherPalette::Winds:
      return ramp({W, 60});
    case WeatherPalette::Temperature:
      return ramp({T, 180});
    case WeatherPalette::Dewpoint:
      return ramps({{{"#996f4f", "#4d4236", "#f2f2d8"}, 80},
                    {{"#e3f3e6", "#64c461"}, 10},
                    {{"#32ae32", "#084d06"}, 10},
                    {{"#66a3ad", "#12292a"}, 10},
                    {{"#66679d", "#2b1e63"}, 10},
                    {{"#714270", "#a27382"}, 10}});
    case WeatherPalette::Rh:
      return ramps({{{"#a5734d", "#382f28", "#6e6559", "#a59b8e", "#ddd1c3"}, 40},
                    {{"#c8d7c0", "#004a2f"}, 50},
                    {{"#004123", "#28588c"}, 10}});
    case WeatherPalette::RelVort:
      return ramp({{"#323232", "#4d4d4d", "#707070", "#8A8A8A", "#a1a1a1", "#c0c0c0", "#d6d6d6",
                    "#e5e5e5", "#ffffff", "#fdd244", "#fea000", "#f16702", "#da2422", "#ab029b",
                    "#78008f", "#44008b", "#000160", "#244488", "#4f85b2", "#73cadb", "#91fffd"},
                   100});
    case WeatherPalette::Diverging:
      return fixed(D);
    case WeatherPalette::SimIr:
      return ramps({{{"#7f017f", "#e36fbe"}, 10},
                    {{"#FFFFFF", "#000000", "#fd0100", "#fcff05", "#03fd03", "#010077", "#0ff6ef"}, 60},
                    {{"#ffffff", "#000000"}, 60}});
    case WeatherPalette::GeopotAnomaly:
      return ramp(
          {{"#c9f2fc", "#e684f4", "#732164", "#7b2b8d", "#8a41d6", "#253fba", "#7089cb", "#c0d5e8", "#ffffff",
            "#fbcfa1", "#fc984b", "#b83800", "#a3241a", "#5e1425", "#42293e", "#557b75", "#ddd5cf"},
           100});
    case WeatherPalette::Precip:
      // Two equal anchors with a count of 1 give a single white entry ahead of the greys. The
      // counts add up as 1 + 9 + 40 + 50 + 100 + 200 + 1100 = 1500.
      return ramps({{{"#ffffff", "#ffffff"}, 1},
                    {{"#dcdcdc", "#bebebe", "#9e9e9e", "#818181"}, 9},
                    {{"#b8f0c1", "#156471"}, 40},
                    {{"#164fba", "#d8edf5"}, 50},
                    {{"#cfbddd", "#a134b1"}, 100},
                    {{"#a43c32", "#dd9c98"}, 200},
                    {{"#f6f0a3", "#7e4b26", "#542f17"}, 1100}});
    case WeatherPalette::ShadedOverlay:
      // Written as Rgba values because hex can only make opaque colours. This is the one palette
      // left out of the alpha check in the first test.
      return {Rgba{0, 0, 0, 0}, Rgba{0, 0, 0, 96}};
  }
  // Reached only by a value that no case handles; the empty table then differs from the library's
  // palette and the comparison fails.
  return {};
}

}  // namespace

TEST(Palettes, EveryPaletteEqualsTheIndependentTable) {
  // Indexed by palette index, in step with the names below, so a palette inserted in the middle of
  // the enumeration must be inserted in both lists.
  const std::size_t counts[] = {80, 100, 160, 100, 100, 80, 80,  11,  70,   27,
                                60, 180, 130, 100, 100, 9,  130, 100, 1500, 2};
  // An empty string marks a palette without a JSON name, at indices 7 and 15. Those skip the
  // lookup by name, and the end of the test checks that neither "" nor "ratio" finds a palette.
  const char* names[] = {
      "cape",      "three_cape",     "ehi",    "srh",           "stp",      "lapse_rate", "uh",       "",
      "ml_metric", "reflectivity",   "winds",  "temperature",   "dewpoint", "rh",         "rel_vort", "",
      "sim_ir",    "geopot_anomaly", "precip", "shaded_overlay"};
  for (unsigned i = 0; i < 20; ++i) {
    const auto p = weather_palette_from_index(i).value();
    const auto got = weather_palette(p);
    EXPECT_EQ(got.size(), counts[i]) << i;
    EXPECT_EQ(got, expected_palette(p)) << i;
    EXPECT_EQ(weather_palette_json_name(p), names[i]);
    if (*names[i]) {
      EXPECT_EQ(weather_palette_from_json_name(names[i]), p);
    }
    if (p != WeatherPalette::ShadedOverlay) {
      for (const auto& c : got) EXPECT_EQ(c.a, 255) << i;
    }
  }
  EXPECT_FALSE(weather_palette_from_index(20));
  EXPECT_FALSE(weather_palette_from_json_name(""));
  EXPECT_FALSE(weather_palette_from_json_name("ratio"));
}

TEST(Palettes, BuildersAtNamedPositions) {
  auto cape = build_composite({10, 10, 10, 10, 10, 10, 20});
  EXPECT_EQ(cape[0], hex("#ffffff"));
  // Entry 9 closes the first ten-entry segment and entry 10 opens the second, which pins the jump
  // between them.
  EXPECT_EQ(cape[9], hex("#696969"));
  EXPECT_EQ(cape[10], hex("#37536a"));
  EXPECT_EQ(dewpoint(80, 52).size(), 130u);
  // The second count is shared by five ramps: 52 gives 10 to each and the remainder of 2 adds
  // nothing, hence the same 130 entries as for 50.
  EXPECT_EQ(dewpoint(80, 52), dewpoint(80, 50));
  // The end iterator is exclusive, so this copies the seven anchors at 9 to 15.
  std::vector<std::string> t32_90(T.begin() + 9, T.begin() + 16);
  EXPECT_EQ(temperature_palette_cropped_f(std::pair{32.0, 90.0}, 50), ramp({t32_90, 50}));
  EXPECT_EQ(temperature_palette_cropped_f(std::pair{-100.0, 200.0}, 50), ramp({T, 50}));
  EXPECT_EQ(temperature_palette_cropped_f(std::nullopt, 50), ramp({T, 50}));
  EXPECT_EQ(temperature_palette_cropped_f(std::pair{90.0, 32.0}, 50).size(), 50u);  // inverted: whole palette
  EXPECT_EQ(winds_palette_segments(60), ramp({W, 60}));
}

TEST(Palettes, ConcatRanges) {
  // The stop is exclusive: 0 to 295 by 5 gives 60 values, and 300 to 500 by 20 gives 11 because
  // the stop of 501 lets 500 in.
  auto three = concat_ranges({0, 300, 5}, {300, 501, 20});
  ASSERT_EQ(three.size(), 71u);
  EXPECT_EQ(three[59], 295.0);
  EXPECT_EQ(three[60], 300.0);
  EXPECT_EQ(three.back(), 500.0);
  auto stp = concat_ranges({0, 10, 0.1}, {10, 20.1, 0.5});
  // 100 values from the first range and 21 from the second. Adding 0.1 repeatedly falls just short
  // of 10 after 100 steps, which would slip in an extra value; the count and the exact 10.0 at
  // index 100 rule that out.
  ASSERT_EQ(stp.size(), 121u);
  EXPECT_LT(stp[99], 10.0);
  EXPECT_GT(stp[99], 9.89);
  EXPECT_EQ(stp[100], 10.0);
  EXPECT_TRUE(concat_ranges({5, 0, 1}, {0, 0, 1}).empty());
  EXPECT_TRUE(concat_ranges({0, 10, 0}, {0, 10, -1}).empty());  // no endless loop
}

TEST(Presets, LevelCountsColoursAndExtend) {
  struct Row {
    std::size_t levels;
    double first, last;
    WeatherPalette palette;
    ExtendMode extend;
  };
  using P = WeatherPalette;
  using E = ExtendMode;
  // One row per preset index, in order. The palette is compared whole whatever the number of
  // levels: the third row has 13 levels and still carries all 80 Cape colours.
  const Row rows[] = {
      {81, 0, 8000, P::Cape, E::Max},         {71, 0, 500, P::ThreeCape, E::Max},
      {13, -300, 0, P::Cape, E::Min},         {21, 0, 4000, P::Cape, E::Max},
      {11, 0, 5000, P::Cape, E::Max},         {16, 0, 15000, P::Cape, E::Max},
      {101, 0, 1000, P::Srh, E::Max},         {121, 0, 20, P::Stp, E::Max},
      {60, 0, 29.5, P::Cape, E::Max},         {111, 0, 20, P::Ehi, E::Max},
      {23, 0, 1.1, P::Ratio, E::Max},         {61, 0, 400, P::Uh, E::Max},
      {71, 3.0, 10.0, P::LapseRate, E::Both},
  };
  for (unsigned i = 0; i < 13; ++i) {
    auto s = weather_preset_scale(weather_preset_from_index(i).value());
    EXPECT_EQ(s.levels.size(), rows[i].levels) << i;
    EXPECT_DOUBLE_EQ(s.levels.front(), rows[i].first) << i;
    // The last level may carry rounding from a fractional step, as with 29.5 or 1.1, so it gets a
    // tolerance where the first does not.
    EXPECT_NEAR(s.levels.back(), rows[i].last, 1e-9) << i;
    EXPECT_EQ(s.colors, weather_palette(rows[i].palette)) << i;
    EXPECT_EQ(s.extend, rows[i].extend) << i;
    EXPECT_FALSE(s.mask_below) << i;
    // Strictly rising levels also rule out a value repeated where two ranges meet.
    for (std::size_t k = 1; k < s.levels.size(); ++k) EXPECT_GT(s.levels[k], s.levels[k - 1]) << i;
  }
  EXPECT_FALSE(weather_preset_from_index(13));

  auto li = derived_scale_preset_scale(DerivedScalePreset::LiftedIndex);
  // The front is the last colour of D and the back its first, so this scale runs the list
  // backwards, while the temperature advection scale below keeps its order.
  EXPECT_EQ(li.colors.front(), hex("#8f2d1f"));
  EXPECT_EQ(li.colors.back(), hex("#0b3c5d"));
  EXPECT_EQ(li.levels.size(), 13u);
  EXPECT_EQ(li.extend, ExtendMode::Both);
  auto adv = derived_scale_preset_scale(DerivedScalePreset::TemperatureAdvection);
  EXPECT_EQ(adv.colors, fixed(D));
  auto shear = derived_scale_preset_scale(DerivedScalePreset::BulkShear);
  EXPECT_EQ(shear.levels.size(), 13u);
  EXPECT_EQ(shear.levels.back(), 60.0);
  EXPECT_EQ(shear.colors, ramp({W, 60}));
  EXPECT_EQ(shear.extend, ExtendMode::Max);
  auto at = derived_scale_preset_scale(DerivedScalePreset::ApparentTemperature);
  EXPECT_EQ(at.levels.size(), 16u);
  EXPECT_EQ(at.levels.front(), -30.0);
  EXPECT_EQ(at.colors, ramp({T, 180}));
  EXPECT_FALSE(derived_scale_preset_from_index(4));

  const double lv[] = {1, 2};
  auto ps = palette_scale(WeatherPalette::Precip, lv, ExtendMode::Min, 0.5);
  // Two levels still come with all 1500 colours: the palette is not thinned to fit the levels.
  EXPECT_EQ(ps.colors.size(), 1500u);
  EXPECT_EQ(ps.mask_below, 0.5);
}

// No data is drawn in two colours no scale comes near: every pixel of the no-data hatch lies more
// than 40 (red + green + blue) from every colour a colour bar can show, a palette's own colours and
// the blends a smooth bar draws between neighbouring ones, for every palette and preset.
TEST(Palettes, NoDataHatchIsFarFromEveryScale) {
  // Takes the second colour as doubles so that blends are not rounded first. Alpha is ignored, so
  // the transparent black of the shaded overlay counts as black.
  const auto distance = [](Rgba a, double r, double g, double b) {
    return std::fabs(a.r - r) + std::fabs(a.g - g) + std::fabs(a.b - b);
  };
  std::vector<std::pair<std::string, std::vector<Rgba>>> scales;
  for (unsigned i = 0; i < kWeatherPaletteCount; ++i)
    scales.push_back({"palette " + std::to_string(i), weather_palette(*weather_palette_from_index(i))});
  for (unsigned i = 0; i < kWeatherPresetCount; ++i)
    scales.push_back({"preset " + std::to_string(i), weather_preset_scale(*weather_preset_from_index(i)).colors});
  for (unsigned i = 0; i < kDerivedScalePresetCount; ++i)
    scales.push_back({"derived preset " + std::to_string(i),
                      derived_scale_preset_scale(*derived_scale_preset_from_index(i)).colors});
  // The hatch's two colours are the only ones it has.
  std::vector<Rgba> hatch;
  for (std::int64_t y = 0; y < 16; ++y)
    for (std::int64_t x = 0; x < 16; ++x)
      if (std::find(hatch.begin(), hatch.end(), no_data_hatch_at(x, y, 1)) == hatch.end())
        hatch.push_back(no_data_hatch_at(x, y, 1));
  // The distances below prove something only if both hatch colours were collected; one alone would
  // leave the other unmeasured.
  ASSERT_EQ(hatch.size(), 2u);
  for (const auto& [name, colors] : scales) {
    // An empty list would leave nearest at infinity and pass the check without comparing anything.
    ASSERT_FALSE(colors.empty()) << name;
    double nearest = INFINITY;
    for (std::size_t k = 0; k < colors.size(); ++k) {
      // The last colour is paired with itself. Neighbours are taken from the flat list, so blends
      // across the join of two ramps are measured too.
      const Rgba a = colors[k], b = colors[std::min(k + 1, colors.size() - 1)];
      // Seventeen samples a pair, both ends included: step 0 is the colour itself and step 16 its
      // neighbour.
      for (int step = 0; step <= 16; ++step) {
        const double t = step / 16.0;
        for (const Rgba h : hatch)
          nearest = std::min(nearest, distance(h, a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t,
                                               a.b + (b.b - a.b) * t));
      }
    }
    EXPECT_GT(nearest, 40.0) << name;
  }
}
