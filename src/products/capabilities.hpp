#pragma once
// The capabilities document an agent reads to learn what this installation offers: every model
// with its schedule and products per lane, how domains are named, and a description of every
// key of the four request documents. Built afresh on every call.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"

namespace corvane_products {

// The derived-product catalogue as the capabilities document lists it: slug and heavy flag, in
// catalogue order (45 rows; the heavy rows are the entraining-CAPE family).
struct DerivedRecipeRow {
  std::string_view slug;
  bool heavy;
};
std::span<const DerivedRecipeRow> derived_recipe_rows();

// All 45 derived slugs for the models that support derived products, without the three
// native-CAPE ratios for aifs, none for href, rtma, urma, nbm and refs.
std::vector<std::string> supported_derived_recipe_slugs(corvane_core::ModelId model);

// The 49 HRRR windowed products in declaration order.
std::span<const std::string_view> hrrr_windowed_product_slugs();
// hrrr: all 49; the models of the cross-model GRIB path: "qpf_total"; every other model: none.
std::vector<std::string> windowed_products_for_model(corvane_core::ModelId model);

// The document with sorted keys, pretty-printed with two-space indentation.
std::string agent_capabilities_json();

}  // namespace corvane_products
