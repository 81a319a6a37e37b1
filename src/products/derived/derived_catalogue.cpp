/*
 * Holds one constant row per recipe and answers lookups on it. The numeric value of a
 * DerivedRecipe is its row index, so the enum, the rows and the list of all recipes must keep the
 * same order. A user's name is normalised, tried against the canonical slugs and then against the
 * aliases, and planning a list runs that parse on each name while dropping repeats. The remaining
 * functions filter or test recipes by model facts or by the input kind in their row. The tables
 * are compile-time constants, so there is nothing to initialise and no shared state that changes.
 */
#include "products/derived/derived_catalogue.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "products/runtime/model_facts.hpp"

namespace corvane_products::derived {

namespace {

using corvane_core::ModelId;

// Row order must follow the enum exactly, because lookups index by enum value: Sbecape is 8, so
// the ninth row has to be "sbecape". Swapping two rows still compiles and silently gives each
// recipe the other's slug and flags. The two flags are independent: "sbecape" is heavy but not
// experimental, while the SCP proxy is experimental but not heavy. Columns are slug, title,
// experimental, heavy, input.
constexpr std::array<DerivedRecipeInfo, kDerivedRecipeCount> kCatalogue = {{
    {"sbcape", "SBCAPE", false, false, DerivedInput::Pressure},
    {"sbcin", "SBCIN", false, false, DerivedInput::Pressure},
    {"sblcl", "SBLCL", false, false, DerivedInput::Pressure},
    {"mlcape", "MLCAPE", false, false, DerivedInput::Pressure},
    {"mlcin", "MLCIN", false, false, DerivedInput::Pressure},
    {"mucape", "MUCAPE", false, false, DerivedInput::Pressure},
    {"mucin", "MUCIN", false, false, DerivedInput::Pressure},
    {"dcape", "DCAPE", false, false, DerivedInput::Pressure},
    {"sbecape", "SBECAPE", false, true, DerivedInput::Heavy},
    {"mlecape", "MLECAPE", false, true, DerivedInput::Heavy},
    {"muecape", "MUECAPE", false, true, DerivedInput::Heavy},
    {"sb_ecape_derived_cape_ratio", "SB ECAPE / Derived CAPE Ratio (EXP)", true, true, DerivedInput::Heavy},
    {"ml_ecape_derived_cape_ratio", "ML ECAPE / Derived CAPE Ratio (EXP)", true, true, DerivedInput::Heavy},
    {"mu_ecape_derived_cape_ratio", "MU ECAPE / Derived CAPE Ratio (EXP)", true, true, DerivedInput::Heavy},
    {"sb_ecape_native_cape_ratio", "SB ECAPE / Native CAPE Ratio (EXP)", true, true, DerivedInput::Heavy},
    {"ml_ecape_native_cape_ratio", "ML ECAPE / Native CAPE Ratio (EXP)", true, true, DerivedInput::Heavy},
    {"mu_ecape_native_cape_ratio", "MU ECAPE / Native CAPE Ratio (EXP)", true, true, DerivedInput::Heavy},
    {"sbncape", "SBNCAPE", false, true, DerivedInput::Heavy},
    {"sbecin", "SBECIN", false, true, DerivedInput::Heavy},
    {"mlecin", "MLECIN", false, true, DerivedInput::Heavy},
    {"ecape_scp", "ECAPE SCP (EXP)", true, true, DerivedInput::Heavy},
    {"ecape_ehi_0_1km", "ECAPE EHI 0-1 km (EXP)", true, true, DerivedInput::Heavy},
    {"ecape_ehi_0_3km", "ECAPE EHI 0-3 km (EXP)", true, true, DerivedInput::Heavy},
    {"ecape_stp", "ECAPE STP (EXP)", true, true, DerivedInput::Heavy},
    {"theta_e_2m_10m_winds", "2 m Theta-e, 10 m Wind Barbs", false, false, DerivedInput::Surface},
    {"vpd_2m", "2 m Vapor Pressure Deficit", false, false, DerivedInput::Surface},
    {"dewpoint_depression_2m", "2 m Dewpoint Depression", false, false, DerivedInput::Surface},
    {"wetbulb_2m", "2 m Wet-Bulb Temperature", false, false, DerivedInput::Surface},
    {"fire_weather_composite", "Fire Weather Composite", false, false, DerivedInput::Surface},
    {"apparent_temperature_2m", "2 m Apparent Temperature", false, false, DerivedInput::Surface},
    {"heat_index_2m", "2 m Heat Index", false, false, DerivedInput::Surface},
    {"wind_chill_2m", "2 m Wind Chill", false, false, DerivedInput::Surface},
    {"lifted_index", "Surface-Based Lifted Index", false, false, DerivedInput::Pressure},
    {"lapse_rate_700_500", "700-500 mb Virtual Temperature Lapse Rate", false, false, DerivedInput::Pressure},
    {"lapse_rate_0_3km", "0-3 km Lapse Rate", false, false, DerivedInput::Pressure},
    {"bulk_shear_0_1km", "0-1 km Bulk Shear", false, false, DerivedInput::Pressure},
    {"bulk_shear_0_6km", "0-6 km Bulk Shear", false, false, DerivedInput::Pressure},
    {"srh_0_1km", "0-1 km SRH", false, false, DerivedInput::Pressure},
    {"srh_0_3km", "0-3 km SRH", false, false, DerivedInput::Pressure},
    {"ehi_0_1km", "EHI 0-1 km", false, false, DerivedInput::Pressure},
    {"ehi_0_3km", "EHI 0-3 km", false, false, DerivedInput::Pressure},
    {"stp_fixed", "STP (FIXED)", false, false, DerivedInput::Pressure},
    {"scp_mu_0_3km_0_6km_proxy", "SCP (MU / 0-3 km / 0-6 km PROXY)", true, false, DerivedInput::Pressure},
    {"temperature_advection_700mb", "700 mb Temperature Advection", false, false, DerivedInput::Pressure},
    {"temperature_advection_850mb", "850 mb Temperature Advection", false, false, DerivedInput::Pressure},
}};

// Builds the recipe list by casting each index to the enum. This works only while the enumerators
// run from 0 without gaps and kDerivedRecipeCount equals their number.
constexpr auto make_all() {
  std::array<DerivedRecipe, kDerivedRecipeCount> all{};
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i] = static_cast<DerivedRecipe>(i);
  }
  return all;
}
constexpr auto kAll = make_all();

