/*
 * Builds the table of plot recipes and their fields once per process and answers lookups on it.
 * The Table constructor lays down base fields, then turns each RowDef into a PlotRecipe, either
 * through the field keys written in the row or by reading the slug as a statistic of a base field.
 * Texts, pattern lists and fields live in the static table, so the pointers, views and spans
 * handed out stay valid while it exists. A row that does not resolve ends the process. Provenance
 * and product metadata are worked out on request from a recipe's slug and fill field.
 */
#include "models/recipe.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "models/urls.hpp"

namespace corvane_models {

namespace {

using corvane_core::CanonicalField;
using corvane_core::FieldProduct;
using corvane_core::FieldSelector;
using corvane_core::ProbabilitySelection;
using corvane_core::VerticalSelector;
using CF = CanonicalField;
using Fam = RecipeFieldFamily;
using RS = RenderStyle;

// The table is compiled-in data; a row that does not resolve is a defect of this file, caught
// the first time the table is built (every test run builds it).
[[noreturn]] void table_defect(std::string_view what, std::string_view detail) {
  // A string_view need not end in a null character, so each text is printed with an explicit
  // length, which printf expects as an int.
  std::fprintf(stderr, "corvane_models: plot recipe table defect: %.*s '%.*s'\n",
               static_cast<int>(what.size()), what.data(), static_cast<int>(detail.size()), detail.data());
  // Since this never returns, callers can use a pointer straight after the check that reported it
  // as null.
  std::abort();
}

// Where a field sits vertically: gives both the selector's vertical and the inventory level.
struct Placement {
  enum class Kind : std::uint8_t {
    Surface,
    MeanSeaLevel,
    HeightAboveGround,
    HeightLayer,
    Isobaric,
    EntireAtmosphere,
    NominalTop,
  };
  Kind kind;
  // The meaning of a and b depends on kind. Kinds without a number, such as Surface, leave both at
  // 0 and neither conversion below reads them.
  std::uint16_t a = 0;  // metres, hPa, or layer bottom
  std::uint16_t b = 0;  // layer top
};
constexpr Placement surface{Placement::Kind::Surface};
constexpr Placement mean_sea_level{Placement::Kind::MeanSeaLevel};
constexpr Placement entire_atmosphere{Placement::Kind::EntireAtmosphere};
constexpr Placement nominal_top{Placement::Kind::NominalTop};
constexpr Placement agl(std::uint16_t metres) {
  return {Placement::Kind::HeightAboveGround, metres};
}
constexpr Placement isobaric(std::uint16_t hpa) {
  return {Placement::Kind::Isobaric, hpa};
}
constexpr Placement layer(std::uint16_t bottom, std::uint16_t top) {
  return {Placement::Kind::HeightLayer, bottom, top};
}

// Gives the vertical half of a field selector. A new Placement kind needs a case both here and in
// to_level, otherwise it ends up as the surface through the final return.
VerticalSelector to_vertical(Placement p) {
  switch (p.kind) {
    case Placement::Kind::Surface:
      return VerticalSelector::surface();
    case Placement::Kind::MeanSeaLevel:
      return VerticalSelector::mean_sea_level();
    case Placement::Kind::HeightAboveGround:
      return VerticalSelector::height_above_ground_meters(p.a);
    case Placement::Kind::HeightLayer:
      return VerticalSelector::height_above_ground_layer_meters(p.a, p.b);
    case Placement::Kind::Isobaric:
      return VerticalSelector::isobaric_hpa(p.a);
    case Placement::Kind::EntireAtmosphere:
      return VerticalSelector::entire_atmosphere();
    case Placement::Kind::NominalTop:
      return VerticalSelector::nominal_top();
  }
  return VerticalSelector::surface();
}

// Gives the level used for the inventory. A single height or pressure is kept as its value, so
// agl(2) becomes HeightAboveGround with 2. A layer keeps only its kind: the bounds 2000 and 5000
// of updraft helicity survive in the selector, not here.
InventoryLevel to_level(Placement p) {
  using K = InventoryLevelKind;
  switch (p.kind) {
    case Placement::Kind::Surface:
      return {K::Surface, std::nullopt};
    case Placement::Kind::MeanSeaLevel:
      return {K::MeanSeaLevel, std::nullopt};
    case Placement::Kind::HeightAboveGround:
      return {K::HeightAboveGround, p.a};
    case Placement::Kind::HeightLayer:
      return {K::HeightLayer, std::nullopt};
    case Placement::Kind::Isobaric:
      return {K::Isobaric, p.a};
    case Placement::Kind::EntireAtmosphere:
      return {K::EntireAtmosphere, std::nullopt};
    case Placement::Kind::NominalTop:
      return {K::NominalTop, std::nullopt};
  }
  return {K::Surface, std::nullopt};
}

// ---------------------------------------------------------------------------------------------
// Ensemble-statistic fields. Each is a base field with another product, a prefixed key, a title
// wrapping the base title and, for a few families, other inventory patterns.

enum class EnsembleFamily : std::uint8_t {
  GefsMean,
  GefsSpread,
  AigefsSpread,
  HgefsSpread,
  HrefMean,
  HrefSpread,
  RefsSpread,
  Qmd,
  QmdProbability,
  HrefProbability,
  RefsProbability,
  SrefProbability,
};

// Decides how a slug's tail is read, which style the recipe gets and which helicity patterns
// apply. A probability family missing from this list would have its threshold rejected as an
// unexpected slug tail.
bool is_probability_family(EnsembleFamily f) {
  return f == EnsembleFamily::QmdProbability || f == EnsembleFamily::HrefProbability ||
         f == EnsembleFamily::RefsProbability || f == EnsembleFamily::SrefProbability;
}

// What an ensemble field computes from its base.
struct EnsembleStat {
  // StdDev and Spread are separate products although titles may say "Spread" for both. Only
  // Percentile uses the percentile member, and only Below and Above use the threshold.
  enum class Kind : std::uint8_t { Mean, StdDev, Spread, Percentile, Below, Above };
  Kind kind;
  std::uint8_t percentile = 0;
  // A view into the slug text, which is compiled-in data, so nothing has to be copied.
  std::string_view threshold;  // as written in the slug, e.g. "273p15k"
};

// The quantity words of ensemble slugs.
struct QuantityWord {
  std::string_view word;      // in the slug
  std::string_view base_key;  // the base field
  std::string_view key_part;  // what the ensemble key embeds
  RenderStyle style;
};
// Two words may lead to one field: "pwat" and "precipitable_water" share a base and a key part.
// Only "uh_2to5km" has a key part that differs from its base key, so its ensemble keys carry the
// layer.
constexpr std::array<QuantityWord, 16> kQuantityWords = {{
    {"2m_temperature", "temperature_2m_agl", "temperature_2m_agl", RS::WeatherTemperature},
    {"2m_dewpoint", "dewpoint_2m_agl", "dewpoint_2m_agl", RS::WeatherDewpoint},
    {"2m_relative_humidity", "relative_humidity_2m_agl", "relative_humidity_2m_agl", RS::WeatherRh},
    {"10m_wind_gust", "wind_gust_10m_agl", "wind_gust_10m_agl", RS::WeatherWindGust},
    {"10m_wind_speed", "wind_speed_10m_agl", "wind_speed_10m_agl", RS::WeatherWinds},
    {"500mb_height", "height_500mb", "height_500mb", RS::WeatherHeight},
    {"500mb_temperature", "temperature_500mb", "temperature_500mb", RS::WeatherTemperature},
    {"850mb_temperature", "temperature_850mb", "temperature_850mb", RS::WeatherTemperature},
    {"mslp", "pressure_reduced_to_mean_sea_level", "pressure_reduced_to_mean_sea_level", RS::WeatherPressure},
    {"pwat", "precipitable_water", "precipitable_water", RS::WeatherPrecipitableWater},
    {"precipitable_water", "precipitable_water", "precipitable_water", RS::WeatherPrecipitableWater},
    {"visibility", "visibility_surface", "visibility_surface", RS::WeatherVisibility},
    {"cloud_cover", "total_cloud_cover", "total_cloud_cover", RS::WeatherCloudCover},
    {"qpf", "total_qpf", "total_qpf", RS::WeatherQpf},
    {"uh_2to5km", "updraft_helicity", "updraft_helicity_2to5km", RS::WeatherUh},
    {"6h_qpf", "6h_qpf", "6h_qpf", RS::WeatherQpf},
}};

// Slug prefixes of the rows whose field follows from the slug. Longer prefixes first.
struct SlugFamily {
  std::string_view slug_prefix;
  EnsembleFamily family;
};
// The first matching prefix wins. If "nbm_qmd_" stood before "nbm_qmd_prob_", a probability slug
// would be taken as Qmd, its remainder would start with "prob_", and no quantity word would fit.
constexpr std::array<SlugFamily, 10> kSlugFamilies = {{
    {"nbm_qmd_prob_", EnsembleFamily::QmdProbability},
    {"nbm_qmd_", EnsembleFamily::Qmd},
    {"aigefs_spr_", EnsembleFamily::AigefsSpread},
    {"hgefs_spr_", EnsembleFamily::HgefsSpread},
    {"href_sprd_", EnsembleFamily::HrefSpread},
    {"href_mean_", EnsembleFamily::HrefMean},
    {"href_prob_", EnsembleFamily::HrefProbability},
    {"refs_sprd_", EnsembleFamily::RefsSpread},
    {"refs_prob_", EnsembleFamily::RefsProbability},
    {"sref_prob_", EnsembleFamily::SrefProbability},
}};

// Used to recognise ensemble recipes, not to parse them. It also holds "gefs_avg_" and
// "gefs_spr_", which have no entry in kSlugFamilies, so rows with those prefixes must name their
// fields. "nbm_qmd_" covers the probability slugs too.
constexpr std::array<std::string_view, 11> kEnsemblePrefixes = {
    "nbm_qmd_",   "sref_prob_", "aigefs_spr_", "hgefs_spr_", "href_sprd_", "href_prob_",
    "href_mean_", "refs_sprd_", "refs_prob_",  "gefs_avg_",  "gefs_spr_",
};

// Key prefixes are spelled differently from slug prefixes: slug "href_sprd_2m_temperature" gives
// the key "href_spread_temperature_2m_agl". The GEFS prefixes must stay equal to the constants in
// Table::use, which takes such keys apart again.
std::string_view family_key_prefix(EnsembleFamily f) {
  switch (f) {
    case EnsembleFamily::GefsMean:
      return "gefs_mean_";
    case EnsembleFamily::GefsSpread:
      return "gefs_spread_";
    case EnsembleFamily::AigefsSpread:
      return "aigefs_spread_";
    case EnsembleFamily::HgefsSpread:
      return "hgefs_spread_";
    case EnsembleFamily::HrefMean:
      return "href_mean_";
    case EnsembleFamily::HrefSpread:
      return "href_spread_";
    case EnsembleFamily::RefsSpread:
      return "refs_spread_";
    case EnsembleFamily::Qmd:
      return "qmd_";
    case EnsembleFamily::QmdProbability:
      return "qmd_probability_";
    case EnsembleFamily::HrefProbability:
      return "href_probability_";
    case EnsembleFamily::RefsProbability:
      return "refs_probability_";
    case EnsembleFamily::SrefProbability:
      return "sref_probability_";
  }
  return "";
}

// This text opens the titles of ensemble fields. Families of one system share a label, and the
// rest of the title tells mean, spread and probability apart.
std::string_view family_label(EnsembleFamily f) {
  switch (f) {
    case EnsembleFamily::GefsMean:
    case EnsembleFamily::GefsSpread:
      return "GEFS";
    case EnsembleFamily::AigefsSpread:
      return "AI-GEFS";
    case EnsembleFamily::HgefsSpread:
      return "HGEFS";
    case EnsembleFamily::HrefMean:
    case EnsembleFamily::HrefSpread:
    case EnsembleFamily::HrefProbability:
      return "HREF";
    case EnsembleFamily::RefsSpread:
    case EnsembleFamily::RefsProbability:
      return "REFS";
    case EnsembleFamily::Qmd:
    case EnsembleFamily::QmdProbability:
      return "NBM QMD";
    case EnsembleFamily::SrefProbability:
      return "SREF";
  }
  return "";
}

// "273p15k" -> number "273.15", unit "K"; "17p4911ms" -> "17.4911", "m/s"; "25" -> "25", "".
struct Threshold {
  std::string number;
  std::string_view unit;
  std::int64_t milli = 0;  // the number times 1000, rounded to the nearest integer
};

// Splits the text at the first character that is neither a digit nor "p", so "17p4911ms" becomes
// "17p4911" and "ms". The number is kept twice: as text for the title and as integer thousandths
// for the selector. A missing suffix is allowed and leaves the unit empty.
Threshold parse_threshold(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == 'p')) ++end;
  const std::string_view digits = text.substr(0, end);
  const std::string_view suffix = text.substr(end);
  Threshold t;
  if (suffix == "k") {
    t.unit = "K";
  } else if (suffix == "ms") {
    t.unit = "m/s";
  } else if (suffix == "mm") {
    t.unit = "mm";
  } else if (suffix == "m") {
    t.unit = "m";
  } else if (!suffix.empty()) {
    table_defect("unknown threshold unit", text);
  }
  // The empty test has to come first, because front() and back() need at least one character. A
  // "p" at either end would leave the decimal point without digits on one side.
  if (digits.empty() || digits.front() == 'p' || digits.back() == 'p') {
    table_defect("bad threshold", text);
  }
  std::int64_t whole = 0;
  std::string fraction;
  bool in_fraction = false;
  for (char c : digits) {
    if (c == 'p') {
      // A second decimal mark, as in "1p2p3", is a defect of the row.
      if (in_fraction) table_defect("bad threshold", text);
      in_fraction = true;
      t.number.push_back('.');
      continue;
    }
    t.number.push_back(c);
    if (in_fraction) {
      fraction.push_back(c);
    } else {
      whole = whole * 10 + (c - '0');
    }
  }
  // Exact decimal rounding: thousandths from the first three fraction digits, half up from the
  // fourth (thresholds are positive).
  std::int64_t milli = whole * 1000;
  // The scale falls from 100 to 10 to 1, so short fractions need no padding: "273p15k" gives
  // 273000 + 100 + 50 = 273150.
  std::int64_t scale = 100;
  for (std::size_t i = 0; i < fraction.size() && i < 3; ++i, scale /= 10) {
    milli += (fraction[i] - '0') * scale;
  }
  // Integer arithmetic avoids binary rounding. "1p2345" gives 1234 from three digits and 1235
  // after the fourth, while "17p4911ms" stays at 17491. Later digits have no effect.
  if (fraction.size() > 3 && fraction[3] >= '5') ++milli;
  t.milli = milli;
  return t;
}

