#pragma once
// Product routing of a render-maps request: the free `products` list and the three explicit lists
// sorted into the direct, light derived, heavy derived and windowed lanes (each name placed by the
// product catalogue, as the hour runner places it); the default product of a request that asks for
// nothing; the model gate of the windowed lane; and the errors a Python caller sees.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/requests.hpp"
#include "core/ids.hpp"
#include "products/windowed/windowed_catalogue.hpp"
#include "python/errors.hpp"

namespace corvane_python {

using corvane_agent::RenderMapsRequestJson;
using corvane_products::windowed::HrrrWindowedProduct;

struct RoutedRenderProducts {
  std::vector<std::string> direct_recipe_slugs;
  std::vector<std::string> derived_recipe_slugs;        // light derived lane
  std::vector<std::string> heavy_derived_recipe_slugs;  // entraining-CAPE batches
  std::vector<HrrrWindowedProduct> windowed_products;
  friend bool operator==(const RoutedRenderProducts&, const RoutedRenderProducts&) = default;
};

// What routing asks of the product catalogues; tests hand in their own.
struct RoutingCatalogue {
  std::function<std::vector<std::string>(corvane_core::ModelId)> direct_slugs;
  std::function<std::vector<std::string>(corvane_core::ModelId)> derived_slugs;  // canonical only
  // Whether the name parses as a derived recipe of the heavy family (false also when it does not
  // parse at all).
  std::function<bool(std::string_view)> is_heavy_derived;
  // The direct lane's own planning of explicit slugs: its refusal text, or none.
  std::function<std::optional<std::string>(corvane_core::ModelId, const std::vector<std::string>&,
                                           const std::map<std::string, std::string>&)>
      check_direct;
  // The derived planning of the light list: its refusal text, or none.
  std::function<std::optional<std::string>(const std::vector<std::string>&)> check_derived;
};
// The built-in catalogues: direct product specs, the derived recipe catalogue and the direct and
// derived planners.
const RoutingCatalogue& builtin_routing_catalogue();

// Appends the slug unless the list holds exactly the same bytes already.
void push_unique(std::vector<std::string>& list, std::string_view slug);

// The product drawn when a request names none (the model's first preferred direct recipe).
std::string default_render_product(corvane_core::ModelId model);

// A windowed product from any accepted spelling (normalised first); ValueError
// "unsupported windowed product '{}'" with the normalised text.
PyResult<HrrrWindowedProduct> parse_windowed_product(std::string_view text);

// Sorts the request's four product lists into lanes; ValueError with the refusal text. Besides the
// lane rules, explicit direct slugs are planned here as the direct lane will plan them (a recipe the
// catalogue places in another lane, hrrr's "1h_qpf", moved there first; the product overrides applied) and
// light derived slugs as the derived planning will, so a request that cannot run is refused before any folder
// or network request.
PyResult<RoutedRenderProducts> route_requested_products(
    corvane_core::ModelId model, const RenderMapsRequestJson& request,
    const RoutingCatalogue& catalogue = builtin_routing_catalogue());

}  // namespace corvane_python
