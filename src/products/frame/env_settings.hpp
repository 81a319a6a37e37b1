#pragma once
// Reading the CORVANE_* tuning settings from the environment, one rule for every product component.

#include <cstdint>
#include <optional>
#include <string>

namespace corvane_products {

// An environment value, or nothing when unset or not UTF-8 (both count as unset).
std::optional<std::string> env_text(const char* name);

// An unsigned decimal with an optional leading "+", nothing else around it; anything else is unset.
std::optional<std::uint64_t> env_unsigned(const char* name);

}  // namespace corvane_products