// Removes the first " AGL" with its leading space, so "2m AGL Temperature" becomes "2m
// Temperature". A title without it comes back unchanged.
std::string without_agl(std::string_view title) {
  std::string out(title);
  if (const auto pos = out.find(" AGL"); pos != std::string::npos) out.erase(pos, 4);
  return out;
}

// ---------------------------------------------------------------------------------------------

struct RowDef {
  std::string_view slug;
  std::string_view title = {};
  RenderStyle style = RS::WeatherTemperature;
  // An empty fill marks a row whose field, title and style follow from the slug. The other members
  // of such a row are not read.
  std::string_view fill = {};
  // Contour and winds are optional, and an empty key means the recipe has no such field.
  std::string_view contour = {};
  std::string_view wind_u = {};
  std::string_view wind_v = {};
};

// The included file supplies the initialisers, so its values must follow the member order of
// RowDef.
constexpr RowDef kRows[] = {
#include "models/recipe_rows.inc"
};
// Adding or removing a row means changing this number too, which catches a row lost or doubled by
// accident.
static_assert(std::size(kRows) == 230);

// Owns everything the recipes refer to and is filled completely by its constructor. Fields point
// into the deques of the same object, so a copied Table would still refer to the storage of the
// original.
class Table {
 public:
  // Base fields must exist before the rows, since resolving a row looks them up. The two groups at
  // the end come after the rows, so fields() lists what the rows use first and then those group
  // members that no row has named.
  Table() {
    add_base_fields();
    for (const RowDef& row : kRows) add_row(row);
    // Going through use() registers the three layers, so they can also be found by key if no
    // recipe names them directly.
    for (std::string_view key : {"low_cloud_cover", "middle_cloud_cover", "high_cloud_cover"}) {
      cloud_layers_.push_back(use(key));
    }
    for (std::string_view key :
         {"categorical_rain", "categorical_freezing_rain", "categorical_ice_pellets", "categorical_snow"}) {
      precipitation_types_.push_back(use(key));
    }
  }

