/*
 * Turns the ABI channel values of a cell into one composite colour. Two entry points gather the
 * values: one takes a single cell, the other a whole grid in parallel, and both end in rgb_pixel,
 * which picks the recipe's arithmetic. The recipes scale reflectances, temperatures and channel
 * differences to 0..1 and then to bytes, directly or through gamma curves that are built on first
 * use and shared afterwards. A cell that lacks a value its recipe cannot do without becomes
 * transparent, whereas a channel grid that is absent or too short is an error for the whole call.
 */
#include "products/satellite/rgb.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/interrupt.hpp"

namespace corvane_products::satellite::rgb {

namespace {

// The order within these tables decides which channel an error names when several are missing at
// the same index.
constexpr std::uint8_t kGeoColor[] = {1, 2, 3};
constexpr std::uint8_t kFireTemperature[] = {5, 6, 7};
constexpr std::uint8_t kAirMass[] = {8, 10, 12, 13};
constexpr std::uint8_t kDust[] = {11, 13, 14, 15};
constexpr std::uint8_t kSandwich[] = {3, 13};
constexpr std::uint8_t kDayNight[] = {2, 5, 7, 13, 15};

// Half away from zero, as std::round does.
double nearest(double v) { return std::round(v); }
// NaN fails both comparisons and comes out as NaN, so the recipes test finite() before a value
// reaches a byte conversion.
double clamp01(double v) { return std::min(std::max(v, 0.0), 1.0); }
// The cast truncates, so callers round first; limiting comes before the cast because converting an
// out-of-range double to a byte is undefined.
std::uint8_t to_byte_limited(double v) { return static_cast<std::uint8_t>(std::min(std::max(v, 0.0), 255.0)); }
std::uint8_t byte_of(double v) { return to_byte_limited(nearest(clamp01(v) * 255.0)); }

// The three curves the recipes use, built on first use.
const GammaCurve& gamma_inverse_2_2() {
  // A function-local static is initialised once even when several pool threads arrive together,
  // which matters because compose_rgb_image colours cells in parallel.
  static const GammaCurve curve(0.45454545454545453);
  return curve;
}
const GammaCurve& gamma_2_5() {
  static const GammaCurve curve(2.5);
  return curve;
}
const GammaCurve& gamma_0_4() {
  static const GammaCurve curve(0.4);
  return curve;
}

double percent(float c) { return static_cast<double>(c) * 100.0; }
double celsius(float c) { return static_cast<double>(c) - 273.15; }
// Channel differences are taken in single precision, as the array code that defined the colours did.
double difference(float a, float b) {
  const float d = a - b;
  return static_cast<double>(d);
}
bool finite(double v) { return std::isfinite(v); }
RgbaPixel opaque(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {r, g, b, 255}; }

RgbaPixel geocolor(const CellChannels& c) {
  const double r = percent(c[2]);
  const double b = percent(c[1]);
  const double g = 0.45 * b + (0.1 * percent(c[3]) + 0.45 * r);
  // Channel 3 enters only through g, so testing g is what catches a missing channel 3.
  if (!finite(r) || !finite(b) || !finite(g)) return kTransparent;
  const GammaCurve& gamma = gamma_inverse_2_2();
  return opaque(gamma(r / 100.0), gamma(g / 100.0), gamma(b / 100.0));
}

RgbaPixel fire_temperature(const CellChannels& c) {
  const double t07 = celsius(c[7]);
  const double p06 = percent(c[6]);
  const double p05 = percent(c[5]);
  if (!finite(t07) || !finite(p06) || !finite(p05)) return kTransparent;
  // Red spans 0 to 60 °C: 30 °C gives 0.5, and 0.5^2.5 x 255 = 45.08, so byte 45. Green is full at
  // 100 % reflectance, blue already at 75 %.
  return opaque(gamma_2_5()(t07 / 60.0), byte_of(p06 / 100.0), byte_of(p05 / 75.0));
}

RgbaPixel air_mass(const CellChannels& c) {
  const double d0810 = difference(c[8], c[10]);
  const double d1213 = difference(c[12], c[13]);
  const double t08 = celsius(c[8]);
  if (!finite(d0810) || !finite(d1213) || !finite(t08)) return kTransparent;
  // Each offset and divisor set a range: red runs from -26.2 to 0.6 K, green from -43.2 to 6.7 K.
  // Blue is reversed, 0 at -29.25 °C and full at -64.65 °C, so colder is brighter.
  return opaque(byte_of((d0810 + 26.2) / 26.8), byte_of((d1213 + 43.2) / 49.900000000000006),
                byte_of((-29.25 - t08) / 35.400000000000006));
}

RgbaPixel dust(const CellChannels& c) {
  const double d1513 = difference(c[15], c[13]);
  const double d1411 = difference(c[14], c[11]);
  const double t13 = celsius(c[13]);
  if (!finite(d1513) || !finite(d1411) || !finite(t13)) return kTransparent;
  // Red covers differences of -6.7 to 2.6 K, green -0.5 to 20 K through the 0.4 curve, and blue
  // -11.95 to 15.55 °C.
  return opaque(byte_of((d1513 + 6.7) / 9.3), gamma_0_4()((d1411 + 0.5) / 20.5), byte_of((t13 + 11.95) / 27.5));
}

RgbaPixel sandwich(const CellChannels& c) {
  const double p03 = percent(c[3]);
  const double t13 = celsius(c[13]);
  const bool visible_valid = finite(p03);
  // The zeros used here and for f are placeholders; sandwich_color returns transparent when either
  // flag is false and never reads them.
  const std::uint8_t v = visible_valid ? byte_of(p03 / 95.0) : 0;
  const bool infrared_valid = finite(t13);
  // 30 °C or warmer gives 0 and -70 °C or colder gives 1; -20 °C gives 0.5.
  const double f = infrared_valid ? clamp01((30.0 - t13) / 100.0) : 0.0;
  return sandwich_color(visible_valid, v, infrared_valid, f);
}

RgbaPixel day_night(const CellChannels& c) {
  const double p02 = percent(c[2]);
  // Weight of the daytime terms: 9 % reflectance gives 0.5, and 18 % or more is full day. A
  // missing channel 2 counts as night.
  const double w = finite(p02) ? clamp01(p02 / 18.0) : 0.0;
  const double t13 = celsius(c[13]);
  // Only channel 13 is indispensable, since red comes from it alone; the other channels fall back
  // to 0 below.
  if (!finite(t13)) return kTransparent;
  const std::uint8_t red = byte_of((12.0 - t13) / 72.0);
  // The fallback must come before the blend: 0 x NaN is still NaN, so a missing night channel
  // would otherwise spoil a cell even at full day.
  const auto or_zero = [](double v) { return finite(v) ? clamp01(v) : 0.0; };
  const double day_green = finite(p02) ? clamp01(p02 / 80.0) : 0.0;
  const double night_green = or_zero((difference(c[15], c[13]) + 5.0) / 17.0);
  const double p05 = percent(c[5]);
  const double day_blue = finite(p05) ? clamp01(p05 / 65.0) : 0.0;
  const double night_blue = or_zero((30.0 - celsius(c[7])) / 75.0);
  const std::uint8_t green = to_byte_limited(nearest((w * day_green + (1.0 - w) * night_green) * 255.0));
  const std::uint8_t blue = to_byte_limited(nearest((w * day_blue + (1.0 - w) * night_blue) * 255.0));
  return opaque(red, green, blue);
}

}  // namespace

// Needs a positive exponent: the bisection relies on by_pow rising from 0 at 0.0 to 255 at 1.0.
// by_pow reads only exponent_, so it can be called while the tables are still being filled.
GammaCurve::GammaCurve(double exponent) : exponent_(exponent) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  step_[0] = -kInf;
  below_[0] = above_[0] = -kInf;
  below_[256] = above_[256] = kInf;
  // Doubles of [0, 1] are ordered as their bit patterns.
  const std::uint64_t one = std::bit_cast<std::uint64_t>(1.0);
  // Halving the bit pattern rather than the value reaches two neighbouring doubles in about 62
  // rounds, and hi is then the first one whose byte is k or more.
  for (int k = 1; k <= 255; ++k) {
    std::uint64_t lo = 0, hi = one;  // by_pow(lo) < k <= by_pow(hi)
    while (hi - lo > 1) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      (by_pow(std::bit_cast<double>(mid)) >= k ? hi : lo) = mid;
    }
    step_[k] = std::bit_cast<double>(hi);
    below_[k] = step_[k] * (1.0 - 1e-9);
    above_[k] = step_[k] * (1.0 + 1e-9);
  }
  at_zero_ = by_pow(0.0);
  at_one_ = by_pow(1.0);
  int k = 0;
  // Bucket edges only rise, so k carries over from one bucket to the next and one pass fills the
  // table. With exponent 2.5, bucket 2048 has edge 0.5 and stores 45.
  for (int b = 0; b < kBuckets; ++b) {
    const double edge = static_cast<double>(b) / kBuckets;
    while (k < 255 && step_[k + 1] <= edge) ++k;
    first_[b] = static_cast<std::uint8_t>(k);
  }
}

