#pragma once
// The error of the catalogue functions and of everything built on them (URL resolution,
// recipe lookup and fetch planning, latest-run probing).

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/ids.hpp"

namespace corvane_models {

using corvane_core::ModelId;
using corvane_core::SourceId;

class ModelError {
 public:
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

  // Declaration order is the variant order.
  enum class Kind : std::uint8_t {
    Core,
    UnsupportedProduct,
    UnsupportedForecastHour,
    UnknownPlotRecipe,
    UnsupportedPlotRecipeModel,
    NoAvailableRun,
  };

  using Value = std::variant<Core, UnsupportedProduct, UnsupportedForecastHour, UnknownPlotRecipe,
                             UnsupportedPlotRecipeModel, NoAvailableRun>;

  template <typename T>
  requires std::is_constructible_v<Value, T&&> ModelError(T&& value)
      : value_(std::forward<T>(value)) {}  // NOLINT: implicit by design

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value& value() const { return value_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // The display text users see.
  std::string message() const;
  // Variant name with its named fields (texts quoted and escaped), the core error in parentheses.
  std::string debug() const;

 private:
  Value value_;
};

}  // namespace corvane_models
