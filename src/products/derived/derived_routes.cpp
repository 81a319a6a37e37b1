// The source route of every requested recipe: computed, heavy, read from a native diagnostic, or
// blocked.

#include <fmt/format.h>

#include "products/derived/derived_lane.hpp"

namespace corvane_products::derived {

namespace {

// Stands in when the request names no surface product. It passes is_wrf_native_diagnostic_dataset,
// so a WrfGdex request without one still reaches the WRF branch of find_candidate.
constexpr std::string_view kDefaultWrfDataset = "d612005-hist2d";

// Two tables can answer. For WrfGdex with a diagnostic dataset the WRF table alone decides;
// otherwise the recipe goes through native_thermo_kind and candidate_spec, which has no case for
// WrfGdex, so another WRF dataset ends with no candidate.
std::optional<NativeCandidate> find_candidate(corvane_core::ModelId model, DerivedRecipe recipe,
                                              const std::optional<std::string>& surface_product) {
  if (model == corvane_core::ModelId::WrfGdex) {
    const std::string_view dataset = surface_product ? std::string_view(*surface_product) : kDefaultWrfDataset;
    if (is_wrf_native_diagnostic_dataset(dataset)) {
      // A route nothing in this build can read would fail the whole run; the recipe is computed
      // (canonical) or blocked (fastest) instead.
      if (!kWrfNativeRoutesReadable) return std::nullopt;
      return wrf_native_candidate(recipe, dataset);
    }
  }
  const auto kind = native_thermo_kind(recipe);
  if (!kind) return std::nullopt;
  const auto spec = candidate_spec(model, *kind);
  if (!spec) return std::nullopt;
  return NativeCandidate{PlannedNativeDerivedCandidate{std::string(spec->label), std::string(spec->description),
                                                       std::string(spec->fetch_product), spec->semantics,
                                                       spec->auto_eligible},
                         NativeGribSource{*kind}};
}

// The fetch product and the semantics are read before the candidate is moved into the route;
// moving it first would leave native_product empty or unspecified.
NativeRoute make_route(DerivedRecipe recipe, NativeCandidate found) {
  NativeRoute route;
  route.recipe_slug = std::string(slug(recipe));
  route.native_product = found.candidate.native_fetch_product;
  route.recipe = recipe;
  route.route = found.candidate.semantics == NativeSemantics::ProxyEquivalent ? DerivedSourceRoute::NativeProxy
                                                                               : DerivedSourceRoute::NativeExact;
  route.candidate = std::move(found.candidate);
  route.source = found.source;
  return route;
}

}  // namespace

// A recipe lands either in the blockers or in render_recipes, and in the second case also in one
// of the heavy, native or compute lists. Request order is kept and duplicates are not merged.
PlannedDerivedSourceRoutes plan_native_thermo_routes_with_surface_product(
    corvane_core::ModelId model, std::span<const DerivedRecipe> recipes, DerivedSourceMode mode,
    const std::optional<std::string>& surface_product) {
  PlannedDerivedSourceRoutes plan;
  const bool fastest = mode == DerivedSourceMode::Fastest;
  const auto block = [&](DerivedRecipe recipe, std::string reason) {
    plan.blockers.push_back(
        DerivedRecipeBlocker{std::string(slug(recipe)), DerivedSourceRoute::BlockedNoFastRoute, std::move(reason)});
  };
  for (const DerivedRecipe recipe : recipes) {
    if (is_heavy(recipe)) {
      if (fastest) {
        block(recipe, fmt::format("recipe '{}' uses the cropped heavy ECAPE path; fastest mode will not fall "
                                  "back to canonical-derived compute",
                                  slug(recipe)));
      } else {
        plan.render_recipes.push_back(recipe);
        plan.heavy_recipes.push_back(recipe);
      }
      continue;
    }
    auto found = find_candidate(model, recipe, surface_product);
    if (fastest) {
      if (!found) {
        block(recipe, fmt::format("recipe '{}' has no fast native/cheap route; fastest mode will not fall back "
                                  "to canonical-derived compute",
                                  slug(recipe)));
        continue;
      }
      plan.render_recipes.push_back(recipe);
      plan.native_routes.push_back(make_route(recipe, std::move(*found)));
      continue;
    }
    // Canonical mode takes a native field for GFS only when it is an exact equivalent, and for
    // WrfGdex whenever one is found. GFS Sbcape is therefore read, GFS Mlcape (a proxy) is
    // computed, and HRRR Sbcape is computed although its row is exact. The auto_eligible flag
    // plays no part here.
    const bool accepted =
        found && ((model == corvane_core::ModelId::Gfs &&
                   found->candidate.semantics == NativeSemantics::ExactEquivalent) ||
                  model == corvane_core::ModelId::WrfGdex);
    // Added before the choice between reading and computing, since the map is drawn either way.
    plan.render_recipes.push_back(recipe);
    if (accepted) {
      plan.native_routes.push_back(make_route(recipe, std::move(*found)));
    } else {
      plan.compute_recipes.push_back(recipe);
    }
  }
  return plan;
}

}  // namespace corvane_products::derived