std::uint8_t GammaCurve::by_pow(double v) const {
  return to_byte_limited(nearest(std::pow(clamp01(v), exponent_) * 255.0));
}

std::string_view recipe_slug(GoesAbiRgbRecipe recipe) {
  switch (recipe) {
    case GoesAbiRgbRecipe::GeoColor: return "goes_geocolor";
    case GoesAbiRgbRecipe::FireTemperature: return "goes_fire_temperature_rgb";
    case GoesAbiRgbRecipe::AirMass: return "goes_airmass_rgb";
    case GoesAbiRgbRecipe::Dust: return "goes_dust_rgb";
    case GoesAbiRgbRecipe::Sandwich: return "goes_sandwich_rgb";
    case GoesAbiRgbRecipe::DayNightCloudMicroCombo: return "goes_day_night_cloud_micro_combo_rgb";
  }
  return "";
}

std::string_view recipe_title(GoesAbiRgbRecipe recipe) {
  switch (recipe) {
    case GoesAbiRgbRecipe::GeoColor: return "GeoColor";
    case GoesAbiRgbRecipe::FireTemperature: return "Fire Temperature";
    case GoesAbiRgbRecipe::AirMass: return "AirMass RGB";
    case GoesAbiRgbRecipe::Dust: return "Dust RGB";
    case GoesAbiRgbRecipe::Sandwich: return "Sandwich RGB";
    case GoesAbiRgbRecipe::DayNightCloudMicroCombo: return "Day Night Cloud Micro Combo RGB";
  }
  return "";
}