// Alternative names besides the canonical slugs.
constexpr std::pair<std::string_view, DerivedRecipe> kAliases[] = {
    {"downdraft_cape", DerivedRecipe::Dcape},
    {"sbecape_derived_cape_ratio", DerivedRecipe::SbEcapeDerivedCapeRatio},
    {"mlecape_derived_cape_ratio", DerivedRecipe::MlEcapeDerivedCapeRatio},
    {"muecape_derived_cape_ratio", DerivedRecipe::MuEcapeDerivedCapeRatio},
    {"sbecape_native_cape_ratio", DerivedRecipe::SbEcapeNativeCapeRatio},
    {"mlecape_native_cape_ratio", DerivedRecipe::MlEcapeNativeCapeRatio},
    {"muecape_native_cape_ratio", DerivedRecipe::MuEcapeNativeCapeRatio},
    {"ecape_ehi", DerivedRecipe::EcapeEhi01km},
    {"ecape_ehi_01km", DerivedRecipe::EcapeEhi01km},
    {"ecape_ehi_03km", DerivedRecipe::EcapeEhi03km},
    {"2m_theta_e_10m_winds", DerivedRecipe::ThetaE2m10mWinds},
    {"2m_vpd", DerivedRecipe::Vpd2m},
    {"vapor_pressure_deficit_2m", DerivedRecipe::Vpd2m},
    {"2m_vapor_pressure_deficit", DerivedRecipe::Vpd2m},
    {"2m_dewpoint_depression", DerivedRecipe::DewpointDepression2m},
    {"2m_wetbulb", DerivedRecipe::Wetbulb2m},
    {"wet_bulb_2m", DerivedRecipe::Wetbulb2m},
    {"2m_wet_bulb", DerivedRecipe::Wetbulb2m},
    {"fire_weather", DerivedRecipe::FireWeatherComposite},
    {"fire_wx", DerivedRecipe::FireWeatherComposite},
    {"2m_apparent_temperature", DerivedRecipe::ApparentTemperature2m},
    {"2m_heat_index", DerivedRecipe::HeatIndex2m},
    {"2m_wind_chill", DerivedRecipe::WindChill2m},
    {"ehi_sb_0_1km_proxy", DerivedRecipe::Ehi01km},
    {"ehi_sb_0_3km_proxy", DerivedRecipe::Ehi03km},
};

