#pragma once
// The derived recipe catalogue: the 45 recipes computed from decoded model fields, their canonical
// slugs in catalogue order, the names users may give them, which models offer them and which of
// them are the heavy entraining-CAPE family (computed by a separate batch, never by the light
// derived lane).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"

namespace corvane_products::derived {

// One byte per recipe; the value is the catalogue row and indexes every per-recipe table.
enum class DerivedRecipe : std::uint8_t {
  Sbcape,
  Sbcin,
  Sblcl,
  Mlcape,
  Mlcin,
  Mucape,
  Mucin,
  Dcape,
  Sbecape,
  Mlecape,
  Muecape,
  SbEcapeDerivedCapeRatio,
  MlEcapeDerivedCapeRatio,
  MuEcapeDerivedCapeRatio,
  SbEcapeNativeCapeRatio,
  MlEcapeNativeCapeRatio,
  MuEcapeNativeCapeRatio,
  Sbncape,
  Sbecin,
  Mlecin,
  EcapeScp,
  EcapeEhi01km,
  EcapeEhi03km,
  EcapeStp,
  ThetaE2m10mWinds,
  Vpd2m,
  DewpointDepression2m,
  Wetbulb2m,
  FireWeatherComposite,
  ApparentTemperature2m,
  HeatIndex2m,
  WindChill2m,
  LiftedIndex,
  LapseRate700500,
  LapseRate03km,
  BulkShear01km,
  BulkShear06km,
  Srh01km,
  Srh03km,
  Ehi01km,
  Ehi03km,
  StpFixed,
  ScpMu03km06kmProxy,
  TemperatureAdvection700mb,
  TemperatureAdvection850mb
};
inline constexpr std::size_t kDerivedRecipeCount = 45;

// What computing a recipe reads: the pressure-level bundle, the surface bundle alone, or the
// heavy path's own inputs.
enum class DerivedInput : std::uint8_t { Pressure, Surface, Heavy };

struct DerivedRecipeInfo {
  std::string_view slug;   // canonical slug: reports, blockers and file names carry it
  std::string_view title;  // catalogue title
  bool experimental;
  bool heavy;  // the entraining-CAPE family (rows 8 to 23)
  DerivedInput input;
};

// Every recipe in catalogue order.
std::span<const DerivedRecipe> all_derived_recipes();
const DerivedRecipeInfo& derived_recipe_info(DerivedRecipe recipe);
inline std::string_view slug(DerivedRecipe recipe) {
  return derived_recipe_info(recipe).slug;
}
inline bool is_heavy(DerivedRecipe recipe) {
  return derived_recipe_info(recipe).heavy;
}

// One recipe from a user's name: trimmed (Unicode white space), ASCII lower-cased and hyphens read
// as underscores, then matched against the canonical slugs and the fixed alternative names. The
// error is the text users see: a fixed explanation for the effective-layer composites, else
// "unsupported derived recipe '{}'" with the normalised name.
std::expected<DerivedRecipe, std::string> parse_derived_recipe(std::string_view name);

// The canonical slugs the model offers, in catalogue order (aliases never listed).
std::vector<std::string> supported_derived_recipe_slugs(corvane_core::ModelId model);

// The names parsed in order, repeats dropped (first occurrence kept). The first name that does not
// parse fails the whole list with "{name as given}: {parse error}".
std::expected<std::vector<DerivedRecipe>, std::string> plan_derived_recipes(
    std::span<const std::string> names);

// Whether any recipe of the list needs the pressure-level bundle (heavy recipes do not count).
bool derived_compute_recipes_need_pressure(std::span<const DerivedRecipe> recipes);

}  // namespace corvane_products::derived
