/*
 * Sorts the product names of a request into the direct, light derived, heavy derived and windowed
 * lanes, or refuses the request with a ValueError. The explicit lists are taken first and the free
 * list is merged into them. Direct slugs the catalogue draws in the windowed lane then move there,
 * before the direct planner sees the rest. The default product, the windowed model gate and the
 * light/heavy split follow in that order. Nothing is stored between calls: the lists are locals of
 * the routing function, and the slug lists and planner checks come from the RoutingCatalogue
 * handed in.
 */
#include "python/render_maps_routing.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "models/fetch_plan.hpp"
#include "models/recipe.hpp"
#include "products/catalogue/product_catalogue.hpp"
#include "products/derived/derived_catalogue.hpp"
#include "products/direct/direct_plan.hpp"
#include "products/places/domains.hpp"

namespace corvane_python {

namespace {

using corvane_core::ModelId;
using corvane_products::catalogue::LanedProduct;
using corvane_products::catalogue::ProductLane;
using corvane_products::windowed::HrrrWindowedProduct;

bool contains(const std::vector<std::string>& list, std::string_view slug) {
  return std::ranges::find(list, slug) != list.end();
}

// Runs the real planning step just for its verdict: the groups it returns are dropped, and no
// value means the slugs and overrides can be planned.
std::optional<std::string> check_direct_with_planner(ModelId model, const std::vector<std::string>& slugs,
                                                     const std::map<std::string, std::string>& overrides) {
  corvane_products::direct::DirectBatchRequest request;
  request.model = model;
  request.recipe_slugs = slugs;
  request.product_overrides = overrides;
  auto groups = corvane_products::direct::plan_direct_fetch_groups(request);
  if (!groups) return std::string(groups.error().message());
  return std::nullopt;
}

std::optional<std::string> check_derived_with_planner(const std::vector<std::string>& slugs) {
  auto planned = corvane_products::derived::plan_derived_recipes(slugs);
  if (!planned) return std::move(planned.error());
  return std::nullopt;
}

}  // namespace

const RoutingCatalogue& builtin_routing_catalogue() {
  // Built on the first call and kept until the program ends, so the returned reference can serve
  // as a default argument.
  static const RoutingCatalogue catalogue{
      .direct_slugs = &corvane_products::direct::supported_direct_recipe_slugs,
      .derived_slugs = &corvane_products::derived::supported_derived_recipe_slugs,
      .is_heavy_derived =
          [](std::string_view name) {
            // A name that does not parse counts as light, which sends it on to the derived
            // planner's check instead of past it.
            auto recipe = corvane_products::derived::parse_derived_recipe(name);
            return recipe.has_value() && corvane_products::derived::is_heavy(*recipe);
          },
      .check_direct = &check_direct_with_planner,
      .check_derived = &check_derived_with_planner,
  };
  return catalogue;
}

void push_unique(std::vector<std::string>& list, std::string_view slug) {
  if (!contains(list, slug)) list.emplace_back(slug);
}

std::string default_render_product(ModelId model) {
  return corvane_models::default_render_product(model);
}

PyResult<HrrrWindowedProduct> parse_windowed_product(std::string_view text) {
  if (auto product = corvane_products::catalogue::windowed_product_named(text)) return *product;
  return std::unexpected(PyError::value_error(
      fmt::format("unsupported windowed product '{}'", corvane_products::normalize_slug(text))));
}

PyResult<RoutedRenderProducts> route_requested_products(ModelId model, const RenderMapsRequestJson& request,
                                                        const RoutingCatalogue& catalogue) {
  // Working copies, because later steps add to these lists and move slugs out of them. Entries are
  // taken as written, repeats included; the duplicate test guards only what is added afterwards.
  std::vector<std::string> direct = request.direct_recipes.value_or(std::vector<std::string>{});
  std::vector<std::string> derived = request.derived_recipes.value_or(std::vector<std::string>{});
  std::vector<HrrrWindowedProduct> windowed;
  if (request.windowed_products) {
    for (const std::string& entry : *request.windowed_products) {
      auto product = parse_windowed_product(entry);
      if (!product) return std::unexpected(std::move(product.error()));
      windowed.push_back(*product);
    }
  }

  const auto add_windowed = [&windowed](HrrrWindowedProduct product) {
    if (std::ranges::find(windowed, product) == windowed.end()) windowed.push_back(product);
  };
  if (request.products) {
    const corvane_products::catalogue::ModelOffer offer{catalogue.direct_slugs(model),
                                                        catalogue.derived_slugs(model)};
    for (const std::string& entry : *request.products) {
      // The lanes receive the catalogue's id, not the caller's spelling, so the duplicate test
      // compares like with like. The refusal quotes the entry as it was written.
      const std::optional<LanedProduct> product = corvane_products::catalogue::product_named(offer, entry);
      if (!product) {
        return std::unexpected(PyError::value_error(fmt::format(
            "unknown or unsupported product '{}' for model {}", entry, corvane_core::slug(model))));
      }
      switch (product->lane) {
        case ProductLane::Direct:
          push_unique(direct, product->id);
          break;
        case ProductLane::Derived:
          push_unique(derived, product->id);
          break;
        case ProductLane::Windowed:
          add_windowed(*product->windowed);
          break;
      }
    }
  }

  // A direct recipe another lane draws for this model (hrrr's hourly precipitation) moves there as
  // the hour runner moves it, so the direct planner below must not judge it.
  std::vector<std::string> kept;
  // Reads the slug before moving it away, and keeps the order of those that stay. For hrrr, the
  // list "1h_qpf" plus one ordinary direct recipe leaves that recipe alone in `kept`, while the
  // precipitation product joins `windowed` unless it is there already.
  for (std::string& slug : direct) {
    const LanedProduct product = corvane_products::catalogue::direct_recipe_lane(model, slug);
    if (product.lane == ProductLane::Windowed) {
      add_windowed(*product.windowed);
    } else {
      kept.push_back(std::move(slug));
    }
  }
  direct = std::move(kept);
  // Overrides are judged together with the slugs, so they reach the planner only when a direct
  // recipe is left.
  if (!direct.empty()) {
    if (auto refused = catalogue.check_direct(model, direct, request.direct_product_overrides)) {
      return std::unexpected(PyError::value_error(std::move(*refused)));
    }
  }

  // Tests the merged lists, so empty lists in the request count the same as absent ones. The
  // default is added after the direct check and is therefore not passed through it.
  if (direct.empty() && derived.empty() && windowed.empty()) {
    direct.push_back(default_render_product(model));
  }

  // Placed after all merging so that it covers windowed products from every source: the explicit
  // list, the free list and moved direct recipes. The first one refused is named in the error.
  const auto refused = std::ranges::find_if(windowed, [model](HrrrWindowedProduct product) {
    return !corvane_products::catalogue::windowed_offered(model, product);
  });
  if (refused != windowed.end()) {
    return std::unexpected(PyError::value_error(fmt::format(
        "windowed product '{}' is not supported for model {}; HRRR supports the full windowed family, "
        "while the v0.5 cross-model GRIB path supports qpf_total only",
        corvane_products::windowed::slug(*refused), corvane_core::slug(model))));
  }

  RoutedRenderProducts routed;
  // Repeats collapse here and first-seen order is kept within each lane: light A, heavy H, then A
  // again gives A in the light list and H in the heavy one.
  for (const std::string& slug : derived) {
    push_unique(
        catalogue.is_heavy_derived(slug) ? routed.heavy_derived_recipe_slugs : routed.derived_recipe_slugs,
        slug);
  }
  // Heavy slugs are not put to this check; a request with heavy recipes alone skips it.
  if (!routed.derived_recipe_slugs.empty()) {
    if (auto refused = catalogue.check_derived(routed.derived_recipe_slugs)) {
      return std::unexpected(PyError::value_error(std::move(*refused)));
    }
  }
  routed.direct_recipe_slugs = std::move(direct);
  routed.windowed_products = std::move(windowed);
  return routed;
}

}  // namespace corvane_python
