#pragma once
// What a rendered map's product key shows: the title, units, family text and a classification
// record of where the values come from. Recipes fill these from their fill field; other
// builders (the map renderer's request constructors) fill the members they need.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/selector.hpp"

namespace corvane_core {

enum class ProvenanceNote : std::uint8_t {
  CompositePanel = 1,
  HourlyAccumulation = 2,
  EnsembleStatistic = 3,
};

struct ProductProvenance {
  std::optional<FieldSelector> selector;
  std::vector<ProvenanceNote> notes;  // at most one code for any recipe
  // 0 subhourly value, 1 hourly accumulation, 2 value at the forecast time.
  std::uint16_t time_basis = 2;
  std::uint8_t fixed_a = 1;
  std::uint8_t fixed_b = 1;
  bool short_slug = false;
  bool qualified = false;
  // 0 direct field, 1 derived from surface fields, 2 accumulation window or subhourly.
  std::uint8_t derivation = 0;

  friend bool operator==(const ProductProvenance&, const ProductProvenance&) = default;
};

struct CanonicalProductIdentity {
  std::string text;
  std::uint64_t value = 0;
  std::vector<std::string> texts;

  friend bool operator==(const CanonicalProductIdentity&, const CanonicalProductIdentity&) = default;
};

struct ProductKeyMetadata {
  std::optional<ProductProvenance> provenance;
  std::string title;
  std::optional<std::string> aux_text;
  std::optional<std::string> units;
  std::optional<std::string> family_text;
  std::optional<CanonicalProductIdentity> aux_block;

  friend bool operator==(const ProductKeyMetadata&, const ProductKeyMetadata&) = default;
};

}  // namespace corvane_core
