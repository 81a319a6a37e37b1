/*
 * Prefixes a failed lane's message with its name; the original error's kind is not kept.
 */
#include "products/hour/orchestrator.hpp"

#include <fmt/format.h>

namespace corvane_products::orchestrator {

HourError lane_error(std::string_view name, const HourError& error) {
  return HourError::text(fmt::format("{} lane failed: {}", name, error.message()));
}


}  // namespace corvane_products::orchestrator
