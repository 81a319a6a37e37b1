/*
 * Gives each kind of point time series error two texts: message() for the user and debug() with
 * the kind's name around its content. Both dispatch on the held alternative through one handler
 * for each type, with no catch-all, so a new alternative needs a handler in both. Wrapped errors
 * are asked for their own text.
 */
#include "products/point_timeseries/error.hpp"

#include <fmt/format.h>

#include "core/overloaded.hpp"
#include "core/text.hpp"

namespace corvane_products::point_timeseries {

std::string PointTimeseriesError::message() const {
  return visit(corvane_core::Overloaded{
      [](const UnsupportedVariable& e) {
        return fmt::format("unsupported point-timeseries variable '{}'", e.name);
      },
      [](const NoForecastHours&) {
        // Wrapped in std::string so that this handler returns the same type as the formatted ones
        // and not a char pointer.
        return std::string("point timeseries request requires at least one forecast hour");
      },
      [](const Core& e) { return e.error.message(); },
      [](const Model& e) { return e.error.message(); },
      [](const Io& e) { return e.error.message(); },
      [](const InvalidValidTime& e) { return e.text; },
      [](const StoreRefusal& e) { return e.text; },
  });
}

std::string PointTimeseriesError::debug() const {
  using corvane_core::debug_quote;
  return visit(corvane_core::Overloaded{
      [](const UnsupportedVariable& e) {
        // Quoting the name keeps it apart from the surrounding form when it holds spaces or
        // brackets.
        return fmt::format("UnsupportedVariable({})", debug_quote(e.name));
      },
      [](const NoForecastHours&) { return std::string("NoForecastHours"); },
      [](const Core& e) { return fmt::format("Core({})", e.error.debug()); },
      [](const Model& e) { return fmt::format("Model({})", e.error.debug()); },
      [](const Io& e) { return fmt::format("Io({})", e.error.debug()); },
      [](const InvalidValidTime& e) { return fmt::format("InvalidValidTime({})", debug_quote(e.text)); },
      [](const StoreRefusal& e) { return fmt::format("StoreRefusal({})", debug_quote(e.text)); },
  });
}

}  // namespace corvane_products::point_timeseries