// The spans refer to constant arrays with static lifetime, so callers may keep them.
std::span<const std::uint8_t> recipe_channels(GoesAbiRgbRecipe recipe) {
  switch (recipe) {
    case GoesAbiRgbRecipe::GeoColor: return kGeoColor;
    case GoesAbiRgbRecipe::FireTemperature: return kFireTemperature;
    case GoesAbiRgbRecipe::AirMass: return kAirMass;
    case GoesAbiRgbRecipe::Dust: return kDust;
    case GoesAbiRgbRecipe::Sandwich: return kSandwich;
    case GoesAbiRgbRecipe::DayNightCloudMicroCombo: return kDayNight;
  }
  return {};
}

// The base channel is always one of the recipe's own channels; 0, which is no channel number,
// answers a value outside the enumeration.
std::uint8_t recipe_base_channel(GoesAbiRgbRecipe recipe) {
  switch (recipe) {
    case GoesAbiRgbRecipe::GeoColor: return 2;
    case GoesAbiRgbRecipe::FireTemperature: return 7;
    case GoesAbiRgbRecipe::AirMass: return 8;
    case GoesAbiRgbRecipe::Dust:
    case GoesAbiRgbRecipe::Sandwich:
    case GoesAbiRgbRecipe::DayNightCloudMicroCombo: return 13;
  }
  return 0;
}

RgbaPixel rgb_pixel(GoesAbiRgbRecipe recipe, const CellChannels& cell) {
  switch (recipe) {
    case GoesAbiRgbRecipe::GeoColor: return geocolor(cell);
    case GoesAbiRgbRecipe::FireTemperature: return fire_temperature(cell);
    case GoesAbiRgbRecipe::AirMass: return air_mass(cell);
    case GoesAbiRgbRecipe::Dust: return dust(cell);
    case GoesAbiRgbRecipe::Sandwich: return sandwich(cell);
    case GoesAbiRgbRecipe::DayNightCloudMicroCombo: return day_night(cell);
  }
  return kTransparent;
}