// These names get their own explanation instead of the generic error, since users may well expect
// them to exist. The recipes that can be computed keep distinct slugs, "scp_mu_0_3km_0_6km_proxy"
// and "stp_fixed".
constexpr std::string_view kScpRefusal =
    "scp/scp_effective require effective SRH and effective bulk wind difference; corvane-products "
    "does not yet derive those effective-layer kinematics from HRRR profiles";
constexpr std::string_view kStpRefusal =
    "stp_effective requires mixed-layer CAPE/CIN/LCL plus effective SRH and effective bulk wind "
    "difference; corvane-products does not yet derive effective SRH or EBWD from HRRR profiles";

}  // namespace

// The span views a constant with static storage, so callers may keep it as long as they like.
std::span<const DerivedRecipe> all_derived_recipes() {
  return kAll;
}

// The value is used as an index without a range check, so it must be one of the enumerators. The
// returned reference points into the constant table and stays valid for the whole run.
const DerivedRecipeInfo& derived_recipe_info(DerivedRecipe recipe) {
  return kCatalogue[static_cast<std::size_t>(recipe)];
}

std::expected<DerivedRecipe, std::string> parse_derived_recipe(std::string_view name) {
  // For example " 2M-Heat-Index " becomes "2m_heat_index", which is no canonical slug but is found
  // among the aliases as HeatIndex2m. Slugs and aliases must therefore be written in lower case
  // with underscores, or no input could match them.
  std::string normalized = corvane_core::ascii_lowercase(corvane_core::trim_unicode_whitespace(name));
  std::ranges::replace(normalized, '-', '_');
  // Canonical slugs are tried first, so an alias spelled like a slug could never take that name
  // over.
  for (DerivedRecipe recipe : kAll) {
    if (slug(recipe) == normalized) return recipe;
  }
  for (const auto& [alias, recipe] : kAliases) {
    if (alias == normalized) return recipe;
  }
  // Reached only when neither table matched. Adding one of these names as an alias would make its
  // refusal unreachable.
  if (normalized == "scp" || normalized == "scp_effective") return std::unexpected(std::string(kScpRefusal));
  if (normalized == "stp_effective") return std::unexpected(std::string(kStpRefusal));
  return std::unexpected(fmt::format("unsupported derived recipe '{}'", normalized));
}

std::vector<std::string> supported_derived_recipe_slugs(ModelId model) {
  std::vector<std::string> slugs;
  // A model without derived recipes gives an empty list, not an error.
  if (!model_facts(model).derived_recipes) return slugs;
  slugs.reserve(kDerivedRecipeCount);
  for (DerivedRecipe recipe : kAll) {
    // The three native-CAPE ratios depend on a second model fact. A model with derived recipes but
    // without that fact lists 42 slugs instead of 45.
    const bool native_ratio = recipe == DerivedRecipe::SbEcapeNativeCapeRatio ||
                              recipe == DerivedRecipe::MlEcapeNativeCapeRatio ||
                              recipe == DerivedRecipe::MuEcapeNativeCapeRatio;
    if (native_ratio && !model_facts(model).native_cape_ratios) continue;
    slugs.emplace_back(slug(recipe));
  }
  return slugs;
}

std::expected<std::vector<DerivedRecipe>, std::string> plan_derived_recipes(
    std::span<const std::string> names) {
  std::vector<DerivedRecipe> recipes;
  // One flag per recipe, indexed by enum value, so spotting a repeat needs no search. Repeats are
  // judged after parsing: "2m_vpd" followed by "vpd_2m" yields a single Vpd2m.
  std::array<bool, kDerivedRecipeCount> taken{};
  for (const std::string& name : names) {
    auto recipe = parse_derived_recipe(name);
    // The prefix is the name as the user typed it, while the parse error may quote the normalised
    // form. Recipes gathered so far are discarded.
    if (!recipe) return std::unexpected(fmt::format("{}: {}", name, recipe.error()));
    auto& seen = taken[static_cast<std::size_t>(*recipe)];
    if (!seen) {
      seen = true;
      recipes.push_back(*recipe);
    }
  }
  return recipes;
}

// Surface recipes do not count either, and an empty list gives false. The surface-only compute
// entry uses this test to turn away lists it cannot serve.
bool derived_compute_recipes_need_pressure(std::span<const DerivedRecipe> recipes) {
  return std::ranges::any_of(recipes, [](DerivedRecipe recipe) {
    return derived_recipe_info(recipe).input == DerivedInput::Pressure;
  });
}

}  // namespace corvane_products::derived
