#pragma once
// The names a windowed product answers to: its canonical slug and the spellings people and older
// requests use for it ("qpf1h", "uh_1h", "tmax_0_24h", "td2m_day1_max", ...).

#include <optional>
#include <string_view>

#include "products/windowed/windowed_catalogue.hpp"

namespace corvane_products::windowed {

// The product a normalised name (lower case, "_" between words) spells; nothing when it spells
// none.
std::optional<HrrrWindowedProduct> windowed_product_named(std::string_view normalised_name);

}  // namespace corvane_products::windowed
