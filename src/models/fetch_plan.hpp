#pragma once
// Whether a model can supply every field of a plot recipe and, if so, which of its file
// families to fetch. A refused recipe names every blocked field and why, in words meant for
// the people and agents who read reports.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "models/model_error.hpp"
#include "models/recipe.hpp"

namespace corvane_models {

struct PlotRecipeFetchPlan {
  std::vector<const PlotRecipeField*> fields;  // distinct keys, each with a selector
  std::string_view recipe;                     // the stored slug
  std::string_view product;                    // file family for the URL builder
  bool whole_file = false;
  bool skip_idx_patterns = false;  // fetch without inventory patterns
  ModelId model{};

  // The fields' inventory patterns in order, each text once.
  std::vector<std::string_view> idx_patterns() const;
};

struct PlotRecipeBlocker {
  std::string reason;
  std::string_view field_key;
  std::string_view field_title;
};

// Why the model cannot supply the field, or nothing when it can.
std::optional<PlotRecipeBlocker> recipe_field_blocker(const PlotRecipeField& field, ModelId model);

// Blockers grouped by identical reason, groups in order of their first blocker: each group is
// its field titles joined by ", ", then ": " and the reason; groups are joined by "; ".
std::string join_blocker_reasons(std::span<const PlotRecipeBlocker> blockers);

// UnknownPlotRecipe (the slug as given) or UnsupportedPlotRecipeModel listing every blocked
// field, grouped by identical reason.
std::expected<PlotRecipeFetchPlan, ModelError> plot_recipe_fetch_plan(std::string_view slug, ModelId model);

// Whether the direct lane offers the recipe for the model: no ensemble-statistic prefix and a fetch
// plan for the model. The list of offered slugs is the product engine's
// (corvane_products::direct::supported_direct_recipe_slugs).
bool direct_recipe_offered(std::string_view slug, ModelId model);

// The product a render-maps request renders when it names none.
std::string default_render_product(ModelId model);

}  // namespace corvane_models
