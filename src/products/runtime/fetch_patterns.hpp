#pragma once
// Which ".idx" inventory lines make up each bundle kind of each model, so that a fetch can take
// only those lines by byte ranges (an empty list means the whole file).

#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/selector.hpp"

namespace corvane_products {

// `pressure_optional_fields` (LaneSettings::pressure_optional_fields) adds the optional pressure
// volumes to the pressure bundles that have them.
std::vector<std::string> bundle_fetch_variable_patterns(corvane_core::ModelId model,
                                                        corvane_core::CanonicalBundleDescriptor bundle,
                                                        std::string_view product,
                                                        bool pressure_optional_fields = true);

}  // namespace corvane_products