  std::span<const PlotRecipe> recipes() const { return recipes_; }
  std::span<const PlotRecipeField* const> fields() const { return used_; }
  std::span<const PlotRecipeField* const> cloud_layers() const { return cloud_layers_; }
  std::span<const PlotRecipeField* const> precipitation_types() const { return precipitation_types_; }
  // Finds only fields in use. A base field that merely serves as the starting point of an ensemble
  // field gives nullptr here, although find_base knows it.
  const PlotRecipeField* field(std::string_view key) const {
    const auto it = used_by_key_.find(key);
    return it == used_by_key_.end() ? nullptr : it->second;
  }

 private:
  // Owned texts, pattern lists and fields; deques keep addresses stable as they grow.
  std::deque<std::string> texts_;
  std::deque<std::vector<std::string_view>> pattern_lists_;
  std::deque<PlotRecipeField> storage_;
  // Base fields, also those only ensemble fields build on.
  std::unordered_map<std::string_view, const PlotRecipeField*> bases_;
  // Fields the table uses, in order of first use.
  std::vector<const PlotRecipeField*> used_;
  // The map key is a view of the field's own key text, which is a literal or a string held in
  // texts_.
  std::unordered_map<std::string_view, const PlotRecipeField*> used_by_key_;
  std::vector<PlotRecipe> recipes_;
  std::vector<const PlotRecipeField*> cloud_layers_;
  std::vector<const PlotRecipeField*> precipitation_types_;

  // Moves the text into the table and returns a view of it. The fixed address matters for short
  // strings as well, because std::string may keep their characters inside the object itself.
  std::string_view own(std::string text) { return texts_.emplace_back(std::move(text)); }

