#pragma once
// Which ".idx" inventory lines make up each bundle kind of each model, so that a fetch can take
// only those lines by byte ranges (an empty list means the whole file), and the switch that adds
// the optional pressure volumes.

#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/selector.hpp"

namespace corvane_products {

// False when CORVANE_PRESSURE_OPTIONAL_FIELDS, trimmed and lower-cased, is "0", "no", "off" or
// "false"; read at every call.
bool pressure_optional_decode_enabled();

std::vector<std::string> bundle_fetch_variable_patterns(corvane_core::ModelId model,
                                                        corvane_core::CanonicalBundleDescriptor bundle,
                                                        std::string_view product);

}  // namespace corvane_products
