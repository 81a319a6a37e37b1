// Model, source and cycle identifiers, run requests and the shared core error.
//
// Every identifier has three text forms that are never interchanged:
//   - the slug (display form): what users type, what paths, reports and messages show;
//   - the variant name: what debug output and the system's own JSON records carry;
//   - the further aliases the text parsers accept.
//
// Constructors that validate caller input are named `create` (C++ reserves `new`):
// `CycleSpec::create`, `ModelRunRequest::create`. Records read back from the system's own cache
// files are built field by field, as stored, without validation.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error_variant.hpp"

namespace corvane_core {

// ---------------------------------------------------------------------------------------------
// CorvaneError: the closed error enumeration of the core.

namespace core_error {
struct InvalidGridShape {
  std::size_t nx;
  std::size_t ny;
  friend bool operator==(const InvalidGridShape&, const InvalidGridShape&) = default;
};
struct InvalidFieldDataLength {
  std::size_t expected;
  std::size_t actual;
  friend bool operator==(const InvalidFieldDataLength&, const InvalidFieldDataLength&) = default;
};
struct UnknownModel {
  std::string text;
  friend bool operator==(const UnknownModel&, const UnknownModel&) = default;
};
struct UnknownSource {
  std::string text;
  friend bool operator==(const UnknownSource&, const UnknownSource&) = default;
};
struct InvalidCycleDate {
  std::string text;
  friend bool operator==(const InvalidCycleDate&, const InvalidCycleDate&) = default;
};
struct InvalidCycleHour {
  std::uint8_t hour;
  friend bool operator==(const InvalidCycleHour&, const InvalidCycleHour&) = default;
};
struct InvalidTimeStamp {
  std::string text;
  friend bool operator==(const InvalidTimeStamp&, const InvalidTimeStamp&) = default;
};
struct InvalidForecastHour {
  std::uint16_t forecast_hour;
  friend bool operator==(const InvalidForecastHour&, const InvalidForecastHour&) = default;
};
struct EmptyPressureLevels {
  friend bool operator==(const EmptyPressureLevels&, const EmptyPressureLevels&) = default;
};
struct InvalidPressureLevel {
  std::size_t index;
  float value;
  friend bool operator==(const InvalidPressureLevel&, const InvalidPressureLevel&) = default;
};
struct EmptyHybridLevels {
  friend bool operator==(const EmptyHybridLevels&, const EmptyHybridLevels&) = default;
};
struct InvalidHybridLevel {
  std::size_t index;
  std::uint16_t value;
  friend bool operator==(const InvalidHybridLevel&, const InvalidHybridLevel&) = default;
};
}  // namespace core_error

class CorvaneError
    : public ErrorVariant<CorvaneError, core_error::InvalidGridShape, core_error::InvalidFieldDataLength,
                          core_error::UnknownModel, core_error::UnknownSource, core_error::InvalidCycleDate,
                          core_error::InvalidCycleHour, core_error::InvalidTimeStamp,
                          core_error::InvalidForecastHour, core_error::EmptyPressureLevels,
                          core_error::InvalidPressureLevel, core_error::EmptyHybridLevels,
                          core_error::InvalidHybridLevel> {
 public:
  using ErrorVariant::ErrorVariant;
  using InvalidGridShape = core_error::InvalidGridShape;
  using InvalidFieldDataLength = core_error::InvalidFieldDataLength;
  using UnknownModel = core_error::UnknownModel;
  using UnknownSource = core_error::UnknownSource;
  using InvalidCycleDate = core_error::InvalidCycleDate;
  using InvalidCycleHour = core_error::InvalidCycleHour;
  using InvalidTimeStamp = core_error::InvalidTimeStamp;
  using InvalidForecastHour = core_error::InvalidForecastHour;
  using EmptyPressureLevels = core_error::EmptyPressureLevels;
  using InvalidPressureLevel = core_error::InvalidPressureLevel;
  using EmptyHybridLevels = core_error::EmptyHybridLevels;
  using InvalidHybridLevel = core_error::InvalidHybridLevel;

  // Variant order.
  enum class Kind : std::uint8_t {
    InvalidGridShape,
    InvalidFieldDataLength,
    UnknownModel,
    UnknownSource,
    InvalidCycleDate,
    InvalidCycleHour,
    InvalidTimeStamp,
    InvalidForecastHour,
    EmptyPressureLevels,
    InvalidPressureLevel,
    EmptyHybridLevels,
    InvalidHybridLevel,
  };

  static CorvaneError invalid_grid_shape(std::size_t nx, std::size_t ny) { return InvalidGridShape{nx, ny}; }
  static CorvaneError invalid_field_data_length(std::size_t expected, std::size_t actual) {
    return InvalidFieldDataLength{expected, actual};
  }
  static CorvaneError unknown_model(std::string text) { return UnknownModel{std::move(text)}; }
  static CorvaneError unknown_source(std::string text) { return UnknownSource{std::move(text)}; }
  static CorvaneError invalid_cycle_date(std::string text) { return InvalidCycleDate{std::move(text)}; }
  static CorvaneError invalid_cycle_hour(std::uint8_t hour) { return InvalidCycleHour{hour}; }
  static CorvaneError invalid_time_stamp(std::string text) { return InvalidTimeStamp{std::move(text)}; }
  static CorvaneError invalid_forecast_hour(std::uint16_t forecast_hour) {
    return InvalidForecastHour{forecast_hour};
  }
  static CorvaneError empty_pressure_levels() { return EmptyPressureLevels{}; }
  static CorvaneError invalid_pressure_level(std::size_t index, float value) {
    return InvalidPressureLevel{index, value};
  }
  static CorvaneError empty_hybrid_levels() { return EmptyHybridLevels{}; }
  static CorvaneError invalid_hybrid_level(std::size_t index, std::uint16_t value) {
    return InvalidHybridLevel{index, value};
  }

  Kind kind() const { return kind_as<Kind>(); }
  // Display text, e.g. "unknown model 'foo'", "invalid pressure level at index 3: 0.0000001".
  std::string message() const;
  // Debug form: variant name with named fields in braces or the payload in parentheses, e.g.
  // `UnknownModel("x")`, `InvalidGridShape { nx: 3, ny: 2 }`, `EmptyPressureLevels`.
  std::string debug() const;
  std::string_view variant_name() const;

  friend bool operator==(const CorvaneError& a, const CorvaneError& b) { return a.value() == b.value(); }
};

// ---------------------------------------------------------------------------------------------
// ModelId: 23 models in catalogue order; the underlying value is the variant position.

enum class ModelId : std::uint8_t {
  Hrrr,
  HrrrAk,
  Gfs,
  Gdas,
  Gefs,
  Aigfs,
  Aigefs,
  Hgefs,
  EcmwfOpenData,
  Aifs,
  Rap,
  Nam,
  Hiresw,
  Href,
  Sref,
  Rtma,
  Urma,
  Nbm,
  RrfsA,
  RrfsPublic,
  Refs,
  RrfsFireWx,
  WrfGdex,
};
inline constexpr std::size_t kModelCount = 23;

// SourceId: 9 data sources in declaration order.
enum class SourceId : std::uint8_t {
  Aws,
  Nomads,
  Google,
  Azure,
  Ecmwf,
  Ncei,
  Gdex,
  AifsInference,
  Earth2Archive,
};
inline constexpr std::size_t kSourceCount = 9;

// All variants in declaration order.
const std::array<ModelId, kModelCount>& all_models();
const std::array<SourceId, kSourceCount>& all_sources();

std::string_view slug(ModelId model);            // "hrrr-ak"
std::string_view variant_name(ModelId model);    // "HrrrAk"
std::string_view slug(SourceId source);          // "earth2-archive"
std::string_view variant_name(SourceId source);  // "Earth2Archive"
// Further names the text parsers accept besides the slug, in table order.
std::span<const std::string_view> aliases(ModelId model);
std::span<const std::string_view> aliases(SourceId source);
// Variant names in declaration order (what a JSON reader's unknown-variant text lists).
std::span<const std::string_view> model_variant_names();
std::span<const std::string_view> source_variant_names();

// Text parsers: trim Unicode white space, ASCII lower-case, exact match against slug and aliases.
// Failure: UnknownModel / UnknownSource with the trimmed, lower-cased text.
std::expected<ModelId, CorvaneError> parse_model_id(std::string_view text);
std::expected<SourceId, CorvaneError> parse_source_id(std::string_view text);

// Variant-name lookups (case-sensitive, exact); used by the JSON forms.
std::optional<ModelId> model_from_variant_name(std::string_view name);
std::optional<SourceId> source_from_variant_name(std::string_view name);

// ---------------------------------------------------------------------------------------------
// CycleSpec: one model run.

struct CycleSpec {
  std::string date_yyyymmdd;  // eight ASCII digits forming a real Gregorian date
  std::uint8_t hour_utc = 0;  // 0..23

