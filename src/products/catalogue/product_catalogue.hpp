#pragma once
// Which lane draws a product, and the id that lane knows it by. Every lane keeps its own table (the
// direct product specs with the legacy alias rows, the derived recipes, the windowed products and
// their spellings); this is the one place those tables are asked, by the Python routing and by the
// hour runner alike, so a name lands in the same lane whichever way it arrives.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "products/direct/direct_spec.hpp"
#include "products/windowed/windowed_catalogue.hpp"

namespace corvane_products::catalogue {

using spec::ProductLane;
using windowed::HrrrWindowedProduct;

// A product placed in its lane. `id` is the lane's own name for it: the recipe slug as asked
// (direct), the canonical recipe slug (derived) or the product's slug (windowed), whose product
// `windowed` holds.
struct LanedProduct {
  ProductLane lane = ProductLane::Direct;
  std::string id;
  std::optional<HrrrWindowedProduct> windowed;
  friend bool operator==(const LanedProduct&, const LanedProduct&) = default;
};

// What a model offers in the lanes whose offer depends on the model.
struct ModelOffer {
  std::vector<std::string> direct_slugs;   // direct recipe slugs
  std::vector<std::string> derived_slugs;  // canonical derived recipe slugs
};
// The model's offer from the direct product specs and the derived recipe catalogue.
ModelOffer model_offer(corvane_core::ModelId model);

// The windowed product a name spells (normalised first); nothing when it spells none.
std::optional<HrrrWindowedProduct> windowed_product_named(std::string_view name);

// A name of a request's free product list (normalised first): direct when the model's direct offer
// holds it, else derived when its derived offer does, else windowed when it spells a windowed
// product (whether the model draws that one is `windowed_offered`); nothing otherwise.
std::optional<LanedProduct> product_named(const ModelOffer& offer, std::string_view name);

// A slug of a request's direct recipe list: the windowed product when the recipe is a legacy alias
// of one the model's windowed lane draws (hrrr's "1h_qpf" is its qpf_1h), else the direct lane with
// the slug as given (the direct planner judges it).
LanedProduct direct_recipe_lane(corvane_core::ModelId model, std::string_view slug);

// Whether the model's windowed lane draws the product: hrrr every one, a model with total
// precipitation qpf_total only, others none.
bool windowed_offered(corvane_core::ModelId model, HrrrWindowedProduct product);

}  // namespace corvane_products::catalogue
