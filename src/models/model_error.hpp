#pragma once
// The error of the catalogue functions and of everything built on them (URL resolution,
// recipe lookup and fetch planning, latest-run probing).

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error_variant.hpp"
#include "core/ids.hpp"

namespace corvane_models {

using corvane_core::ModelId;
using corvane_core::SourceId;

namespace model_error {
struct Core {
  corvane_core::CorvaneError error;
};
struct UnsupportedProduct {
  ModelId model;
  std::string product;
};
struct UnsupportedForecastHour {
  ModelId model;
  std::uint8_t cycle_hour;
  std::uint16_t forecast_hour;
  std::string reason;
};
struct UnknownPlotRecipe {
  std::string slug;
};
struct UnsupportedPlotRecipeModel {
  std::string_view recipe;  // the recipe's stored (static) slug
  ModelId model;
  std::string reason;
};
struct NoAvailableRun {
  ModelId model;
};
// The newest undecided cycle's source asked us to slow down: no older cycle may be called the latest.
struct ProbeRateLimited {
  ModelId model;
  SourceId source;
};
// The newest undecided cycle's source gave no answer within the probe time-out.
struct ProbeTimedOut {
  ModelId model;
  SourceId source;
};
}  // namespace model_error

class ModelError
    : public corvane_core::ErrorVariant<ModelError, model_error::Core, model_error::UnsupportedProduct,
                                        model_error::UnsupportedForecastHour, model_error::UnknownPlotRecipe,
                                        model_error::UnsupportedPlotRecipeModel, model_error::NoAvailableRun,
                                        model_error::ProbeRateLimited, model_error::ProbeTimedOut> {
 public:
  using ErrorVariant::ErrorVariant;
  using Core = model_error::Core;
  using UnsupportedProduct = model_error::UnsupportedProduct;
  using UnsupportedForecastHour = model_error::UnsupportedForecastHour;
  using UnknownPlotRecipe = model_error::UnknownPlotRecipe;
  using UnsupportedPlotRecipeModel = model_error::UnsupportedPlotRecipeModel;
  using NoAvailableRun = model_error::NoAvailableRun;
  using ProbeRateLimited = model_error::ProbeRateLimited;
  using ProbeTimedOut = model_error::ProbeTimedOut;

  // Variant order.
  enum class Kind : std::uint8_t {
    Core,
    UnsupportedProduct,
    UnsupportedForecastHour,
    UnknownPlotRecipe,
    UnsupportedPlotRecipeModel,
    NoAvailableRun,
    ProbeRateLimited,
    ProbeTimedOut,
  };

  Kind kind() const { return kind_as<Kind>(); }

  // The display text users see.
  std::string message() const;
  // Variant name with its named fields (texts quoted and escaped), the core error in parentheses.
  std::string debug() const;
};

}  // namespace corvane_models