  // The array behind an initializer_list can end with the calling statement, so the views are
  // copied into a stored vector. The characters are not copied and must be literals or owned
  // texts.
  std::span<const std::string_view> patterns(std::initializer_list<std::string_view> list) {
    return pattern_lists_.emplace_back(list);
  }
  std::span<const std::string_view> patterns(std::vector<std::string_view> list) {
    return pattern_lists_.emplace_back(std::move(list));
  }

  const PlotRecipeField* store(PlotRecipeField field) { return &storage_.emplace_back(std::move(field)); }

  // Adds one base field under its key without marking it as used. With no quantity the selector
  // stays empty: such a field can fill a recipe, but ensemble_field rejects it as a base.
  void base(std::string_view key, std::optional<CF> quantity, Placement where, Fam family,
            std::string_view title, std::span<const std::string_view> pats) {
    PlotRecipeField f;
    if (quantity) f.selector = FieldSelector{*quantity, to_vertical(where), FieldProduct::default_product()};
    f.level = to_level(where);
    f.key = key;
    f.title = title;
    f.idx_patterns = pats;
    f.family = family;
    // emplace leaves an existing entry alone and reports false, so a repeated key stops the build
    // instead of being dropped silently.
    if (!bases_.emplace(key, store(std::move(f))).second) table_defect("duplicate base field", key);
  }
  void base(std::string_view key, std::optional<CF> quantity, Placement where, Fam family,
            std::string_view title, std::initializer_list<std::string_view> pats) {
    base(key, quantity, where, family, title, patterns(pats));
  }

  void add_base_fields() {
    // Pressure family: one field per quantity and level.
    struct PressureSeries {
      std::string_view key_word;
      CF quantity;
      std::string_view title_word;
      std::string_view variable;
      std::initializer_list<std::uint16_t> levels;
    };
    // Humidity and vorticity have no 250 hPa level, so a row naming "rh_250mb" would stop the
    // build. Together the series make 36 base fields: four with six levels, two with five and
    // dewpoint with two.
    const std::initializer_list<std::uint16_t> all_levels = {200, 250, 300, 500, 700, 850};
    const std::initializer_list<std::uint16_t> rh_levels = {200, 300, 500, 700, 850};
    const PressureSeries series[] = {
        {"height", CF::GeopotentialHeight, "Height", "HGT", all_levels},
        {"temperature", CF::Temperature, "Temperature", "TMP", all_levels},
        {"u", CF::UWind, "U Wind", "UGRD", all_levels},
        {"v", CF::VWind, "V Wind", "VGRD", all_levels},
        {"rh", CF::RelativeHumidity, "Relative Humidity", "RH", rh_levels},
        {"dewpoint", CF::Dewpoint, "Dewpoint", "DPT", {700, 850}},
        {"absolute_vorticity", CF::AbsoluteVorticity, "Absolute Vorticity", "ABSV", rh_levels},
    };
    for (const PressureSeries& s : series) {
      for (std::uint16_t hpa : s.levels) {
        // The formatted strings are temporaries, hence own(). For height at 500 hPa the pattern is
        // "HGT:500 mb", the key "height_500mb" and the title "500mb Height".
        const std::string_view pattern = own(fmt::format("{}:{} mb", s.variable, hpa));
        base(own(fmt::format("{}_{}mb", s.key_word, hpa)), s.quantity, isobaric(hpa), Fam::Pressure,
             own(fmt::format("{}mb {}", hpa, s.title_word)), patterns({pattern}));
      }
    }

    // Surface family.
    base("temperature_2m_agl", CF::Temperature, agl(2), Fam::Surface, "2m AGL Temperature",
         {"TMP:2 m above ground"});
    base("dewpoint_2m_agl", CF::Dewpoint, agl(2), Fam::Surface, "2m AGL Dewpoint", {"DPT:2 m above ground"});
    base("relative_humidity_2m_agl", CF::RelativeHumidity, agl(2), Fam::Surface, "2m AGL Relative Humidity",
         {"RH:2 m above ground"});
    // The base lists three variable names for this pressure. ensemble_field replaces the list for
    // several families, so changing it here does not reach them.
    base("pressure_reduced_to_mean_sea_level", CF::PressureReducedToMeanSeaLevel, mean_sea_level,
         Fam::Surface, "MSLP", {"PRMSL:mean sea level", "MSLMA:mean sea level", "MSLET:mean sea level"});
    base("u_10m_agl", CF::UWind, agl(10), Fam::Surface, "10m AGL U Wind", {"UGRD:10 m above ground"});
    base("v_10m_agl", CF::VWind, agl(10), Fam::Surface, "10m AGL V Wind", {"VGRD:10 m above ground"});
    base("wind_gust_10m_agl", CF::WindGust, agl(10), Fam::Surface, "10m AGL Wind Gust",
         {"GUST:surface", "GUST:10 m above ground", "WSPD10MAX"});
    base("precipitable_water", CF::PrecipitableWater, entire_atmosphere, Fam::Surface, "Precipitable Water",
         {"PWAT:entire atmosphere", "PWAT:"});
    base("total_cloud_cover", CF::TotalCloudCover, entire_atmosphere, Fam::Surface, "Total Cloud Cover",
         {"TCDC:entire atmosphere", "TCDC:"});
    base("low_cloud_cover", CF::LowCloudCover, entire_atmosphere, Fam::Surface, "Low Cloud Cover",
         {"LCDC:low cloud layer", "LCDC:"});
    base("middle_cloud_cover", CF::MiddleCloudCover, entire_atmosphere, Fam::Surface, "Middle Cloud Cover",
         {"MCDC:middle cloud layer", "MCDC:"});
    base("high_cloud_cover", CF::HighCloudCover, entire_atmosphere, Fam::Surface, "High Cloud Cover",
         {"HCDC:high cloud layer", "HCDC:"});
    base("visibility_surface", CF::Visibility, surface, Fam::Surface, "Visibility", {"VIS:surface"});
    base("total_qpf", CF::TotalPrecipitation, surface, Fam::Surface, "Total QPF", {"APCP:surface"});
    base("probability_of_precipitation", CF::ProbabilityOfPrecipitation, surface, Fam::Surface,
         "Probability of Precipitation", {"APCP:surface"});
    base("categorical_rain", CF::CategoricalRain, surface, Fam::Surface, "Categorical Rain",
         {"CRAIN:surface"});
    base("categorical_freezing_rain", CF::CategoricalFreezingRain, surface, Fam::Surface,
         "Categorical Freezing Rain", {"CFRZR:surface", "FRZR:surface"});
    base("categorical_ice_pellets", CF::CategoricalIcePellets, surface, Fam::Surface,
         "Categorical Ice Pellets", {"CICEP:surface"});
    base("categorical_snow", CF::CategoricalSnow, surface, Fam::Surface, "Categorical Snow",
         {"CSNOW:surface"});
    // Fills that are not one model field.
    base("cloud_cover_levels", std::nullopt, entire_atmosphere, Fam::Surface, "Cloud Cover Levels", {});
    // Has no selector because the fill combines four fields. The patterns name all four, and
    // precipitation_type_fields gives them one by one.
    base("precipitation_type", std::nullopt, surface, Fam::Surface, "Precipitation Type",
         {"CRAIN:surface", "CFRZR:surface", "CICEP:surface", "CSNOW:surface"});
    base("lightning_flash_density", std::nullopt, agl(1), Fam::Surface, "Lightning Flash Density",
         {"LTNGSD:1 m above ground", "LTNGSD:2 m above ground", "LTNG:entire atmosphere"});
    base("one_hour_qpf", std::nullopt, surface, Fam::Surface, "1h QPF", {"APCP:surface"});
    // Theta-e, heat index and wind chill have neither a selector nor patterns, so nothing here
    // ties them to a single inventory entry. The recipes drawn from them are marked as derived in
    // PlotRecipe::provenance.
    base("theta_e_2m_agl", std::nullopt, agl(2), Fam::Surface, "2m AGL Theta-e", {});
    base("heat_index_2m_agl", std::nullopt, agl(2), Fam::Surface, "2m AGL Heat Index", {});
    base("wind_chill_2m_agl", std::nullopt, agl(2), Fam::Surface, "2m AGL Wind Chill", {});

    // Native family.
    base("simulated_infrared_brightness_temperature", CF::SimulatedInfraredBrightnessTemperature, nominal_top,
         Fam::Native, "Simulated IR Satellite", {"SBT113:top of atmosphere"});
    base("radar_reflectivity_1km_agl", CF::RadarReflectivity, agl(1000), Fam::Native, "1km AGL Reflectivity",
         {"REFD:1000 m above ground", "REFD:1 km above ground"});
    base("composite_reflectivity", CF::CompositeReflectivity, entire_atmosphere, Fam::Native,
         "Composite Reflectivity", {"REFC:entire atmosphere", "REFC:"});
    // The layer is given bottom first, 2000 then 5000, while the first two patterns write the top
    // first.
    base("updraft_helicity", CF::UpdraftHelicity, layer(2000, 5000), Fam::Native, "Updraft Helicity",
         {"MXUPHL:5000-2000", "UPHL:5000-2000", "UHEL:"});
    base("smoke_mass_density_8m_agl", CF::SmokeMassDensity, agl(8), Fam::Native, "8m AGL Smoke Mass Density",
         {"MASSDEN:8 m above ground"});
    base("column_integrated_smoke", CF::ColumnIntegratedSmoke, entire_atmosphere, Fam::Native,
         "Column-Integrated Smoke",
         {"COLMD:entire atmosphere (considered as a single layer)", "COLMD:entire atmosphere"});

    // Bases that only ensemble fields use.
    base("wind_speed_10m_agl", CF::WindSpeed, agl(10), Fam::Surface, "10m AGL Wind Speed",
         {"WIND:10 m above ground"});
    // Quantity, level and pattern equal those of "total_qpf". The key and the title are all that
    // separates the two, so the accumulation period cannot be read from the selector.
    base("6h_qpf", CF::TotalPrecipitation, surface, Fam::Surface, "6h QPF", {"APCP:surface"});
  }

