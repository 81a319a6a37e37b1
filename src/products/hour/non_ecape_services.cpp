// The hour runner's error texts and the lane seam's defaults: a lane that reads nothing from the
// hour's one plan, or shares nothing between domains, plans and prepares nothing.
#include <fmt/format.h>

#include "core/overloaded.hpp"
#include "core/text.hpp"
#include "products/hour/non_ecape.hpp"

namespace corvane_products::non_ecape {

std::string HourError::message() const {
  return visit(corvane_core::Overloaded{
      [](const hour_error::Text& e) { return e.text; },
      [](const hour_error::Io& e) { return e.text; },
      [](const hour_error::Internal& e) { return e.text; },
  });
}

std::string HourError::debug() const {
  return visit(corvane_core::Overloaded{
      [](const hour_error::Text& e) { return fmt::format("Text({})", corvane_core::debug_quote(e.text)); },
      [](const hour_error::Io& e) {
        return fmt::format("Io {{ code: {}, message: {} }}", e.code.value(),
                           corvane_core::debug_quote(e.text));
      },
      [](const hour_error::Internal& e) {
        return fmt::format("Internal({})", corvane_core::debug_quote(e.text));
      },
  });
}

std::expected<void, HourError> Lane::plan(const NonEcapeMultiDomainRequest&, PreparedNonEcapeHour&,
                                          SharedPlanInputs&, const LaneClock&) const {
  return {};
}

std::expected<void, HourError> Lane::prepare(const NonEcapeMultiDomainRequest&, PreparedNonEcapeHour&,
                                             const SharedPlanInputs&, const LaneClock&) const {
  return {};
}

}  // namespace corvane_products::non_ecape
