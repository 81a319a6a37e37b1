#pragma once
// Reading the CORVANE_* tuning settings from the environment, one rule for every product component.

#include <optional>
#include <string>

namespace corvane_products {

// An environment value, or nothing when unset or not UTF-8 (both count as unset).
std::optional<std::string> env_text(const char* name);

}  // namespace corvane_products