  const PlotRecipeField* find_base(std::string_view key) const {
    const auto it = bases_.find(key);
    return it == bases_.end() ? nullptr : it->second;
  }

  // Registers a field as used by the table (once per key) and returns it.
  const PlotRecipeField* register_used(const PlotRecipeField* field) {
    // A second field with a known key is not added, and the caller gets the first pointer. One key
    // therefore has one address across all recipes.
    const auto [it, inserted] = used_by_key_.emplace(field->key, field);
    if (inserted) used_.push_back(field);
    return it->second;
  }

  // Works out key, title and product from the statistic, returns the field already registered
  // under that key, or else derives a new one from the base. The base must exist and have a
  // selector. Qmd with "2m_temperature" and percentile 10 gives the key
  // "qmd_temperature_2m_agl_p10" and the title "NBM QMD 2m AGL Temperature P10".
  const PlotRecipeField* ensemble_field(EnsembleFamily family, const QuantityWord& quantity,
                                        const EnsembleStat& stat) {
    const PlotRecipeField* b = find_base(quantity.base_key);
    if (b == nullptr || !b->selector) table_defect("ensemble field without base", quantity.base_key);

    const std::string_view label = family_label(family);
    std::string key = fmt::format("{}{}", family_key_prefix(family), quantity.key_part);
    std::string title;
    FieldProduct product = FieldProduct::default_product();
    using K = EnsembleStat::Kind;
    switch (stat.kind) {
      case K::Mean:
        // The GEFS and HREF prefixes already contain "mean". The Qmd prefix is only "qmd_", so the
        // statistic has to be added to tell its mean from its other fields.
        if (family == EnsembleFamily::Qmd) key += "_mean";
        title = fmt::format("{} {} Mean", label, b->title);
        product = FieldProduct::of(FieldProduct::Kind::EnsembleMean);
        break;
      case K::StdDev:
        // For GEFS this gives keys such as "gefs_spread_height_500mb_stddev", the form that use()
        // expects.
        key += "_stddev";
        title =
            fmt::format("{} {} {}", label, b->title, family == EnsembleFamily::Qmd ? "Std Dev" : "Spread");
        product = FieldProduct::of(FieldProduct::Kind::EnsembleStandardDeviation);
        break;
      case K::Spread:
        // The key gets no suffix, since the prefixes of the families that arrive here already say
        // "spread".
        title = fmt::format("{} {} Spread", label, b->title);
        product = FieldProduct::of(FieldProduct::Kind::EnsembleSpread);
        break;
      case K::Percentile:
        // Two digits keep keys and titles uniform: percentile 5 becomes "_p05" and "P05".
        key += fmt::format("_p{:02}", stat.percentile);
        title = fmt::format("{} {} P{:02}", label, b->title, stat.percentile);
        product = FieldProduct::percentile_of(stat.percentile);
        break;
      case K::Below:
      case K::Above: {
        const bool below = stat.kind == K::Below;
        const Threshold t = parse_threshold(stat.threshold);
        // The key keeps the slug's spelling of the threshold, not its value. HREF "2m_temperature"
        // below "273p15k" ends in "_lt_273p15k" and is titled "HREF Probability 2m Temperature <
        // 273.15 K".
        key += fmt::format("_{}_{}", below ? "lt" : "gt", stat.threshold);
        // The NBM titles keep "AGL"; the HREF, REFS and SREF ones write "2m" and "10m" bare.
        std::string quantity_title = quantity.key_part == "updraft_helicity_2to5km"
                                         ? std::string("2-5 km Updraft Helicity")
                                     : family == EnsembleFamily::QmdProbability ? std::string(b->title)
                                                                                : without_agl(b->title);
        title = fmt::format("{} Probability {} {} {}", label, quantity_title, below ? "<" : ">", t.number);
        if (!t.unit.empty()) title += fmt::format(" {}", t.unit);
        ProbabilitySelection sel{};
        // One side of the range is set. "Below" fills the upper limit, 273150 for 273.15 K, and
        // "above" fills the lower one.
        if (below) {
          sel.upper_limit_milli = t.milli;
        } else {
          sel.lower_limit_milli = t.milli;
        }
        product = FieldProduct::probability_of(sel);
        break;
      }
    }
    // This check needs the finished key. It lets two slugs for the same statistic share a field,
    // as "pwat" and "precipitable_water" do, and comes before any pattern list or field is stored.
    if (const PlotRecipeField* existing = field(key)) return existing;

    // Patterns are inherited from the base unless the family names one of the exceptions below.
    // The replacements are stored by patterns(), so the span stays valid.
    std::span<const std::string_view> pats = b->idx_patterns;
    const bool mslp = quantity.base_key == "pressure_reduced_to_mean_sea_level";
    switch (family) {
      case EnsembleFamily::GefsMean:
      case EnsembleFamily::GefsSpread:
      case EnsembleFamily::AigefsSpread:
      case EnsembleFamily::HgefsSpread:
        if (mslp) pats = patterns({"PRMSL:mean sea level"});
        break;
      case EnsembleFamily::HrefMean:
      case EnsembleFamily::HrefSpread:
        if (mslp) pats = patterns({"MSLET:mean sea level"});
        break;
      case EnsembleFamily::RefsSpread:
        if (mslp) pats = patterns({"MSLET:mean sea level", "PRMSL:mean sea level"});
        break;
      case EnsembleFamily::Qmd:
        if (quantity.base_key == "wind_gust_10m_agl") pats = patterns({"GUST:10 m above ground"});
        break;
      default:
        break;
    }
    // Probability fields match only the "MXUPHL" name, whereas the base also accepts "UPHL" and
    // "UHEL".
    if (is_probability_family(family) && quantity.base_key == "updraft_helicity") {
      pats = patterns({"MXUPHL:5000-2000"});
    }

    // The copy carries over level and family. Selector, key, title and patterns are then replaced,
    // and a member added to PlotRecipeField is inherited unless it is set here.
    PlotRecipeField f = *b;
    f.selector = FieldSelector{b->selector->field, b->selector->vertical, product};
    f.key = own(std::move(key));
    f.title = own(std::move(title));
    f.idx_patterns = pats;
    return register_used(store(std::move(f)));
  }

