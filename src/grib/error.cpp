/*
 * Renders a GribError as text in two forms, a plain sentence and a debug form with quoted
 * payloads, by visiting whichever alternative the error holds.
 */
#include "grib/error.hpp"

#include <fmt/format.h>

#include "core/overloaded.hpp"
#include "core/text.hpp"

namespace fieldcodec {

using corvane_core::Overloaded;

std::string GribError::message() const {
  // There is no catch-all lambda, so a new alternative needs its own case both here and in
  // debug().
  return visit(Overloaded{
      [](const Io& e) { return fmt::format("I/O error: {}", e.error.message()); },
      [](const Parse& e) { return fmt::format("Parse error: {}", e.text); },
      [](const Unpack& e) { return fmt::format("Unpack error: {}", e.text); },
      [](const UnsupportedTemplate& e) {
        // The detail comes before the number, the reverse of the field order: template_number 7
        // with detail "grid" gives "Unsupported grid template: 7".
        return fmt::format("Unsupported {} template: {}", e.detail, e.template_number);
      },
  });
}

std::string GribError::debug() const {
  using corvane_core::debug_quote;
  return visit(Overloaded{
      [](const Io& e) { return fmt::format("Io({})", debug_quote(e.error.message())); },
      [](const Parse& e) { return fmt::format("Parse({})", debug_quote(e.text)); },
      [](const Unpack& e) { return fmt::format("Unpack({})", debug_quote(e.text)); },
      [](const UnsupportedTemplate& e) {
        // Doubled braces are fmt's escape for one literal brace; only the single ones take
        // arguments.
        return fmt::format("UnsupportedTemplate {{ template: {}, detail: {} }}", e.template_number,
                           debug_quote(e.detail));
      },
  });
}

}  // namespace fieldcodec
