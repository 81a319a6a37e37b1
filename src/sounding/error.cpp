/*
 * Builds errors from errno values and renders a bridge error as one of two texts: message() gives
 * the sentence for display, debug() a form that names the kind and its fields. Both pick the
 * branch by the alternative the error holds.
 */
#include "sounding/error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "core/overloaded.hpp"
#include "core/text.hpp"

namespace corvane_sounding::error {

using corvane_core::Overloaded;

// The system's text is formatted into an owned string at once, because a later strerror call may
// overwrite its buffer.
SoundingBridgeError SoundingBridgeError::from_errno(int os_error) {
  return Io{os_error, fmt::format("{} (os error {})", std::strerror(os_error), os_error)};
}

// Image and Io already carry finished text and return it as it is; a Profile error words itself.
std::string SoundingBridgeError::message() const {
  return visit(Overloaded{
      [](const TooFewValues& e) {
        return fmt::format("field `{}` needs at least {} values, got {}", e.field, e.minimum, e.actual);
      },
      [](const LengthMismatch& e) {
        return fmt::format("field `{}` length mismatch: expected {}, got {}", e.field, e.expected, e.actual);
      },
      [](const InvalidData& e) {
        return fmt::format("field `{}` contains invalid data: {}", e.field, e.message);
      },
      [](const Profile& e) { return e.error.message(); },
      [](const Image& e) { return e.text; },
      [](const Io& e) { return e.text; },
  });
}

std::string SoundingBridgeError::debug() const {
  using corvane_core::debug_quote;
  // Doubled braces are fmt's escape for a literal one, so the output has single braces around the
  // fields.
  return visit(Overloaded{
      [](const TooFewValues& e) {
        return fmt::format("TooFewValues {{ field: {}, minimum: {}, actual: {} }}", debug_quote(e.field),
                           e.minimum, e.actual);
      },
      [](const LengthMismatch& e) {
        return fmt::format("LengthMismatch {{ field: {}, expected: {}, actual: {} }}", debug_quote(e.field),
                           e.expected, e.actual);
      },
      [](const InvalidData& e) {
        return fmt::format("InvalidData {{ field: {}, message: {} }}", debug_quote(e.field),
                           debug_quote(e.message));
      },
      [](const Profile& e) { return fmt::format("Profile({})", e.error.debug()); },
      [](const Image& e) { return fmt::format("Image({})", debug_quote(e.text)); },
      [](const Io& e) { return fmt::format("Io {{ code: {}, text: {} }}", e.os_error, debug_quote(e.text)); },
  });
}

}  // namespace corvane_sounding::error
