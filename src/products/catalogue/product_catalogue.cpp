/*
 * Decides which lane draws a product by asking the tables of the lanes in a fixed order. A free
 * name is normalised once and tried as direct, then derived, then windowed, so a slug present in
 * two tables goes to the earlier lane. A slug from a direct list takes another path, through the
 * legacy aliases, and may end in the windowed lane.
 */
#include "products/catalogue/product_catalogue.hpp"

#include <algorithm>

#include "models/recipe.hpp"
#include "products/derived/derived_catalogue.hpp"
#include "products/direct/direct_plan.hpp"
#include "products/places/domains.hpp"
#include "products/runtime/model_facts.hpp"
#include "products/windowed/windowed_names.hpp"

namespace corvane_products::catalogue {

namespace {

using corvane_core::ModelId;

bool contains(const std::vector<std::string>& list, std::string_view slug) {
  return std::ranges::find(list, slug) != list.end();
}

LanedProduct windowed_product(HrrrWindowedProduct product) {
  return {ProductLane::Windowed, std::string(windowed::slug(product)), product};
}

}  // namespace

ModelOffer model_offer(ModelId model) {
  return {direct::supported_direct_recipe_slugs(model), derived::supported_derived_recipe_slugs(model)};
}

std::optional<HrrrWindowedProduct> windowed_product_named(std::string_view name) {
  return windowed::windowed_product_named(normalize_slug(name));
}

std::optional<LanedProduct> product_named(const ModelOffer& offer, std::string_view name) {
  std::string slug = normalize_slug(name);
  if (contains(offer.direct_slugs, slug)) return LanedProduct{ProductLane::Direct, std::move(slug), {}};
  if (contains(offer.derived_slugs, slug)) return LanedProduct{ProductLane::Derived, std::move(slug), {}};
  if (const auto product = windowed::windowed_product_named(slug)) return windowed_product(*product);
  return std::nullopt;
}

// A windowed alias counts only when this model's lane draws its product. For hrrr "1h_qpf" becomes
// qpf_1h; for a model without that product the loop finds nothing and the slug stays direct,
// unchanged and unchecked.
LanedProduct direct_recipe_lane(ModelId model, std::string_view slug) {
  if (const corvane_models::PlotRecipe* recipe = corvane_models::plot_recipe(slug)) {
    for (const spec::LegacyAliasRow& row : spec::legacy_alias_table()) {
      if (row.lane != ProductLane::Windowed || row.legacy_slug != recipe->slug) continue;
      const auto product = windowed::windowed_product_named(row.canonical_slug);
      if (product && windowed_offered(model, *product)) return windowed_product(*product);
    }
  }
  return {ProductLane::Direct, std::string(slug), {}};
}

bool windowed_offered(ModelId model, HrrrWindowedProduct product) {
  if (model == ModelId::Hrrr) return true;
  return product == HrrrWindowedProduct::QpfTotal && model_facts(model).qpf_total;
}

}  // namespace corvane_products::catalogue