  // Checks, in this order: 8 bytes, ASCII digits only, a real date (validate_cycle_date), hour < 24.
  // A bad date and a bad hour together report the date.
  static std::expected<CycleSpec, CorvaneError> create(std::string date_yyyymmdd, std::uint8_t hour_utc);

  friend bool operator==(const CycleSpec&, const CycleSpec&) = default;
  // Date text byte-wise, then hour.
  friend std::strong_ordering operator<=>(const CycleSpec& a, const CycleSpec& b);
};

// Calendar check of an eight-digit date text (years 0000..9999, Gregorian leap rule). Any other
// text, or an impossible date, gives InvalidCycleDate with the whole text.
std::expected<void, CorvaneError> validate_cycle_date(std::string_view date_yyyymmdd);

// ---------------------------------------------------------------------------------------------
// ModelRunRequest: one file of one model run.

inline constexpr std::uint16_t kForecastHourLimit = 1000;       // first refused hour
inline constexpr std::uint16_t kAifsForecastHourLimit = 43849;  // first refused hour for aifs

struct ModelRunRequest {
  ModelId model = ModelId::Hrrr;
  CycleSpec cycle;
  std::uint16_t forecast_hour = 0;
  std::string product;  // the model's file family, e.g. "sfc", "prs", "pgrb2.0p25"