std::expected<RgbaPixel, BoxedError> compose_rgb_pixels(GoesAbiRgbRecipe recipe, const ChannelGrids& channels,
                                                        std::size_t index) {
  // Starting from NaN means a slot that was not filled reads as missing, not as a real zero.
  CellChannels cell;
  cell.fill(std::numeric_limits<float>::quiet_NaN());
  for (const std::uint8_t channel : recipe_channels(recipe)) {
    const auto it = channels.find(channel);
    if (it == channels.end() || index >= it->second.size())
      return std::unexpected(batch::boxed_error(fmt::format("missing C{:02} value at index {}", channel, index)));
    cell[channel] = it->second[index];
  }
  return rgb_pixel(recipe, cell);
}

std::expected<std::vector<std::uint32_t>, BoxedError> compose_rgb_image(GoesAbiRgbRecipe recipe,
                                                                        const ChannelGrids& channels,
                                                                        std::size_t cell_count) {
  // Checked once up front, so the cells below never index past a channel; the error names the first cell
  // that would fail, as a cell-by-cell walk would.
  std::size_t usable = cell_count;
  // An absent channel counts as length 0. With 100 cells and channel 2 holding 80 values, usable
  // becomes 80 and the error names C02 at index 80.
  for (const std::uint8_t channel : recipe_channels(recipe)) {
    const auto it = channels.find(channel);
    usable = std::min(usable, it == channels.end() ? std::size_t{0} : it->second.size());
  }
  if (usable < cell_count) {
    // This call is certain to fail, because some channel has no value at index usable; that makes
    // reading error() valid.
    const auto failed = compose_rgb_pixels(recipe, channels, usable);
    return std::unexpected(failed.error());
  }
  std::vector<std::uint32_t> pixels(cell_count);
  std::array<std::span<const float>, 17> grids{};
  for (const std::uint8_t channel : recipe_channels(recipe)) grids[channel] = channels.at(channel);
  const auto channel_list = recipe_channels(recipe);
  // Each block has its own cell buffer and writes only its own index range of pixels, so no
  // locking is needed. The interrupt check runs once per block, not per cell.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, cell_count), [&](const tbb::blocked_range<std::size_t>& r) {
    corvane_core::stop_if_interrupted();
    CellChannels cell;
    cell.fill(std::numeric_limits<float>::quiet_NaN());
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      // Every channel of the recipe is overwritten for each cell, so nothing carries over from the
      // cell before.
      for (const std::uint8_t channel : channel_list) cell[channel] = grids[channel][i];
      pixels[i] = rgb_pixel(recipe, cell).packed();
    }
  });
  return pixels;
}

RgbaPixel sandwich_color(bool visible_valid, std::uint8_t visible_byte, bool infrared_valid,
                         double infrared_fraction) {
  if (!visible_valid || !infrared_valid) return kTransparent;
  struct Stop {
    double r, g, b;
  };
  // Four stops make three segments, so lower + 1 stays within the array. The last segment is 0.34
  // wide so that t reaches exactly the final stop at f = 1.
  constexpr Stop stops[] = {{70, 78, 92}, {135, 105, 78}, {220, 215, 184}, {235, 250, 255}};
  const double f = clamp01(infrared_fraction);
  std::size_t lower = 0;
  double t = 0.0;
  if (f < 0.33) {
    lower = 0;
    t = f / 0.33;
  } else if (f < 0.66) {
    lower = 1;
    t = (f - 0.33) / 0.33;
  } else {
    lower = 2;
    t = (f - 0.66) / 0.34;
  }
  const Stop& a = stops[lower];
  const Stop& b = stops[lower + 1];
  // The ramp colour is rounded to a whole byte before blending; skipping that rounding could shift
  // the final byte.
  const auto ramp = [t](double lo, double hi) {
    return static_cast<double>(to_byte_limited(nearest(lo * (1.0 - t) + hi * t)));
  };
  const double cr = ramp(a.r, b.r), cg = ramp(a.g, b.g), cb = ramp(a.b, b.b);
  const double alpha = std::min(std::max(infrared_fraction * 0.65, 0.0), 0.65);
  const double v = visible_byte;
  // With f = 0.5, t is 0.515 and the ramp's red is 179; alpha is 0.325, so a visible byte of 200
  // gives 0.675 x 200 + 0.325 x 179 = 193.2, hence 193.
  const auto mix = [alpha, v](double c) { return to_byte_limited(nearest((1.0 - alpha) * v + alpha * c)); };
  return opaque(mix(cr), mix(cg), mix(cb));
}

}  // namespace corvane_products::satellite::rgb