  // Finds the quantity word at the start of the remainder and sets after to what follows,
  // including its underscore: "2m_temperature_below_273p15k" leaves "_below_273p15k". Without a
  // match it returns nullptr and does not touch after.
  static const QuantityWord* quantity_at(std::string_view rest, std::string_view& after) {
    for (const QuantityWord& q : kQuantityWords) {
      // The word must be followed by the end or an underscore, so a longer word that merely begins
      // the same way is not accepted.
      if (rest.starts_with(q.word) && (rest.size() == q.word.size() || rest[q.word.size()] == '_')) {
        after = rest.substr(q.word.size());
        return &q;
      }
    }
    return nullptr;
  }
  // The second condition skips the helicity row, whose key part carries the layer. A key taken
  // apart by use() must be rebuilt from the plain base key.
  static const QuantityWord* quantity_by_base_key(std::string_view base_key) {
    for (const QuantityWord& q : kQuantityWords) {
      if (q.base_key == base_key && q.key_part == base_key) return &q;
    }
    return nullptr;
  }

  // A field the table names by key: a base field, or a GEFS mean/spread field of a base.
  const PlotRecipeField* use(std::string_view key) {
    // Fields in use come first, then base fields, then the two GEFS forms. A key that is itself a
    // base key is therefore never taken apart.
    if (const PlotRecipeField* f = field(key)) return f;
    if (const PlotRecipeField* f = find_base(key)) return register_used(f);
    static constexpr std::string_view kMean = "gefs_mean_";
    static constexpr std::string_view kSpread = "gefs_spread_";
    static constexpr std::string_view kStdDev = "_stddev";
    std::string_view base_key;
    EnsembleFamily family{};
    EnsembleStat stat{EnsembleStat::Kind::Mean, 0, {}};
    if (key.starts_with(kMean)) {
      base_key = key.substr(kMean.size());
      family = EnsembleFamily::GefsMean;
    } else if (key.starts_with(kSpread) && key.ends_with(kStdDev)) {
      // Cuts off both ends: "gefs_spread_height_500mb_stddev" leaves "height_500mb". The "_stddev"
      // ending is required for spread keys.
      base_key = key.substr(kSpread.size(), key.size() - kSpread.size() - kStdDev.size());
      family = EnsembleFamily::GefsSpread;
      stat.kind = EnsembleStat::Kind::StdDev;
    } else {
      table_defect("unknown field key", key);
    }
    const PlotRecipeField* b = find_base(base_key);
    if (b == nullptr) table_defect("unknown GEFS base", key);
    // Pressure bases of the GEFS fields are not quantity words of slugs; describe them directly.
    QuantityWord q{base_key, base_key, base_key, RS::WeatherTemperature};
    // The style in the entry above is only a filler, since ensemble_field reads just the base key
    // and key part and the recipe's style comes from its row.
    if (const QuantityWord* known = quantity_by_base_key(base_key)) q = *known;
    const PlotRecipeField* f = ensemble_field(family, q, stat);
    // The rebuilt key must equal the one the row wrote. Otherwise the field would be registered
    // under another name and plot_recipe_field could not find it by the row's key.
    if (f->key != key) table_defect("GEFS key does not round-trip", key);
    return f;
  }

