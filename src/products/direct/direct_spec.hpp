#pragma once
// The direct product catalogue: every plot recipe of the recipe table described as a product of the
// direct lane (slug, title, product-key metadata, canonical identity, render style and notes). The
// four legacy slugs whose maps the derived and windowed lanes make are left out; they live in a
// fixed alias table. Built on demand from the static table; pure and safe on any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "models/recipe.hpp"
#include "models/recipe_metadata.hpp"

namespace corvane_products::spec {

enum class ProductLane : std::uint8_t { Direct = 0, Derived = 1, Windowed = 2 };

// A legacy slug that another lane serves.
struct ProductAliasSpec {
  std::string slug;
  ProductLane lane = ProductLane::Direct;
  std::string canonical_alias;  // the legacy slug again
  std::string title;
  std::string note;
  friend bool operator==(const ProductAliasSpec&, const ProductAliasSpec&) = default;
};

struct ProductSpec {
  corvane_core::ProductKeyMetadata metadata;
  // text: the canonical slug, value: the lane number, texts: the alias slugs.
  corvane_core::CanonicalProductIdentity identity;
  std::string id;
  ProductLane lane = ProductLane::Direct;
  std::string slug;
  std::string title;
  std::string description;
  std::vector<ProductAliasSpec> aliases;
  std::vector<std::string> notes;
  std::vector<std::string> reserved;  // always empty; nothing reads it
  std::string render_style;
  bool reserved_flag_a = false;  // always false; nothing reads them
  bool reserved_flag_b = false;
  friend bool operator==(const ProductSpec&, const ProductSpec&) = default;
};

struct LegacyAliasRow {
  std::string_view legacy_slug;
  std::string_view title;
  std::string_view canonical_slug;
  ProductLane lane;
  std::string_view note;
};

// The four legacy slugs, in table order.
std::span<const LegacyAliasRow> legacy_alias_table();

// The spec of one recipe.
ProductSpec direct_product_spec(const corvane_models::PlotRecipe& recipe);

// One spec per recipe of the table except the legacy slugs, in table order (226).
std::vector<ProductSpec> direct_product_specs();

}  // namespace corvane_products::spec
