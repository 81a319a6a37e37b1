/*
 * Turns error codes and error values into text. io() words an operating-system error while
 * building the value, so the value keeps the finished text and no separate code. message() words a
 * kind for users, while debug() prints its variant name and fields with the stored text quoted.
 * Both go through visit with one lambda per kind and no catch-all, so a new kind needs a lambda in
 * each.
 */
#include "fetch/error.hpp"

#include <fmt/format.h>

#include "core/overloaded.hpp"
#include "core/text.hpp"

namespace fetchcore {

using corvane_core::Overloaded;

// The number is appended just for the system and generic categories, where it is an errno-style
// code: ENOENT gives "No such file or directory (os error 2)". In another category the value means
// something else, so the message stands alone.
std::string os_error_text(std::error_code ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

QuorlinError QuorlinError::io(std::error_code ec) {
  return Io{os_error_text(ec)};
}

// The switch has no default label, so a build with switch warnings can point out a new enumerator
// without a name. The return after it covers a value outside the enumeration.
std::string_view cause_name(HttpCause cause) {
  switch (cause) {
    case HttpCause::Other:
      return "Other";
    case HttpCause::RateLimited:
      return "RateLimited";
    case HttpCause::MissingLocation:
      return "MissingLocation";
    case HttpCause::BadLocation:
      return "BadLocation";
    case HttpCause::RedirectLoop:
      return "RedirectLoop";
    case HttpCause::InsecureRedirect:
      return "InsecureRedirect";
    case HttpCause::TimedOut:
      return "TimedOut";
  }
  return "Other";
}

std::string QuorlinError::message() const {
  return visit(Overloaded{
      [](const Grib2Parse& e) { return fmt::format("GRIB2 parse error: {}", e.text); },
      [](const Grib2Unpack& e) { return fmt::format("GRIB2 unpack error: {}", e.text); },
      [](const UnsupportedTemplate& e) {
        return fmt::format("Unsupported template {}: {}", e.number, e.text);
      },
      [](const Http& e) { return fmt::format("HTTP error: {}", e.text); },
      [](const HttpStatus& e) { return fmt::format("HTTP status {}: {}", e.status, e.text); },
      [](const Io& e) { return fmt::format("IO error: {}", e.text); },
      [](const ModelNotFound& e) { return fmt::format("Model not found: {}", e.text); },
      [](const NoData& e) { return fmt::format("No data: {}", e.text); },
      [](const InvalidArgument& e) { return fmt::format("Invalid argument: {}", e.text); },
  });
}

std::string QuorlinError::debug() const {
  using corvane_core::debug_quote;
  return visit(Overloaded{
      [](const Grib2Parse& e) { return fmt::format("Grib2Parse({})", debug_quote(e.text)); },
      [](const Grib2Unpack& e) { return fmt::format("Grib2Unpack({})", debug_quote(e.text)); },
      [](const UnsupportedTemplate& e) {
        // Doubled braces are fmt's escape for one literal brace; the single pairs are the
        // placeholders.
        return fmt::format("UnsupportedTemplate {{ number: {}, text: {} }}", e.number, debug_quote(e.text));
      },
      [](const Http& e) {
        return fmt::format("Http {{ text: {}, status: {}, cause: {} }}", debug_quote(e.text), e.status,
                           cause_name(e.cause));
      },
      [](const HttpStatus& e) {
        return fmt::format("HttpStatus {{ status: {}, text: {} }}", e.status, debug_quote(e.text));
      },
      [](const Io& e) { return fmt::format("Io({})", debug_quote(e.text)); },
      [](const ModelNotFound& e) { return fmt::format("ModelNotFound({})", debug_quote(e.text)); },
      [](const NoData& e) { return fmt::format("NoData({})", debug_quote(e.text)); },
      [](const InvalidArgument& e) { return fmt::format("InvalidArgument({})", debug_quote(e.text)); },
  });
}

}  // namespace fetchcore