  // Resolves one row and appends the recipe, so recipes() follows the row order. Fill is resolved
  // before contour and winds, which also fixes the order of first use in fields().
  void add_row(const RowDef& row) {
    PlotRecipe r;
    r.slug = row.slug;
    if (row.fill.empty()) {
      add_ensemble_row(row.slug, r);
    } else {
      r.title = row.title;
      r.style = row.style;
      r.fill = use(row.fill);
      if (!row.contour.empty()) r.contour = use(row.contour);
      if (!row.wind_u.empty()) r.wind_u = use(row.wind_u);
      if (!row.wind_v.empty()) r.wind_v = use(row.wind_v);
    }
    recipes_.push_back(r);
  }

  // Rows whose single field, title and style follow from the slug.
  void add_ensemble_row(std::string_view slug, PlotRecipe& r) {
    // The slug is read from left to right as family prefix, quantity word and tail. For
    // "href_prob_2m_temperature_below_273p15k" these are "href_prob_", "2m_temperature" and
    // "_below_273p15k".
    const SlugFamily* sf = nullptr;
    for (const SlugFamily& candidate : kSlugFamilies) {
      if (slug.starts_with(candidate.slug_prefix)) {
        sf = &candidate;
        break;
      }
    }
    if (sf == nullptr) table_defect("row without fields", slug);
    std::string_view rest = slug.substr(sf->slug_prefix.size());
    std::string_view tail;
    const QuantityWord* q = quantity_at(rest, tail);
    if (q == nullptr) table_defect("unknown quantity in slug", slug);

    using K = EnsembleStat::Kind;
    EnsembleStat stat{K::Mean, 0, {}};
    if (is_probability_family(sf->family)) {
      if (tail.starts_with("_below_")) {
        // "_below_" and "_above_" are both seven characters long, so the rest is the bare
        // threshold, such as "273p15k". parse_threshold checks it later.
        stat = {K::Below, 0, tail.substr(7)};
      } else if (tail.starts_with("_above_")) {
        stat = {K::Above, 0, tail.substr(7)};
      } else {
        table_defect("probability slug without threshold", slug);
      }
    } else if (sf->family == EnsembleFamily::Qmd) {
      if (tail == "_mean") {
        stat.kind = K::Mean;
      } else if (tail == "_stddev") {
        stat.kind = K::StdDev;
      } else if (tail.size() == 4 && tail.starts_with("_p") && tail[2] >= '0' && tail[2] <= '9' &&
                 tail[3] >= '0' && tail[3] <= '9') {
        // Exactly two digits are accepted, so the value lies between 0 and 99 and fits the byte:
        // "_p05" gives 5, while "_p5" and "_p100" stop the build.
        stat = {K::Percentile, static_cast<std::uint8_t>((tail[2] - '0') * 10 + (tail[3] - '0')), {}};
      } else {
        table_defect("unknown NBM QMD statistic", slug);
      }
    } else if (sf->family == EnsembleFamily::AigefsSpread || sf->family == EnsembleFamily::HgefsSpread) {
      if (tail != "_stddev") table_defect("spread slug without _stddev", slug);
      stat.kind = K::StdDev;
    } else {
      // HrefMean, HrefSpread and RefsSpread remain here. Their prefix states the statistic, so the
      // slug must end with the quantity.
      if (!tail.empty()) table_defect("unexpected slug tail", slug);
      stat.kind = sf->family == EnsembleFamily::HrefMean ? K::Mean : K::Spread;
    }

    // The title is a view of the field's owned text, not a copy, so recipe and field show the same
    // words. Probability recipes share one style, as they plot percentages whatever the quantity
    // is.
    r.fill = ensemble_field(sf->family, *q, stat);
    r.title = r.fill->title;
    r.style = is_probability_family(sf->family) ? RS::WeatherProbability : q->style;
  }
};

// Built on the first call rather than at program start, so it does not depend on the
// initialisation order of other globals. Threads that arrive during the first call wait until the
// table is complete, and afterwards it is only read.
const Table& table() {
  static const Table instance;
  return instance;
}

}  // namespace

std::string_view recipe_field_family_text(RecipeFieldFamily family) {
  switch (family) {
    case RecipeFieldFamily::Surface:
      return "surface";
    case RecipeFieldFamily::Pressure:
      return "pressure";
    case RecipeFieldFamily::Native:
      return "native";
    case RecipeFieldFamily::Subhourly:
      return "subhourly";
  }
  return "surface";
}

std::string_view render_style_id(RenderStyle style) {
  // The position in this list is the numeric value of the RenderStyle, so both must change
  // together. A list that is too short still compiles and gives empty ids at its end.
  static constexpr std::array<std::string_view, kRenderStyleCount> kIds = {
      "weather_cape",         "weather_cin",
      "weather_reflectivity", "weather_uh",
      "weather_temperature",  "weather_dewpoint",
      "weather_rh",           "weather_probability",
      "weather_winds",        "weather_height",
      "weather_pressure",     "weather_wind_gust",
      "weather_cloud_cover",  "weather_precipitable_water",
      "weather_qpf",          "weather_categorical",
      "weather_visibility",   "weather_radar_reflectivity",
      "weather_satellite",    "weather_lightning",
      "weather_vorticity",    "weather_stp",
      "weather_scp",          "weather_ehi",
  };
  const auto index = static_cast<std::size_t>(style);
  // A value outside the enumeration gives an empty view instead of reading past the array.
  return index < kIds.size() ? kIds[index] : std::string_view{};
}

