/*
 * Turns a batch's recipe slugs into fetch plans and merges those plans into one group per product
 * to fetch, each listing the selectors to extract and, for indexed fetches, the patterns to look
 * up. Recipes are planned first and any failure ends the batch there; grouping then settles the
 * final product name for each recipe, so overrides and model rules decide which recipes share a
 * group. Later steps can ask which recipes draw on a given group. Separate helpers read a dataset
 * token or a statistic label out of a product name.
 */
#include "products/direct/direct_plan.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <unordered_set>

#include "products/direct/direct_spec.hpp"

namespace corvane_products::direct {
namespace {

using corvane_core::CanonicalField;
using corvane_core::FieldSelector;
using corvane_core::ModelId;
using corvane_core::VerticalSelector;

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Changes only A to Z, whatever the locale, so other bytes pass through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Cuts the text in place and reports whether it did, which lets callers stop at the first suffix
// that matches. A text equal to the suffix becomes empty.
bool remove_suffix(std::string& text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return false;
  text.resize(text.size() - suffix.size());
  return true;
}

// The WRF archive keeps surface pressure (needed to mask below-ground isobaric values) in the 2-D
// companion of a 3-D history file.
std::string wrf_companion_product(std::string_view base) {
  // The lowered, dashed copy serves only the match: "D01_hist3d" splits into "d01" and "hist3d"
  // and gives "d01-hist2d". The tail must match in full, and a name that does not fit is returned
  // exactly as it came in.
  std::string lowered = ascii_lower(base);
  std::replace(lowered.begin(), lowered.end(), '_', '-');
  const std::size_t dash = lowered.find('-');
  if (dash != std::string::npos) {
    const std::string_view head = std::string_view(lowered).substr(0, dash);
    const std::string_view tail = std::string_view(lowered).substr(dash + 1);
    if (head.size() >= 2 && head[0] == 'd' && all_digits(head.substr(1))) {
      if (tail == "hist3d") return std::string(head) + "-hist2d";
      if (tail == "future3d") return std::string(head) + "-future2d";
    }
  }
  return std::string(base);
}

// Finds the group for a product or appends an empty one, which keeps product names unique in the
// list. Appending can reallocate the vector, so a reference from an earlier call must not be used
// after the next one.
FetchGroup& group_for(std::vector<FetchGroup>& groups, const std::string& family) {
  auto it =
      std::find_if(groups.begin(), groups.end(), [&](const FetchGroup& g) { return g.product == family; });
  if (it != groups.end()) return *it;
  FetchGroup group;
  group.product = family;
  groups.push_back(std::move(group));
  return groups.back();
}

constexpr std::string_view kSurfacePressurePattern = "PRES:surface";

void add_selector(FetchGroup& group, const FieldSelector& selector) {
  if (std::find(group.selectors.begin(), group.selectors.end(), selector) == group.selectors.end())
    group.selectors.push_back(selector);
}

}  // namespace

// Fields that are null or carry no selector are skipped, so the result can be shorter than the
// plan's field list. Repeats are kept here and dropped when the selectors are added to a group.
std::vector<FieldSelector> PlannedDirectRecipe::selectors() const {
  std::vector<FieldSelector> out;
  out.reserve(plan.fields.size());
  for (const corvane_models::PlotRecipeField* field : plan.fields) {
    if (field != nullptr && field->selector) out.push_back(*field->selector);
  }
  return out;
}

std::string_view to_text(DirectFetchMode mode) {
  return mode == DirectFetchMode::IndexedSubset ? "IndexedSubset" : "WholeFileStructuredExtract";
}

// All or nothing: the first unknown or refused slug returns an error and discards the plans made
// so far. Otherwise the plans keep the order in which their recipes were first requested.
std::expected<std::vector<PlannedDirectRecipe>, RuntimeError> plan_direct_recipes(
    ModelId model, std::span<const std::string> slugs) {
  std::vector<PlannedDirectRecipe> out;
  std::unordered_set<std::string_view> seen;
  for (const std::string& slug : slugs) {
    const corvane_models::PlotRecipe* recipe = corvane_models::plot_recipe(slug);
    if (recipe == nullptr) return std::unexpected(RuntimeError::text("unknown recipe '" + slug + "'"));
    // Keyed on the slug of the recipe found rather than the requested text, so two requests that
    // lead to the same recipe are planned once.
    if (!seen.insert(recipe->slug).second) continue;
    auto plan = corvane_models::plot_recipe_fetch_plan(recipe->slug, model);
    if (!plan) {
      // A model refusal carries its own reason, which is reported with the recipe and model named;
      // other errors pass on their general message.
      if (const auto* refused =
              plan.error().get_if<corvane_models::ModelError::UnsupportedPlotRecipeModel>()) {
        return std::unexpected(
            RuntimeError::text("plot recipe '" + std::string(recipe->slug) + "' is not supported for " +
                               std::string(corvane_core::slug(model)) + ": " + refused->reason));
      }
      return std::unexpected(RuntimeError::text(plan.error().message()));
    }
    out.push_back({std::move(*plan), recipe});
  }
  return out;
}

std::vector<std::string> supported_direct_recipe_slugs(ModelId model) {
  std::vector<std::string> out;
  for (const spec::ProductSpec& product : spec::direct_product_specs()) {
    if (corvane_models::direct_recipe_offered(product.slug, model)) out.push_back(product.slug);
  }
  return out;
}

std::string canonical_fetch_product_for_selectors(const DirectBatchRequest& request, std::string_view product,
                                                  std::span<const FieldSelector> selectors) {
  // An override is looked up under the planned name and returned at once, so it takes precedence
  // over the HRRR rule below.
  if (const auto it = request.product_overrides.find(std::string(product));
      it != request.product_overrides.end())
    return it->second;
  // The selectors decide here: a "nat" plan with at least one smoke field stays on "nat", while
  // one without goes to "sfc" and shares a group with recipes already planned there.
  if (request.model == ModelId::Hrrr && product == "nat") {
    const bool smoke = std::any_of(selectors.begin(), selectors.end(), [](const FieldSelector& s) {
      return s.field == CanonicalField::SmokeMassDensity || s.field == CanonicalField::ColumnIntegratedSmoke;
    });
    return smoke ? "nat" : "sfc";
  }
  return std::string(product);
}

std::vector<FetchGroup> group_direct_fetches(const DirectBatchRequest& request,
                                             std::span<const PlannedDirectRecipe> recipes) {
  std::vector<FetchGroup> groups;
  for (const PlannedDirectRecipe& planned : recipes) {
    const std::vector<FieldSelector> selectors = planned.selectors();
    const std::string family =
        canonical_fetch_product_for_selectors(request, planned.plan.product, selectors);
    FetchGroup& group = group_for(groups, family);
    group.planned_products.emplace(planned.plan.product);
    // Whole-file plans add no patterns, as there is no index lookup to narrow.
    if (!planned.plan.whole_file) {
      for (std::string_view pattern : planned.plan.idx_patterns()) {
        if (std::find(group.idx_patterns.begin(), group.idx_patterns.end(), pattern) ==
            group.idx_patterns.end())
          group.idx_patterns.emplace_back(pattern);
      }
    }
    for (const FieldSelector& s : selectors) add_selector(group, s);

    const corvane_models::PlotRecipeField* fill = planned.recipe->fill;
    const bool isobaric_fill = fill != nullptr && fill->selector &&
                               fill->selector->vertical.kind == VerticalSelector::Kind::IsobaricHpa;
    if (isobaric_fill && request.model != ModelId::WrfGdex) {
      // Surface pressure from the same file marks where the level lies below ground (850 hPa over
      // the Rockies): those cells are drawn as no data. A file without it simply leaves it missing.
      const FieldSelector surface_pressure{CanonicalField::Pressure, VerticalSelector::surface(), {}};
      add_selector(group, surface_pressure);
      // An indexed fetch needs a pattern for the added pressure record as well as its selector.
      if (!planned.plan.whole_file &&
          std::find(group.idx_patterns.begin(), group.idx_patterns.end(), kSurfacePressurePattern) ==
              group.idx_patterns.end())
        group.idx_patterns.emplace_back(kSurfacePressurePattern);
    }
    // Here the pressure goes to the companion's group: a base of "d01-hist3d" puts it under
    // "d01-hist2d". Overrides are applied to the base first and again to the companion name. A
    // base with no companion form keeps its name.
    if (request.model == ModelId::WrfGdex && isobaric_fill) {
      const std::string base = canonical_fetch_product_for_selectors(request, planned.plan.product, {});
      const std::string companion = wrf_companion_product(base);
      const FieldSelector surface_pressure{CanonicalField::Pressure, VerticalSelector::surface(), {}};
      const std::string companion_family =
          canonical_fetch_product_for_selectors(request, companion, std::span(&surface_pressure, 1));
      // This call may move the groups in memory, so the earlier `group` reference is not touched
      // after it.
      FetchGroup& extra = group_for(groups, companion_family);
      extra.planned_products.insert(companion);
      add_selector(extra, surface_pressure);
    }
  }
  // Sorting makes the group order independent of the recipe order; selectors and patterns inside a
  // group stay in first-seen order.
  std::sort(groups.begin(), groups.end(),
            [](const FetchGroup& a, const FetchGroup& b) { return a.product < b.product; });
  return groups;
}

std::expected<std::vector<FetchGroup>, RuntimeError> plan_direct_fetch_groups(
    const DirectBatchRequest& request) {
  auto recipes = plan_direct_recipes(request.model, request.recipe_slugs);
  if (!recipes) return std::unexpected(std::move(recipes.error()));
  return group_direct_fetches(request, *recipes);
}

// Matches on the recipe's own selectors, not on product names. Surface pressure added only for
// masking is not among them, so it does not make a recipe depend on the group.
std::vector<std::string> recipe_slugs_depending_on_group(std::span<const PlannedDirectRecipe> recipes,
                                                         const FetchGroup& group) {
  std::vector<std::string> out;
  for (const PlannedDirectRecipe& planned : recipes) {
    const std::vector<FieldSelector> selectors = planned.selectors();
    const bool depends = std::any_of(selectors.begin(), selectors.end(), [&](const FieldSelector& s) {
      return std::find(group.selectors.begin(), group.selectors.end(), s) != group.selectors.end();
    });
    if (depends) out.emplace_back(planned.recipe->slug);
  }
  return out;
}

// Takes the text before the first underscore or dash, or the whole name when there is neither:
// "d01_hist3d" gives "d01", while "d" or "D01" gives nothing. The result points into the argument,
// whose text must outlive it.
std::optional<std::string_view> dataset_token_from_product(std::string_view product) {
  const std::size_t cut = product.find_first_of("_-");
  const std::string_view token = cut == std::string_view::npos ? product : product.substr(0, cut);
  if (token.size() >= 2 && token[0] == 'd' && all_digits(token.substr(1))) return token;
  return std::nullopt;
}

// Works on the part after the last slash, peeling off one cadence and then one region:
// "x/PMMN-conus_3hrly" becomes "pmmn-conus", "pmmn_conus", then "pmmn", labelled
// "Probability-Matched Mean". An unrecognised remainder gives no label.
std::optional<std::string> native_stat_label_from_product(std::string_view product) {
  const std::size_t slash = product.rfind('/');
  std::string token =
      ascii_lower(trim_ascii(slash == std::string_view::npos ? product : product.substr(slash + 1)));
  for (std::string_view cadence : {"_3hrly", "_hourly", "_1hrly"}) {
    if (remove_suffix(token, cadence)) break;
  }
  if (token.empty()) return std::nullopt;
  // Done before the region check so that "-conus" and "_conus" are both recognised.
  std::replace(token.begin(), token.end(), '-', '_');
  if (!remove_suffix(token, "_conus")) {
    for (std::string_view region : {"_ak", "_hi", "_pr"}) {
      if (remove_suffix(token, region)) break;
    }
  }
  static const std::map<std::string, std::string, std::less<>> kLabels = {
      {"avg", "Average"},
      {"avrg", "Average"},
      {"std", "Std Dev"},
      {"stdev", "Std Dev"},
      {"stddev", "Std Dev"},
      {"min", "Min"},
      {"minimum", "Min"},
      {"max", "Max"},
      {"maximum", "Max"},
      {"mean", "Mean"},
      {"sprd", "Spread"},
      {"spread", "Spread"},
      {"prob", "Probability"},
      {"probability", "Probability"},
      {"pmm", "Probability-Matched Mean"},
      {"pmmn", "Probability-Matched Mean"},
      {"lpmm", "Localized PMM"},
      {"eas", "EAS"},
      {"ffri", "FFRI"},
  };
  if (const auto it = kLabels.find(token); it != kLabels.end()) return it->second;
  // Tokens such as "p90" have no table entry and are their own label, with the letter raised:
  // "P90".
  if (token.size() >= 2 && token[0] == 'p' && all_digits(std::string_view(token).substr(1))) {
    token[0] = 'P';
    return token;
  }
  return std::nullopt;
}

}  // namespace corvane_products::direct
