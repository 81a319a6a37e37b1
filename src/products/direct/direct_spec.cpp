/*
 * Builds the direct lane's product specs from the plot recipe table. The list builder walks that
 * table, skips slugs found in the fixed legacy table and passes each other recipe to the
 * single-recipe builder. That one gathers aliases first, then the identity that lists them, then
 * the title, style and notes. It does not apply the legacy filter itself, so a legacy recipe given
 * to it directly still gets a spec.
 */
#include "products/direct/direct_spec.hpp"

#include <algorithm>
#include <array>

namespace corvane_products::spec {
namespace {

constexpr std::string_view kNoteDerived =
    "Legacy plot-recipe slug from the big list. HRRR support lives in the derived lane, not as a "
    "native/direct GRIB recipe.";
constexpr std::string_view kNoteWindowed =
    "Legacy plot-recipe slug from the big list. The honest HRRR implementation is the 1-hour windowed "
    "APCP product; alias wiring belongs in the windowed lane rather than a fake native/direct recipe.";

// A row's legacy_slug hides the recipe of that name from the product list, whatever the row's
// lane. The array size is part of the type: adding a row without raising it does not compile, and
// raising it alone leaves a blank row.
constexpr std::array<LegacyAliasRow, 4> kLegacyAliases = {{
    {"2m_theta_e_10m_winds", "2m AGL Theta-e / 10m Winds", "theta_e_2m_10m_winds", ProductLane::Derived,
     kNoteDerived},
    {"2m_heat_index", "2m AGL Heat Index", "heat_index_2m", ProductLane::Derived, kNoteDerived},
    {"2m_wind_chill", "2m AGL Wind Chill", "wind_chill_2m", ProductLane::Derived, kNoteDerived},
    {"1h_qpf", "1h QPF", "qpf_1h", ProductLane::Windowed, kNoteWindowed},
}};

constexpr std::string_view kCloudPanelNote =
    "Rendered as an honest HRRR direct composite panel over low, middle, and high cloud-cover component "
    "fields";
constexpr std::string_view kPrecipPanelNote =
    "Rendered as an honest HRRR direct composite panel over categorical rain, freezing-rain, ice-pellet, "
    "and snow phase flags";

bool is_legacy_slug(std::string_view slug) {
  return std::any_of(kLegacyAliases.begin(), kLegacyAliases.end(),
                     [&](const LegacyAliasRow& row) { return row.legacy_slug == slug; });
}

}  // namespace

// The span points at static storage, so it stays valid for the whole run.
std::span<const LegacyAliasRow> legacy_alias_table() {
  return kLegacyAliases;
}

ProductSpec direct_product_spec(const corvane_models::PlotRecipe& recipe) {
  ProductSpec spec;
  const std::string slug(recipe.slug);
  for (const LegacyAliasRow& row : kLegacyAliases) {
    // Both conditions must hold; rows of the derived and windowed lanes are left to those lanes.
    if (row.lane != ProductLane::Direct || row.canonical_slug != recipe.slug) continue;
    spec.aliases.push_back({std::string(row.legacy_slug), ProductLane::Direct, std::string(row.legacy_slug),
                            std::string(row.title), std::string(row.note)});
  }
  // Keeps first-seen order and drops the product's own slug and repeats: for slug "a", the aliases
  // a, b, b give just b.
  std::vector<std::string> alias_slugs;
  for (const ProductAliasSpec& alias : spec.aliases) {
    if (alias.slug != slug &&
        std::find(alias_slugs.begin(), alias_slugs.end(), alias.slug) == alias_slugs.end())
      alias_slugs.push_back(alias.slug);
  }
  spec.metadata = recipe.product_metadata();
  // Filled by position, so the order must follow the identity's fields. alias_slugs is moved from
  // here and must not be read afterwards.
  spec.identity = {slug, static_cast<std::uint64_t>(ProductLane::Direct), std::move(alias_slugs)};
  spec.id = slug;
  spec.lane = ProductLane::Direct;
  spec.slug = slug;
  spec.title = std::string(recipe.title);
  // These two slugs get the panel style in place of the one their recipe's style would give. The
  // match is on the exact slug, so renaming either in the recipe table alone would quietly drop
  // the panel style and its note.
  if (recipe.slug == "cloud_cover_levels") {
    spec.render_style = "weather_panel_grid";
    spec.notes.emplace_back(kCloudPanelNote);
  } else if (recipe.slug == "precipitation_type") {
    spec.render_style = "weather_panel_grid";
    spec.notes.emplace_back(kPrecipPanelNote);
  } else {
    spec.render_style = std::string(corvane_models::render_style_id(recipe.style));
  }
  return spec;
}

std::vector<ProductSpec> direct_product_specs() {
  std::vector<ProductSpec> out;
  for (const corvane_models::PlotRecipe& recipe : corvane_models::plot_recipe_table()) {
    if (is_legacy_slug(recipe.slug)) continue;
    out.push_back(direct_product_spec(recipe));
  }
  return out;
}

}  // namespace corvane_products::spec
