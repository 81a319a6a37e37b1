#pragma once
// Direct recipe planning: which requested recipes the model can draw, which model file (fetch
// family) each recipe's fields come from, and the grouping of recipes that share a file so that
// each file is fetched once and each field extracted once. Pure computations over the request and
// the static recipe table.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/selector.hpp"
#include "models/fetch_plan.hpp"
#include "models/recipe.hpp"
#include "products/direct/direct_request.hpp"
#include "products/runtime/runtime_error.hpp"

namespace corvane_products::direct {

struct PlannedDirectRecipe {
  corvane_models::PlotRecipeFetchPlan plan;
  const corvane_models::PlotRecipe* recipe = nullptr;  // static table entry

  // The selectors of the plan's field slots, in slot order.
  std::vector<corvane_core::FieldSelector> selectors() const;
};

enum class DirectFetchMode : std::uint8_t { IndexedSubset = 0, WholeFileStructuredExtract = 1 };
std::string_view to_text(DirectFetchMode mode);  // "IndexedSubset", "WholeFileStructuredExtract"

// One model file and everything the lane extracts from it.
struct FetchGroup {
  std::string product;                                 // the canonical fetch family
  std::vector<std::string> idx_patterns;               // first seen order, each once
  std::vector<corvane_core::FieldSelector> selectors;  // first seen order, each once
  std::set<std::string> planned_products;              // plan products mapped onto this family
  DirectFetchMode fetch_mode = DirectFetchMode::WholeFileStructuredExtract;

  friend bool operator==(const FetchGroup&, const FetchGroup&) = default;
};

// The requested recipes in request order (a recipe named twice, or under an alias, once at its first
// position), or "unknown recipe '{}'" / "plot recipe '{}' is not supported for {}: {}".
std::expected<std::vector<PlannedDirectRecipe>, RuntimeError> plan_direct_recipes(
    corvane_core::ModelId model, std::span<const std::string> slugs);

// The recipe slugs the direct lane offers for the model, in catalogue order: the direct product
// specs without ensemble-statistic prefixes that have a fetch plan for the model.
std::vector<std::string> supported_direct_recipe_slugs(corvane_core::ModelId model);

// The family whose file holds the fields: the request's override of the product, else "sfc" for
// HRRR "nat" plans without smoke fields, else the product itself.
std::string canonical_fetch_product_for_selectors(const DirectBatchRequest& request, std::string_view product,
                                                  std::span<const corvane_core::FieldSelector> selectors);

// Groups sorted by product in ascending byte order.
std::vector<FetchGroup> group_direct_fetches(const DirectBatchRequest& request,
                                             std::span<const PlannedDirectRecipe> recipes);

std::expected<std::vector<FetchGroup>, RuntimeError> plan_direct_fetch_groups(
    const DirectBatchRequest& request);

// Slugs of the recipes, in planned order, with at least one selector among the group's.
std::vector<std::string> recipe_slugs_depending_on_group(std::span<const PlannedDirectRecipe> recipes,
                                                         const FetchGroup& group);

// The archive dataset token ("d612005" of "d612005-hist3d"), or none.
std::optional<std::string_view> dataset_token_from_product(std::string_view product);

// The label of the ensemble statistic a native product file carries ("Mean", "P90", ...), or none.
std::optional<std::string> native_stat_label_from_product(std::string_view product);

}  // namespace corvane_products::direct