std::string_view canonical_field_units(CanonicalField field) {
  // By quantity position.
  static constexpr std::array<std::string_view, corvane_core::kCanonicalFieldCount> kUnits = {
      "Pa",            // pressure
      "gpm",           // geopotential_height
      "K",             // temperature
      "%",             // relative_humidity
      "K",             // dewpoint
      "Pa",            // pressure_reduced_to_mean_sea_level
      "s^-1",          // absolute_vorticity
      "s^-1",          // relative_vorticity
      "m/s",           // u_wind
      "m/s",           // v_wind
      "m/s",           // wind_speed
      "m/s",           // wind_gust
      "%",             // total_cloud_cover
      "%",             // low_cloud_cover
      "%",             // middle_cloud_cover
      "%",             // high_cloud_cover
      "kg/m^2",        // precipitable_water
      "kg/m^2",        // total_precipitation
      "%",             // probability_of_precipitation
      "m",             // visibility
      "K",             // simulated_infrared_brightness_temperature
      "dBZ",           // radar_reflectivity
      "km^-2 day^-1",  // lightning_flash_density
      "0/1",           // categorical_rain
      "0/1",           // categorical_freezing_rain
      "0/1",           // categorical_ice_pellets
      "0/1",           // categorical_snow
      "fraction",      // land_sea_mask
      "dBZ",           // composite_reflectivity
      "m^2/s^2",       // updraft_helicity
      "kg/m^3",        // smoke_mass_density
      "kg/m^2",        // column_integrated_smoke
  };
  const auto index = static_cast<std::size_t>(field);
  // Units are looked up by the enumerator's number. A quantity inserted in the middle of
  // CanonicalField without its unit would shift all units after it.
  return index < kUnits.size() ? kUnits[index] : std::string_view{};
}

std::span<const PlotRecipe> plot_recipe_table() {
  return table().recipes();
}

std::span<const PlotRecipeField* const> plot_recipe_fields() {
  return table().fields();
}

// Takes the key exactly as stored, without normalising it, and gives nullptr for an unknown key or
// a base field that the table does not use.
const PlotRecipeField* plot_recipe_field(std::string_view key) {
  return table().field(key);
}

// Fixed order: low, middle, high.
std::span<const PlotRecipeField* const> cloud_layer_fields() {
  return table().cloud_layers();
}

// Fixed order: rain, freezing rain, ice pellets, snow.
std::span<const PlotRecipeField* const> precipitation_type_fields() {
  return table().precipitation_types();
}

// Compares the text as given, so the slug must already be in normal form. It looks at the prefix
// alone and does not check that such a recipe exists.
bool has_ensemble_recipe_prefix(std::string_view slug) {
  for (std::string_view prefix : kEnsemblePrefixes) {
    if (slug.starts_with(prefix)) return true;
  }
  return false;
}

// Normalises the request, maps three short vorticity names to their stored slugs and scans the
// table in row order. The result points into the static table, so callers do not free it, and
// nullptr means there is no such recipe.
const PlotRecipe* plot_recipe(std::string_view slug) {
  std::string wanted = normalize_token(slug);
  // These aliases are compared after normalising, so any spelling that normalize_token brings to
  // this form is covered. They exist for 500, 700 and 850 mb only.
  if (wanted == "500mb_vorticity_height_winds") {
    wanted = "500mb_absolute_vorticity_height_winds";
  } else if (wanted == "700mb_vorticity_height_winds") {
    wanted = "700mb_absolute_vorticity_height_winds";
  } else if (wanted == "850mb_vorticity_height_winds") {
    wanted = "850mb_absolute_vorticity_height_winds";
  }
  // Stored slugs are already in normal form, so they compare as they are.
  for (const PlotRecipe& recipe : table().recipes()) {
    if (recipe.slug == wanted) return &recipe;
  }
  return nullptr;
}

// Derives the record from the slug and the fill field, which add_row has set for each recipe of
// the table. Several slugs are written out here, so renaming a row means changing these
// comparisons as well.
corvane_core::ProductProvenance PlotRecipe::provenance() const {
  using corvane_core::ProvenanceNote;
  corvane_core::ProductProvenance p;
  p.selector = fill->selector;
  const std::string_view s = slug;
  const bool ensemble = has_ensemble_recipe_prefix(s);
  // The branches exclude each other, so a recipe gets at most one note, and the ensemble prefix
  // takes precedence.
  if (ensemble) {
    p.notes = {ProvenanceNote::EnsembleStatistic};
  } else if (s == "cloud_cover_levels" || s == "precipitation_type" || s == "composite_reflectivity_uh") {
    p.notes = {ProvenanceNote::CompositePanel};
  } else if (s == "1h_qpf") {
    p.notes = {ProvenanceNote::HourlyAccumulation};
  }
  p.qualified = ensemble || s == "simulated_ir_satellite" || s == "lightning_flash_density";
  if (s == "2m_heat_index" || s == "2m_wind_chill" || s == "2m_theta_e_10m_winds") {
    p.derivation = 1;
  } else if (s == "1h_qpf" || fill->family == RecipeFieldFamily::Subhourly) {
    p.derivation = 2;
  } else {
    p.derivation = 0;
  }
  // Must follow the derivation step, whose result is read below. "1h_qpf" is tested first because
  // its derivation is 2 as well, and it would otherwise get time basis 0 instead of 1.
  if (s == "1h_qpf") {
    p.time_basis = 1;
  } else if (p.derivation == 2) {
    p.time_basis = 0;
  } else {
    p.time_basis = 2;
  }
  // "1h_qpf" has six characters and would count as short by length, so it is excluded by name.
  p.short_slug = s.size() < 8 && s != "1h_qpf";
  p.fixed_a = 1;
  p.fixed_b = 1;
  return p;
}

// Collects title, family, units and provenance into a value that owns its texts. Without a
// selector, as for "precipitation_type", the units keep their default.
corvane_core::ProductKeyMetadata PlotRecipe::product_metadata() const {
  corvane_core::ProductKeyMetadata m;
  m.title = std::string(title);
  m.family_text = std::string(recipe_field_family_text(fill->family));
  m.provenance = provenance();
  if (fill->selector) {
    // A probability is a percentage whatever it is about: the chance of a temperature below a
    // threshold has the unit "%", not "K". Means, spreads and percentiles keep the unit of their
    // quantity.
    if (fill->selector->product.kind == FieldProduct::Kind::Probability) {
      m.units = "%";
    } else {
      m.units = std::string(canonical_field_units(fill->selector->field));
    }
  }
  return m;
}

}  // namespace corvane_models
