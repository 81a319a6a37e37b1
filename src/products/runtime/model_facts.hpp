#pragma once
// What the product lanes need to know about each model, in one table keyed by the model: adding a
// model adds one row here (beside its catalogue entry in src/models).

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "core/ids.hpp"

namespace corvane_products {

// The source area an hour decodes once for all of its domains.
enum class SharedSourceArea : std::uint8_t {
  FirstDomain,  // no shared area: the first requested domain
  Conus,
  Global,
  Alaska,
};

// The fields the shared surface decode asks a model's surface file for.
enum class SurfaceDecodeFields : std::uint8_t {
  None,
  Hrrr,              // pressure, heights, 2 m temperature and specific humidity, 10 m wind
  HrrrWithMoisture,  // the same with 2 m dew point and relative humidity
};

// The fields the shared pressure-level decode asks a model's pressure file for.
enum class PressureDecodeFields : std::uint8_t {
  None,
  RelativeHumidity,  // heights, temperature, relative humidity, wind
  Hrrr,              // specific humidity instead, and the optional HRRR levels fields
  Rrfs,              // heights, geopotential, temperature, both humidities, dew point, wind
};

struct ModelFacts {
  corvane_core::ModelId model;
  bool qpf_total;  // the windowed lane draws the run's total precipitation
  SharedSourceArea shared_area;
  SurfaceDecodeFields surface;
  PressureDecodeFields pressure;
  bool derived_recipes;  // the derived lane has recipes for it
  // The derived lane offers the entraining-CAPE to native-CAPE ratios (the model's files carry a
  // native CAPE to set them against).
  bool native_cape_ratios;
  // Hourly precipitation windows may be summed from the run's accumulations up to this forecast hour
  // (kEveryHour: any); none: never.
  std::optional<std::uint16_t> apcp_fallback_through;
};

inline constexpr std::uint16_t kEveryHour = std::numeric_limits<std::uint16_t>::max();

// The model's row (total over every model).
const ModelFacts& model_facts(corvane_core::ModelId model);
// Every row, in model order.
std::span<const ModelFacts> all_model_facts();

}  // namespace corvane_products
