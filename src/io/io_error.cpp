/*
 * Turns a retrieval or extraction error into text in two forms, one for display and one that names
 * the variant. Both methods visit the stored alternative with a set of lambdas, one per
 * alternative, and build a fresh string, so neither changes the error.
 */
#include "io/io_error.hpp"

#include <fmt/format.h>

#include "core/overloaded.hpp"
#include "core/text.hpp"

namespace corvane_io {

using corvane_core::Overloaded;

// Core and Model errors pass their inner text through without a prefix, while the text variants
// gain a fixed one: a Cache error holding "disk full" reads "cache error: disk full". No lambda is
// generic, so a new alternative needs its own here and in debug().
std::string IoError::message() const {
  return visit(Overloaded{
      [](const Core& e) { return e.error.message(); },
      [](const Model& e) { return e.error.message(); },
      [](const Download& e) { return fmt::format("download client error: {}", e.text); },
      [](const Cache& e) { return fmt::format("cache error: {}", e.text); },
      [](const Grib& e) { return fmt::format("grib error: {}", e.text); },
      [](const Earth2Archive& e) { return fmt::format("earth2 archive error: {}", e.text); },
      [](const FieldNotFound& e) {
        return fmt::format("field '{}' was not found in GRIB data", e.selector.display());
      },
      [](const UnsupportedStructuredSelector& e) {
        return fmt::format("selector '{}' is not supported by structured GRIB extraction",
                           e.selector.display());
      },
      [](const MissingGridCoordinates& e) {
        return fmt::format("grid coordinates could not be derived for selector '{}'", e.selector.display());
      },
      [](const Wrf& e) { return fmt::format("wrf error: {}", e.text); },
  });
}

std::string IoError::debug() const {
  using corvane_core::debug_quote;
  return visit(Overloaded{
      [](const Core& e) { return fmt::format("Core({})", e.error.debug()); },
      [](const Model& e) { return fmt::format("Model({})", e.error.debug()); },
      [](const Download& e) { return fmt::format("Download({})", debug_quote(e.text)); },
      [](const Cache& e) { return fmt::format("Cache({})", debug_quote(e.text)); },
      [](const Grib& e) { return fmt::format("Grib({})", debug_quote(e.text)); },
      [](const Earth2Archive& e) { return fmt::format("Earth2Archive({})", debug_quote(e.text)); },
      [](const FieldNotFound& e) {
        // Doubled braces are fmt's escape for literal ones, so only the middle {} takes an
        // argument; single braces around the selector would be parsed as a replacement field.
        return fmt::format("FieldNotFound {{ selector: {} }}", e.selector.debug());
      },
      [](const UnsupportedStructuredSelector& e) {
        return fmt::format("UnsupportedStructuredSelector {{ selector: {} }}", e.selector.debug());
      },
      [](const MissingGridCoordinates& e) {
        return fmt::format("MissingGridCoordinates {{ selector: {} }}", e.selector.debug());
      },
      [](const Wrf& e) { return fmt::format("Wrf({})", debug_quote(e.text)); },
  });
}

}  // namespace corvane_io
