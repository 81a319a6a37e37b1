/*
 * Builds the colour lists of the weather palettes from tables of hex anchors, and converts between
 * palette numbers, JSON names and WeatherPalette values. weather_palette picks the recipe: a table
 * taken as it stands, one interpolated ramp, or several ramps joined end to end. Each call builds
 * a new vector, and no state is kept between calls. concat_ranges stands apart, as it makes lists
 * of numbers rather than colours.
 */
#include "render/colormaps.hpp"

#include <cmath>
#include <span>

namespace corvane_render {
namespace {

using SV = std::string_view;

// Each row is the start and end colour of one ramp. The row order is the order of the counts given
// to build_composite, so moving a row changes every composite palette.
constexpr std::array<std::array<SV, 2>, 7> kCompositeRamps = {{
    {"#ffffff", "#696969"},
    {"#37536a", "#a7c8ce"},
    {"#e9dd96", "#e16f02"},
    {"#dc4110", "#8b0950"},
    {"#73088a", "#da99e7"},
    {"#e9bec3", "#b2445a"},
    {"#893d48", "#bc9195"},
}};

constexpr SV kRatio[] = {"#7f1d1d", "#b91c1c", "#dc2626", "#f97316", "#f59e0b", "#facc15",
                         "#fde047", "#bef264", "#84cc16", "#22c55e", "#15803d"};
constexpr SV kReflectivity[] = {"#ffffff", "#f2f6fc", "#d9e3f4", "#b0c6e6", "#8aa7da", "#648bcb", "#396dc1",
                                "#1350b4", "#0d4f5d", "#43736f", "#77987b", "#a8bf8b", "#fdf273", "#f2d45a",
                                "#eeb247", "#e1932d", "#d97517", "#cd5403", "#cd0002", "#a10206", "#75030b",
                                "#9e37ab", "#83259d", "#601490", "#818181", "#b3b3b3", "#e8e8e8"};
constexpr SV kWinds[] = {"#ffffff", "#87cefa", "#6a5acd", "#e696dc", "#c85abe", "#a01496", "#c80028",
                         "#dc283c", "#f05050", "#faf064", "#dcbe46", "#be8c28", "#a05a0a"};
// Holds 19 anchors, indices 0 to 18. The cell arithmetic in temperature_palette_cropped_f relies
// on that length and must change with it.
constexpr SV kTemperature[] = {"#2b5d7e", "#75a8b0", "#aee3dc", "#a0b8d6", "#968bc5", "#8243b2", "#a343b3",
                               "#f7f7ff", "#a0b8d6", "#0f5575", "#6d8c77", "#f8eea2", "#aa714d", "#5f0000",
                               "#852c40", "#b28f85", "#e7e0da", "#959391", "#454844"};
constexpr SV kRelVort[] = {"#323232", "#4d4d4d", "#707070", "#8A8A8A", "#a1a1a1", "#c0c0c0", "#d6d6d6",
                           "#e5e5e5", "#ffffff", "#fdd244", "#fea000", "#f16702", "#da2422", "#ab029b",
                           "#78008f", "#44008b", "#000160", "#244488", "#4f85b2", "#73cadb", "#91fffd"};
constexpr SV kDiverging[] = {"#0b3c5d", "#328cc1", "#74b3ce", "#d9ecf2", "#f7f7f7",
                             "#f3d9ca", "#e39b7b", "#c75d43", "#8f2d1f"};
constexpr SV kGeopot[] = {"#c9f2fc", "#e684f4", "#732164", "#7b2b8d", "#8a41d6", "#253fba",
                          "#7089cb", "#c0d5e8", "#ffffff", "#fbcfa1", "#fc984b", "#b83800",
                          "#a3241a", "#5e1425", "#42293e", "#557b75", "#ddd5cf"};

// The span only views its anchors, so they must outlive the segment; the constant tables below do.
struct Segment {
  std::span<const SV> anchors;
  std::size_t count;
};

constexpr SV kRh1[] = {"#a5734d", "#382f28", "#6e6559", "#a59b8e", "#ddd1c3"};
constexpr SV kRh2[] = {"#c8d7c0", "#004a2f"};
constexpr SV kRh3[] = {"#004123", "#28588c"};
constexpr SV kIr1[] = {"#7f017f", "#e36fbe"};
constexpr SV kIr2[] = {"#FFFFFF", "#000000", "#fd0100", "#fcff05", "#03fd03", "#010077", "#0ff6ef"};
constexpr SV kIr3[] = {"#ffffff", "#000000"};
// weather_palette asks for a single colour here, so only the first anchor is used.
constexpr SV kP1[] = {"#ffffff", "#ffffff"};
constexpr SV kP2[] = {"#dcdcdc", "#bebebe", "#9e9e9e", "#818181"};
constexpr SV kP3[] = {"#b8f0c1", "#156471"};
constexpr SV kP4[] = {"#164fba", "#d8edf5"};
constexpr SV kP5[] = {"#cfbddd", "#a134b1"};
constexpr SV kP6[] = {"#a43c32", "#dd9c98"};
constexpr SV kP7[] = {"#f6f0a3", "#7e4b26", "#542f17"};

// Segments are interpolated separately, with no blending across a join. The result is as long as
// the counts together: Rh gives 40 + 50 + 10 = 100 colours.
std::vector<Rgba> segments(std::initializer_list<Segment> list) {
  std::vector<Rgba> out;
  for (const auto& s : list) {
    auto part = lerp_hex(s.anchors, s.count);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

std::vector<Rgba> fixed(std::span<const SV> list) {
  std::vector<Rgba> out;
  out.reserve(list.size());
  for (auto t : list) out.push_back(Rgba::from_hex(t));
  return out;
}

// The position is the enum's numeric value, because the lookups below cast between the two. The
// empty entries at 7 and 15 hold the place of values without a name.
constexpr std::array<SV, kWeatherPaletteCount> kJsonNames = {
    "cape",      "three_cape",     "ehi",    "srh",           "stp",      "lapse_rate", "uh",       "",
    "ml_metric", "reflectivity",   "winds",  "temperature",   "dewpoint", "rh",         "rel_vort", "",
    "sim_ir",    "geopot_anomaly", "precip", "shaded_overlay"};

}  // namespace

std::optional<WeatherPalette> weather_palette_from_index(unsigned value) {
  if (value >= kWeatherPaletteCount) return std::nullopt;
  return static_cast<WeatherPalette>(value);
}

std::string_view weather_palette_json_name(WeatherPalette palette) {
  const auto i = static_cast<std::size_t>(palette);
  return i < kJsonNames.size() ? kJsonNames[i] : SV{};
}

std::optional<WeatherPalette> weather_palette_from_json_name(std::string_view name) {
  // An empty name would otherwise match the first empty entry of the table.
  if (name.empty()) return std::nullopt;
  for (std::size_t i = 0; i < kJsonNames.size(); ++i) {
    if (kJsonNames[i] == name) return static_cast<WeatherPalette>(i);
  }
  return std::nullopt;
}

std::vector<Rgba> build_composite(const std::array<std::size_t, 7>& counts) {
  std::vector<Rgba> out;
  for (std::size_t i = 0; i < 7; ++i) {
    // A zero count leaves the ramp out: LapseRate's counts give 80 colours from the first five
    // ramps. A count of 1 takes only the ramp's start colour.
    if (counts[i] == 0) continue;
    auto part = lerp_hex(kCompositeRamps[i], counts[i]);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

std::vector<Rgba> dewpoint(std::size_t dry, std::size_t moist) {
  static constexpr SV kDry[] = {"#996f4f", "#4d4236", "#f2f2d8"};
  static constexpr std::array<std::array<SV, 2>, 5> kMoist = {{
      {"#e3f3e6", "#64c461"},
      {"#32ae32", "#084d06"},
      {"#66a3ad", "#12292a"},
      {"#66679d", "#2b1e63"},
      {"#714270", "#a27382"},
  }};
  auto out = lerp_hex(kDry, dry);
  // The division drops the remainder, so a moist count of 52 yields 50 colours and one below 5
  // yields none. The total can therefore be less than dry + moist.
  const std::size_t k = moist / 5;
  for (const auto& ramp : kMoist) {
    auto part = lerp_hex(ramp, k);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

std::vector<Rgba> winds_palette_segments(std::size_t count) {
  return lerp_hex(kWinds, count);
}

std::vector<Rgba> temperature_palette_cropped_f(std::optional<std::pair<double, double>> range,
                                                std::size_t count) {
  std::span<const SV> anchors(kTemperature);
  if (range) {
    auto cell = [](double f) -> std::size_t {
      // The span from -60 to 120 is cut into 18 cells of 10 each: 32 gives 9.2, hence anchor 9.
      const double v = std::floor((f + 60.0) / 180.0 * 18.0);
      if (!(v > 0.0)) return 0;  // negative and NaN
      // Values of 120 and above, infinity included, stop at the last anchor before the cast to an
      // integer.
      return v >= 18.0 ? 18 : static_cast<std::size_t>(v);
    };
    const std::size_t lo = cell(range->first);
    const std::size_t hi = cell(range->second);
    // An inverted range (high in an earlier cell than low) keeps the whole palette.
    if (hi >= lo) anchors = anchors.subspan(lo, hi - lo + 1);
  }
  return lerp_hex(anchors, count);
}

std::vector<double> concat_ranges(const LevelRange& first, const LevelRange& second) {
  auto range = [](const LevelRange& r) {
    std::vector<double> out;
    // The stop is exclusive. The small margin keeps rounding built up by repeated addition from
    // letting in a value just under it: 0 to 1 by 0.25 ends at 0.75.
    const double limit = r.stop - 1e-9 * r.step;
    if (!(r.step > 0.0) || !std::isfinite(r.step)) {
      return out;
    }
    // Bounded: at most one value per step between start and stop.
    const double n = std::ceil((r.stop - r.start) / r.step) + 2.0;
    // A NaN, non-positive or huge estimate gives a cap of 0 and so an empty list; testing it first
    // also keeps the cast in range.
    const std::size_t cap = n > 0 && n < 1e7 ? static_cast<std::size_t>(n) : 0;
    double v = r.start;
    for (std::size_t i = 0; i < cap && v < limit; ++i) {
      out.push_back(v);
      v += r.step;
    }
    return out;
  };
  auto a = range(first);
  auto b = range(second);
  // Drops the repeated value where the ranges meet, such as a first list ending at 5 and a second
  // starting at 5. Only this pair is compared; the lists are neither sorted nor otherwise merged.
  if (!a.empty() && !b.empty() && std::fabs(a.back() - b.front()) < 1e-9) b.erase(b.begin());
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Rgba> weather_palette(WeatherPalette palette) {
  switch (palette) {
    case WeatherPalette::Cape:
      return build_composite({10, 10, 10, 10, 10, 10, 20});
    case WeatherPalette::ThreeCape:
    case WeatherPalette::Srh:
    case WeatherPalette::Stp:
      return build_composite({10, 10, 10, 10, 10, 10, 40});
    case WeatherPalette::Ehi:
      return build_composite({10, 10, 20, 20, 20, 40, 40});
    case WeatherPalette::LapseRate:
      return build_composite({40, 10, 10, 10, 10, 0, 0});
    case WeatherPalette::Uh:
      return build_composite({10, 10, 10, 10, 20, 20, 0});
    case WeatherPalette::Ratio:
      return fixed(kRatio);
    case WeatherPalette::MlMetric:
      return build_composite({10, 10, 10, 10, 10, 10, 10});
    case WeatherPalette::Reflectivity:
      return fixed(kReflectivity);
    case WeatherPalette::Winds:
      return lerp_hex(kWinds, 60);
    case WeatherPalette::Temperature:
      return lerp_hex(kTemperature, 180);
    case WeatherPalette::Dewpoint:
      return dewpoint(80, 50);
    case WeatherPalette::Rh:
      return segments({{kRh1, 40}, {kRh2, 50}, {kRh3, 10}});
    case WeatherPalette::RelVort:
      return lerp_hex(kRelVort, 100);
    case WeatherPalette::Diverging:
      return fixed(kDiverging);
    case WeatherPalette::SimIr:
      return segments({{kIr1, 10}, {kIr2, 60}, {kIr3, 60}});
    case WeatherPalette::GeopotAnomaly:
      return lerp_hex(kGeopot, 100);
    case WeatherPalette::Precip:
      // The counts set how much of the palette each ramp takes: of 1500 colours in all, the last
      // ramp fills 1100.
      return segments({{kP1, 1}, {kP2, 9}, {kP3, 40}, {kP4, 50}, {kP5, 100}, {kP6, 200}, {kP7, 1100}});
    case WeatherPalette::ShadedOverlay:
      // Written as Rgba values because from_hex and the ramps always give opaque colours, while
      // this palette needs alpha 0 and 96.
      return {Rgba{0, 0, 0, 0}, Rgba{0, 0, 0, 96}};
  }
  // Reached only by a value that matches no case, which gets an empty palette.
  return {};
}

}  // namespace corvane_render
