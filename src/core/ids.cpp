/*
 * Turns model and source identifiers into text and back, checks cycles and forecast hours, and
 * words the core error. Constant tables drive the identifiers: an enumerator's value is its row
 * number, so output indexes a table and a search casts the matching row back. Text typed by users
 * goes through the parse functions, which return an error value; JSON goes through the variant
 * names and throws instead. The create functions check their input before building a record,
 * whereas the JSON readers fill the fields without those checks.
 */
#include "core/ids.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/calendar.hpp"
#include "core/overloaded.hpp"
#include "core/text.hpp"

namespace corvane_core {
namespace {

// One table row, holding the two spellings of an enumerator. The views point at string literals,
// so they stay valid for the whole run.
struct Names {
  std::string_view variant;
  std::string_view slug;
};

// Rows must follow the order of ModelId, because nothing but the position ties a row to its
// enumerator. Swapping two rows would silently rename both models. A surplus row fails to compile,
// but a missing one only leaves an empty row at the end.
constexpr std::array<Names, kModelCount> kModelNames{{
    {"Hrrr", "hrrr"},
    {"HrrrAk", "hrrr-ak"},
    {"Gfs", "gfs"},
    {"Gdas", "gdas"},
    {"Gefs", "gefs"},
    {"Aigfs", "aigfs"},
    {"Aigefs", "aigefs"},
    {"Hgefs", "hgefs"},
    {"EcmwfOpenData", "ecmwf-open-data"},
    {"Aifs", "aifs"},
    {"Rap", "rap"},
    {"Nam", "nam"},
    {"Hiresw", "hiresw"},
    {"Href", "href"},
    {"Sref", "sref"},
    {"Rtma", "rtma"},
    {"Urma", "urma"},
    {"Nbm", "nbm"},
    {"RrfsA", "rrfs-a"},
    {"RrfsPublic", "rrfs-public"},
    {"Refs", "refs"},
    {"RrfsFireWx", "rrfs-firewx"},
    {"WrfGdex", "wrf"},
}};

// Tied to SourceId by position in the same way, so a new source needs its row at the matching
// place here and in kSourceAliases.
constexpr std::array<Names, kSourceCount> kSourceNames{{
    {"Aws", "aws"},
    {"Nomads", "nomads"},
    {"Google", "google"},
    {"Azure", "azure"},
    {"Ecmwf", "ecmwf"},
    {"Ncei", "ncei"},
    {"Gdex", "gdex"},
    {"AifsInference", "aifs-inference"},
    {"Earth2Archive", "earth2-archive"},
}};

// Further accepted names, per variant (exact lists; no other spelling is accepted).
constexpr std::string_view kHrrrAk[] = {"hrrrak", "hrrr_ak", "hrrr-alaska", "hrrr_alaska"};
// Aliases are written in lower case because the parsers lower the input before comparing; an entry
// with a capital letter could never match.
constexpr std::string_view kGfs[] = {"gfs-0p25", "gfs_0p25", "gfs-0.25", "gfs_0.25"};
constexpr std::string_view kGdas[] = {"gdas-0p25", "gdas_0p25", "gdas-0.25", "gdas_0.25"};
constexpr std::string_view kGefs[] = {"gefs-ens", "gefs_ens", "gefs-ensemble"};
constexpr std::string_view kAigfs[] = {"ai-gfs", "ai_gfs"};
constexpr std::string_view kAigefs[] = {"ai-gefs", "ai_gefs"};
constexpr std::string_view kHgefs[] = {"hybrid-gefs", "hybrid_gefs", "hybrid-ai-gefs", "hybrid_ai_gefs"};
constexpr std::string_view kEcmwf[] = {"ecmwf_open_data", "ecmwf", "ifs",     "ecmwf-ifs",
                                       "ecmwf_ifs",       "euro",  "european"};
constexpr std::string_view kAifs[] = {"aifsv2",      "aifs-v2",        "aifs-single",
                                      "aifs_single", "aifs_single_v2", "aifs-single-1.1"};
constexpr std::string_view kHiresw[] = {"hires", "hires-window", "hires_window"};
constexpr std::string_view kHref[] = {"hrefconus", "href-conus", "href_conus"};
constexpr std::string_view kRtma[] = {"rtma2p5", "rtma-2p5", "rtma_2p5"};
constexpr std::string_view kUrma[] = {"urma2p5", "urma-2p5", "urma_2p5"};
constexpr std::string_view kNbm[] = {"blend", "national-blend", "national_blend"};
constexpr std::string_view kRrfsA[] = {"rrfsa", "rrfs_a"};
constexpr std::string_view kRrfsPublic[] = {"rrfs_public", "rrfspublic", "rrfs-prototype", "rrfs_prototype"};
constexpr std::string_view kRefs[] = {"rrfs-ensemble", "rrfs_ensemble"};
constexpr std::string_view kFireWx[] = {"rrfs_firewx", "rrfsfirewx", "firewx", "fire-weather"};
constexpr std::string_view kWrf[] = {"wrf-arw", "wrf_arw", "wrfgdex", "wrf-gdex", "wrf_gdex"};

// Also indexed by the ModelId value. An empty entry keeps the place of a model without aliases:
// entries 10 and 11 stand for Rap and Nam, so dropping one would shift the aliases of every later
// model.
constexpr std::array<std::span<const std::string_view>, kModelCount> kModelAliases{{
    {},      kHrrrAk, kGfs, kGdas, kGefs, kAigfs, kAigefs, kHgefs,      kEcmwf, kAifs,   {},   {},
    kHiresw, kHref,   {},   kRtma, kUrma, kNbm,   kRrfsA,  kRrfsPublic, kRefs,  kFireWx, kWrf,
}};

constexpr std::string_view kAifsInference[] = {"aifs_inference",  "aifsinference",    "inferenced-aifs",
                                               "inferenced_aifs", "aifsv2-inference", "aifsv2_inference"};
constexpr std::string_view kEarth2[] = {"earth2_archive", "earth2archive", "earth2"};

// The first seven sources are known by their slug alone; their empty entries keep the last two at
// positions 7 and 8.
constexpr std::array<std::span<const std::string_view>, kSourceCount> kSourceAliases{{
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    kAifsInference,
    kEarth2,
}};

// Copies the variant column into an array of its own, since a span needs the names side by side in
// memory and the rows alternate them with slugs.
template <std::size_t N>
constexpr std::array<std::string_view, N> variant_list(const std::array<Names, N>& names) {
  std::array<std::string_view, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = names[i].variant;
  return out;
}
// Built at compile time from the name tables, so the lists offered to callers and quoted in JSON
// errors can't drift from them.
constexpr auto kModelVariants = variant_list(kModelNames);
constexpr auto kSourceVariants = variant_list(kSourceNames);

// Expects text that is already trimmed and lowered. Rows are searched in order, slug before
// aliases, and the first hit wins, so a spelling listed under two rows would go to the earlier
// one. For models, "euro" is found among the aliases of row 8 and gives EcmwfOpenData. The shared
// N makes the compiler insist that both tables have the same length.
template <class Id, std::size_t N>
std::optional<Id> match_name(std::string_view lowered, const std::array<Names, N>& names,
                             const std::array<std::span<const std::string_view>, N>& alias_table) {
  for (std::size_t i = 0; i < N; ++i) {
    if (lowered == names[i].slug) return static_cast<Id>(i);
    for (auto alias : alias_table[i])
      if (lowered == alias) return static_cast<Id>(i);
  }
  return std::nullopt;
}

// The caller must have checked that the text holds digits only. Leading zeros do no harm: "02"
// gives 0 * 10 + 0, then 0 * 10 + 2 = 2. There is no overflow check; the date fields passed in
// have at most four digits.
unsigned digits_value(std::string_view s) {
  unsigned v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

// Compares against the character range directly, so the locale plays no part and bytes above 127
// are refused. Empty text passes, which is why callers test the length as well.
bool all_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Supplies the type word for the invalid-type error. The library stores signed and unsigned
// integers as separate kinds, and both are reported as "integer".
std::string json_kind_name(nlohmann::json::value_t t) {
  using V = nlohmann::json::value_t;
  switch (t) {
    case V::null:
      return "null";
    case V::boolean:
      return "boolean";
    case V::number_integer:
    case V::number_unsigned:
      return "integer";
    case V::number_float:
      return "floating point";
    case V::string:
      return "string";
    case V::array:
      return "sequence";
    case V::object:
      return "map";
    // Catches the library's remaining kinds, binary and discarded.
    default:
      return "value";
  }
}

// Shared by models and sources and by both JSON classes; the lookup function and the name list
// passed in must belong to the same enumeration. The number 5 in place of a model throws "invalid
// type: integer, expected enum ModelId".
template <class Json, class Id, std::size_t N>
Id read_variant(const Json& j, const std::array<std::string_view, N>& variants,
                std::optional<Id> (*lookup)(std::string_view), std::string_view enum_name) {
  // Tested before get_ref, which would otherwise throw the library's own type error instead of the
  // std::invalid_argument callers are promised.
  if (!j.is_string())
    throw std::invalid_argument(
        fmt::format("invalid type: {}, expected enum {}", json_kind_name(j.type()), enum_name));
  const auto& s = j.template get_ref<const std::string&>();
  if (auto id = lookup(s)) return *id;
  // Slugs end up here too: "hrrr" is not a variant name, because the lookup is case-sensitive and
  // knows only "Hrrr".
  throw std::invalid_argument(unknown_variant_message(s, variants));
}

template <class Json>
void cycle_to_json(Json& j, const CycleSpec& v) {
  // Starting from a fresh object discards whatever j held before, so no stale keys survive.
  j = Json::object();
  j["date_yyyymmdd"] = v.date_yyyymmdd;
  j["hour_utc"] = v.hour_utc;
}

// A missing key or a value of the wrong type throws one of the library's exceptions. The date is
// assigned first, so v may be partly changed when the hour then fails.
template <class Json>
void cycle_from_json(const Json& j, CycleSpec& v) {
  v.date_yyyymmdd = j.at("date_yyyymmdd").template get<std::string>();
  v.hour_utc = j.at("hour_utc").template get<std::uint8_t>();
}

template <class Json>
void request_to_json(Json& j, const ModelRunRequest& v) {
  j = Json::object();
  j["model"] = variant_name(v.model);
  // Built with the same Json class as the outer object, so an ordered_json keeps its key order at
  // the inner level as well.
  Json cycle;
  cycle_to_json(cycle, v.cycle);
  j["cycle"] = std::move(cycle);
  j["forecast_hour"] = v.forecast_hour;
  j["product"] = v.product;
}

template <class Json>
void request_from_json(const Json& j, ModelRunRequest& v) {
  // The model is read through read_variant, so a bad name throws std::invalid_argument, while the
  // fields below raise the library's own exceptions.
  v.model = read_variant<Json, ModelId>(j.at("model"), kModelVariants, &model_from_variant_name, "ModelId");
  cycle_from_json(j.at("cycle"), v.cycle);
  v.forecast_hour = j.at("forecast_hour").template get<std::uint16_t>();
  v.product = j.at("product").template get<std::string>();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CorvaneError

std::string_view CorvaneError::variant_name() const {
  // Indexed by the position of the active alternative, so the order must match the type list in
  // CorvaneError's base class and its Kind enumeration. A new error has to be added at the same
  // place in all three.
  static constexpr std::string_view kNames[] = {
      "InvalidGridShape",    "InvalidFieldDataLength", "UnknownModel",      "UnknownSource",
      "InvalidCycleDate",    "InvalidCycleHour",       "InvalidTimeStamp",  "InvalidForecastHour",
      "EmptyPressureLevels", "InvalidPressureLevel",   "EmptyHybridLevels", "InvalidHybridLevel",
  };
  return kNames[index()];
}

std::string CorvaneError::message() const {
  using namespace core_error;
  // There is no catch-all branch, so an alternative added to the error needs its own wording here
  // and in debug().
  return visit(Overloaded{
      [](const InvalidGridShape& e) { return fmt::format("invalid grid shape: nx={}, ny={}", e.nx, e.ny); },
      [](const InvalidFieldDataLength& e) {
        return fmt::format("invalid field data length: expected {}, got {}", e.expected, e.actual);
      },
      [](const UnknownModel& e) { return fmt::format("unknown model '{}'", e.text); },
      [](const UnknownSource& e) { return fmt::format("unknown source '{}'", e.text); },
      [](const InvalidCycleDate& e) {
        return fmt::format("invalid cycle date '{}', expected YYYYMMDD", e.text);
      },
      [](const InvalidCycleHour& e) { return fmt::format("invalid cycle hour {}, expected 0..23", e.hour); },
      [](const InvalidTimeStamp& e) {
        return fmt::format("invalid UTC timestamp '{}', expected YYYY-MM-DDTHH:MM:SSZ", e.text);
      },
      [](const InvalidForecastHour& e) { return fmt::format("invalid forecast hour {}", e.forecast_hour); },
      [](const EmptyPressureLevels&) {
        return std::string("pressure-level volume requires at least one level");
      },
      [](const InvalidPressureLevel& e) {
        // Floats are worded by a different helper here than in debug(), so the two texts may spell
        // the same level differently.
        return fmt::format("invalid pressure level at index {}: {}", e.index, format_f32_plain(e.value));
      },
      [](const EmptyHybridLevels&) { return std::string("hybrid-level volume requires at least one level"); },
      [](const InvalidHybridLevel& e) {
        return fmt::format("invalid hybrid level at index {}: {}", e.index, e.value);
      },
  });
}

std::string CorvaneError::debug() const {
  using namespace core_error;
  const auto name = variant_name();
  // Shared by the four errors that carry text. Quoting happens in debug_quote, so the format
  // string adds only the parentheses.
  const auto quoted = [&](const std::string& text) { return fmt::format("{}({})", name, debug_quote(text)); };
  return visit(Overloaded{
      [&](const InvalidGridShape& e) { return fmt::format("{} {{ nx: {}, ny: {} }}", name, e.nx, e.ny); },
      [&](const InvalidFieldDataLength& e) {
        return fmt::format("{} {{ expected: {}, actual: {} }}", name, e.expected, e.actual);
      },
      [&](const UnknownModel& e) { return quoted(e.text); },
      [&](const UnknownSource& e) { return quoted(e.text); },
      [&](const InvalidCycleDate& e) { return quoted(e.text); },
      [&](const InvalidTimeStamp& e) { return quoted(e.text); },
      [&](const InvalidCycleHour& e) { return fmt::format("{}({})", name, e.hour); },
      [&](const InvalidForecastHour& e) { return fmt::format("{}({})", name, e.forecast_hour); },
      [&](const EmptyPressureLevels&) { return std::string(name); },
      [&](const EmptyHybridLevels&) { return std::string(name); },
      [&](const InvalidPressureLevel& e) {
        return fmt::format("{} {{ index: {}, value: {} }}", name, e.index, format_f32_debug(e.value));
      },
      [&](const InvalidHybridLevel& e) {
        return fmt::format("{} {{ index: {}, value: {} }}", name, e.index, e.value);
      },
  });
}

// ---------------------------------------------------------------------------------------------
// Identifiers

const std::array<ModelId, kModelCount>& all_models() {
  // Filled at compile time by casting 0 to kModelCount - 1, which relies on the enumerators having
  // no explicit values or gaps. Being static, the array outlives the reference returned.
  static constexpr auto kAll = [] {
    std::array<ModelId, kModelCount> a{};
    for (std::size_t i = 0; i < kModelCount; ++i) a[i] = static_cast<ModelId>(i);
    return a;
  }();
  return kAll;
}

const std::array<SourceId, kSourceCount>& all_sources() {
  // Depends in the same way on kSourceCount matching the number of enumerators.
  static constexpr auto kAll = [] {
    std::array<SourceId, kSourceCount> a{};
    for (std::size_t i = 0; i < kSourceCount; ++i) a[i] = static_cast<SourceId>(i);
    return a;
  }();
  return kAll;
}

std::string_view slug(ModelId model) {
  // The bounds-checked at() matters for values made by a cast: static_cast<ModelId>(23) throws
  // std::out_of_range instead of reading past the table.
  return kModelNames.at(static_cast<std::size_t>(model)).slug;
}
std::string_view variant_name(ModelId model) {
  return kModelNames.at(static_cast<std::size_t>(model)).variant;
}
std::string_view slug(SourceId source) {
  return kSourceNames.at(static_cast<std::size_t>(source)).slug;
}
std::string_view variant_name(SourceId source) {
  return kSourceNames.at(static_cast<std::size_t>(source)).variant;
}
// The span is empty for a model without aliases, so callers can loop over it without a special
// case.
std::span<const std::string_view> aliases(ModelId model) {
  return kModelAliases.at(static_cast<std::size_t>(model));
}
std::span<const std::string_view> aliases(SourceId source) {
  return kSourceAliases.at(static_cast<std::size_t>(source));
}
// Hands out a view of the static list, with no copy made and nothing for the caller to free.
std::span<const std::string_view> model_variant_names() {
  return kModelVariants;
}
std::span<const std::string_view> source_variant_names() {
  return kSourceVariants;
}

// Normalises the text first, so " HRRR_AK " becomes "hrrr_ak" and matches an alias of HrrrAk. The
// error carries this normalised text, not what the user typed.
std::expected<ModelId, CorvaneError> parse_model_id(std::string_view text) {
  const std::string lowered = ascii_lowercase(trim_unicode_whitespace(text));
  // Blank input skips the search and is reported as an unknown model with empty text.
  if (!lowered.empty())
    if (auto id = match_name<ModelId>(lowered, kModelNames, kModelAliases)) return *id;
  return std::unexpected(CorvaneError::unknown_model(lowered));
}

// Models and sources have separate name spaces: "ecmwf" is a slug here and gives SourceId::Ecmwf,
// whereas parse_model_id takes it as an alias of EcmwfOpenData.
std::expected<SourceId, CorvaneError> parse_source_id(std::string_view text) {
  const std::string lowered = ascii_lowercase(trim_unicode_whitespace(text));
  if (!lowered.empty())
    if (auto id = match_name<SourceId>(lowered, kSourceNames, kSourceAliases)) return *id;
  return std::unexpected(CorvaneError::unknown_source(lowered));
}

// Compares the text as given, with no trimming or lowering, so stored records must carry the exact
// spelling that variant_name() writes.
std::optional<ModelId> model_from_variant_name(std::string_view name) {
  for (std::size_t i = 0; i < kModelCount; ++i)
    if (kModelNames[i].variant == name) return static_cast<ModelId>(i);
  return std::nullopt;
}

std::optional<SourceId> source_from_variant_name(std::string_view name) {
  for (std::size_t i = 0; i < kSourceCount; ++i)
    if (kSourceNames[i].variant == name) return static_cast<SourceId>(i);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Cycles and run requests

std::expected<void, CorvaneError> validate_cycle_date(std::string_view date) {
  // Every failure reports the whole date, not the part that was wrong.
  auto fail = [&] { return std::unexpected(CorvaneError::invalid_cycle_date(std::string(date))); };
  // Must come first: the fixed offsets below need eight characters, and digits_value needs digits.
  if (date.size() != 8 || !all_ascii_digits(date)) return fail();
  const unsigned year = digits_value(date.substr(0, 4));
  const unsigned month = digits_value(date.substr(4, 2));
  const unsigned day = digits_value(date.substr(6, 2));
  if (month < 1 || month > 12) return fail();
  // The month is known to be 1 to 12 by now, as days_in_month needs a real month. "20230229" fails
  // because that February has 28 days, while "20240229" passes.
  if (day < 1 || day > days_in_month(year, month)) return fail();
  return {};
}

std::expected<CycleSpec, CorvaneError> CycleSpec::create(std::string date_yyyymmdd, std::uint8_t hour_utc) {
  // Text of the wrong shape is moved into the error here, so the call below can fail only on the
  // calendar.
  if (date_yyyymmdd.size() != 8 || !all_ascii_digits(date_yyyymmdd))
    return std::unexpected(CorvaneError::invalid_cycle_date(std::move(date_yyyymmdd)));
  // The check takes a view and leaves the string intact, so it can still be moved into the result
  // at the end.
  if (auto ok = validate_cycle_date(date_yyyymmdd); !ok) return std::unexpected(ok.error());
  if (hour_utc >= 24) return std::unexpected(CorvaneError::invalid_cycle_hour(hour_utc));
  return CycleSpec{std::move(date_yyyymmdd), hour_utc};
}

// Dates have a fixed width with leading zeros, so text order is time order: "20231231" sorts
// before "20240101". That holds only for valid dates; records read from JSON are not checked.
// Equality is defined separately but covers the same two fields, so the two agree.
std::strong_ordering operator<=>(const CycleSpec& a, const CycleSpec& b) {
  if (auto c = a.date_yyyymmdd.compare(b.date_yyyymmdd); c != 0)
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.hour_utc <=> b.hour_utc;
}

std::expected<ModelRunRequest, CorvaneError> ModelRunRequest::create(ModelId model, CycleSpec cycle,
                                                                     std::uint16_t forecast_hour,
                                                                     std::string product) {
  // The limit is the first hour refused: 999 passes and 1000 fails for most models, while for Aifs
  // 43848 is the last one accepted.
  const std::uint16_t limit = model == ModelId::Aifs ? kAifsForecastHourLimit : kForecastHourLimit;
  if (forecast_hour >= limit) return std::unexpected(CorvaneError::invalid_forecast_hour(forecast_hour));
  // Only the forecast hour is checked. The cycle is taken as given, so it should come from
  // CycleSpec::create, and any product text is accepted, even an empty one.
  return ModelRunRequest{model, std::move(cycle), forecast_hour, std::move(product)};
}

// ---------------------------------------------------------------------------------------------
// nlohmann JSON forms

void to_json(nlohmann::json& j, ModelId v) {
  // Writes the variant name, not the slug, so that from_json can read it back.
  j = variant_name(v);
}
// json and ordered_json are distinct types, and the library looks for an overload taking exactly
// the one in use, hence the pairs throughout this section.
void to_json(nlohmann::ordered_json& j, ModelId v) {
  j = variant_name(v);
}
void from_json(const nlohmann::json& j, ModelId& v) {
  // A bad value throws before the assignment, so v keeps its old value.
  v = read_variant<nlohmann::json, ModelId>(j, kModelVariants, &model_from_variant_name, "ModelId");
}
void from_json(const nlohmann::ordered_json& j, ModelId& v) {
  v = read_variant<nlohmann::ordered_json, ModelId>(j, kModelVariants, &model_from_variant_name, "ModelId");
}
void to_json(nlohmann::json& j, SourceId v) {
  j = variant_name(v);
}
void to_json(nlohmann::ordered_json& j, SourceId v) {
  j = variant_name(v);
}
void from_json(const nlohmann::json& j, SourceId& v) {
  v = read_variant<nlohmann::json, SourceId>(j, kSourceVariants, &source_from_variant_name, "SourceId");
}
void from_json(const nlohmann::ordered_json& j, SourceId& v) {
  v = read_variant<nlohmann::ordered_json, SourceId>(j, kSourceVariants, &source_from_variant_name,
                                                     "SourceId");
}
// These overloads only pick the JSON class; the shared templates above do the work, so a change of
// format belongs there and reaches both classes.
void to_json(nlohmann::json& j, const CycleSpec& v) {
  cycle_to_json(j, v);
}
void to_json(nlohmann::ordered_json& j, const CycleSpec& v) {
  cycle_to_json(j, v);
}
void from_json(const nlohmann::json& j, CycleSpec& v) {
  cycle_from_json(j, v);
}
void from_json(const nlohmann::ordered_json& j, CycleSpec& v) {
  cycle_from_json(j, v);
}
void to_json(nlohmann::json& j, const ModelRunRequest& v) {
  request_to_json(j, v);
}
void to_json(nlohmann::ordered_json& j, const ModelRunRequest& v) {
  request_to_json(j, v);
}
// A forecast hour of 1000 for Hrrr is accepted here though create would refuse it; code that needs
// a checked request must go through create.
void from_json(const nlohmann::json& j, ModelRunRequest& v) {
  request_from_json(j, v);
}
void from_json(const nlohmann::ordered_json& j, ModelRunRequest& v) {
  request_from_json(j, v);
}

}  // namespace corvane_core