  // Refuses forecast hours of 1000 or more (43849 or more for aifs) with InvalidForecastHour.
  static std::expected<ModelRunRequest, CorvaneError> create(ModelId model, CycleSpec cycle,
                                                             std::uint16_t forecast_hour,
                                                             std::string product);

  friend bool operator==(const ModelRunRequest&, const ModelRunRequest&) = default;
};

// ---------------------------------------------------------------------------------------------
// nlohmann JSON forms. ModelId/SourceId are written and read as variant names; reading anything
// else throws std::invalid_argument whose what() is the reader's unknown-variant text
// ("unknown variant `wrf`, expected one of `Hrrr`, ...") or an invalid-type text for non-strings.
// CycleSpec: {"date_yyyymmdd", "hour_utc"}; ModelRunRequest: {"model", "cycle", "forecast_hour",
// "product"} in this order (use nlohmann::ordered_json to keep it). Reading a CycleSpec or a
// ModelRunRequest takes the values as stored (no validation), as cache records require.
// The strict positioned reader (json.hpp) has its own kinds for these types.

void to_json(nlohmann::json& j, ModelId v);
void to_json(nlohmann::ordered_json& j, ModelId v);
void from_json(const nlohmann::json& j, ModelId& v);
void from_json(const nlohmann::ordered_json& j, ModelId& v);
void to_json(nlohmann::json& j, SourceId v);
void to_json(nlohmann::ordered_json& j, SourceId v);
void from_json(const nlohmann::json& j, SourceId& v);
void from_json(const nlohmann::ordered_json& j, SourceId& v);
void to_json(nlohmann::json& j, const CycleSpec& v);
void to_json(nlohmann::ordered_json& j, const CycleSpec& v);
void from_json(const nlohmann::json& j, CycleSpec& v);
void from_json(const nlohmann::ordered_json& j, CycleSpec& v);
void to_json(nlohmann::json& j, const ModelRunRequest& v);
void to_json(nlohmann::ordered_json& j, const ModelRunRequest& v);
void from_json(const nlohmann::json& j, ModelRunRequest& v);
void from_json(const nlohmann::ordered_json& j, ModelRunRequest& v);

}  // namespace corvane_core

// Display of ModelId / SourceId writes the slug; width and alignment options are ignored.
template <>
struct fmt::formatter<corvane_core::ModelId> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Ctx>
  auto format(corvane_core::ModelId v, Ctx& ctx) const {
    const auto s = corvane_core::slug(v);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
template <>
struct fmt::formatter<corvane_core::SourceId> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Ctx>
  auto format(corvane_core::SourceId v, Ctx& ctx) const {
    const auto s = corvane_core::slug(v);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
// Display of CorvaneError is its message().
template <>
struct fmt::formatter<corvane_core::CorvaneError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const corvane_core::CorvaneError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
