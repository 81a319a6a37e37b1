/*
 * Maps free-form product text to a product value, and a product value to its slug, title and
 * needed channels. Both directions read one static table of composites: parsing searches its
 * aliases first and falls back to a band number, while the accessors index it by the enumerator's
 * value. Bands have no row, so each accessor must handle them before touching the table.
 */
#include "products/goes/product.hpp"

#include <array>
#include <initializer_list>

#include <fmt/format.h>

#include "core/interrupt.hpp"
#include "core/text.hpp"

namespace corvane_products::satellite::batch {

namespace {

using Kind = GoesSatelliteProduct::Kind;

// The lists and strings are views, so copying a row does not copy its channels or aliases; their
// backing storage lives as long as the static table.
struct Row {
  Kind kind;
  std::string_view slug;
  std::string_view title;
  std::initializer_list<std::uint8_t> channels;
  std::initializer_list<std::string_view> aliases;
};

// One row per composite, in variant order.
const std::array<Row, 7>& composites() {
  // Row order must match the enumerator order, because slug(), title() and required_channels() use
  // the kind as the index: Sandwich is 3 and must stay the fourth row. Aliases must be lowercase
  // with underscores, the form parse() compares against.
  static const std::array<Row, 7> rows = {{
      {Kind::GeoColor,
       "goes_geocolor",
       "GeoColor",
       {1, 2, 3},
       {"geocolor", "geo_color", "goes_geocolor", "natural_color", "goes_natural_color_rgb"}},
      {Kind::GlmFedGeoColor,
       "goes_glm_fed_geocolor",
       "GLM FED3+GeoColor",
       {1, 2, 3},
       {"glm_geocolor", "glm_fed_geocolor", "goes_glm_fed_geocolor"}},
      {Kind::AirMass,
       "goes_airmass_rgb",
       "AirMass RGB",
       {8, 10, 12, 13},
       {"airmass", "air_mass", "airmass_rgb", "goes_airmass_rgb"}},
      {Kind::Sandwich,
       "goes_sandwich_rgb",
       "Sandwich RGB",
       {3, 13},
       {"sandwich", "sandwich_rgb", "goes_sandwich_rgb"}},
      {Kind::DayNightCloudMicroCombo,
       "goes_day_night_cloud_micro_combo_rgb",
       "Day Night Cloud Micro Combo RGB",
       {2, 5, 7, 13, 15},
       {"day_night_cloud_micro_combo", "day_night_cloud_micro_combo_rgb",
        "goes_day_night_cloud_micro_combo_rgb", "day_cloud_phase", "goes_day_cloud_phase_rgb"}},
      {Kind::FireTemperature,
       "goes_fire_temperature_rgb",
       "Fire Temperature",
       {5, 6, 7},
       {"fire_temp", "fire_temperature", "fire_temperature_rgb", "goes_fire_temperature_rgb"}},
      {Kind::Dust, "goes_dust_rgb", "Dust RGB", {11, 13, 14, 15}, {"dust", "dust_rgb", "goes_dust_rgb"}},
  }};
  return rows;
}

}  // namespace

BoxedError boxed_error(std::string message) {
  return BoxedError{std::move(message)};
}

BoxedError interrupted_error() {
  return BoxedError{std::string(corvane_core::kInterruptedReason)};
}

std::expected<GoesSatelliteProduct, BoxedError> GoesSatelliteProduct::parse(std::string_view text) {
  const auto fail = [&] {
    return std::unexpected(boxed_error(fmt::format("unknown GOES satellite product: {}", text)));
  };
  std::string t = corvane_core::ascii_lowercase(corvane_core::trim_unicode_whitespace(text));
  if (t.empty()) return fail();
  // After this, "Fire-Temp" and "fire temp" both read "fire_temp".
  for (char& c : t) {
    if (c == '-' || c == ' ') c = '_';
  }
  for (const auto& row : composites()) {
    for (std::string_view alias : row.aliases) {
      if (t == alias) return of(row.kind);
    }
  }
  // Only the first matching prefix is tried: "band_x" fails at "band_", never retried as "band".
  std::string_view rest = t;
  bool matched = false;
  // Longer spellings come before their own prefixes: with "band" ahead of "band_", "band_7" would
  // leave "_7" and fail on the underscore.
  for (std::string_view prefix : {"goes_abi_band_", "abi_band_", "band_", "band", "c"}) {
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      matched = true;
      break;
    }
  }
  if (!matched) return fail();
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return fail();
  unsigned value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return fail();
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Stopping above 255 keeps the accumulator from wrapping on long digit strings, while leading
    // zeros still pass: "c0013" gives 13.
    if (value > 255) return fail();
  }
  if (value < 1 || value > 16) return fail();
  return band(static_cast<std::uint8_t>(value));
}

std::string GoesSatelliteProduct::slug() const {
  // The two-digit form, such as goes_abi_band_02 for channel 2, is accepted back by parse().
  if (kind_ == Kind::Band) return fmt::format("goes_abi_band_{:02}", channel_);
  return std::string(composites()[static_cast<std::size_t>(kind_)].slug);
}

std::string GoesSatelliteProduct::title() const {
  if (kind_ == Kind::Band) return fmt::format("Band {}", channel_);
  return std::string(composites()[static_cast<std::size_t>(kind_)].title);
}

std::vector<std::uint8_t> GoesSatelliteProduct::required_channels() const {
  if (kind_ == Kind::Band) return {channel_};
  const auto& channels = composites()[static_cast<std::size_t>(kind_)].channels;
  return {channels.begin(), channels.end()};
}

}  // namespace corvane_products::satellite::batch
