#pragma once
// One GLM flash as the lightning products keep it.

#include <optional>
#include <string>

#include "products/goes/goes.hpp"

namespace corvane_products::lightning {

struct GlmFlash {
  double lat = 0.0;  // degrees, as read
  double lon = 0.0;  // degrees, wrapped into (-180, 180]
  std::optional<double> energy_j;
  std::optional<double> area_m2;
  satellite::goes::UtcTime time_utc{};
  std::string source_file;
};

}  // namespace corvane_products::lightning
