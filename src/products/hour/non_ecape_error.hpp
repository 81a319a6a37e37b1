#pragma once
// The error of the multi-domain hour runner: a display text (refusals, lane and service failures,
// which keep the wording of the component that failed), an operating-system error of a folder or
// file the runner touched, or an internal fault: a thrown exception caught on a worker or lane
// thread and carried back to the caller instead of ending the process.

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "core/error_variant.hpp"

namespace corvane_products::non_ecape {

namespace hour_error {
struct Text {
  std::string text;
};
struct Io {
  std::error_code code;
};
struct Internal {
  std::string text;
};
}  // namespace hour_error

class HourError
    : public corvane_core::ErrorVariant<HourError, hour_error::Text, hour_error::Io, hour_error::Internal> {
 public:
  using ErrorVariant::ErrorVariant;
  enum class Kind : std::uint8_t { Text, Io, Internal };
  Kind kind() const { return kind_as<Kind>(); }

  static HourError text(std::string text) { return hour_error::Text{std::move(text)}; }
  static HourError io(std::error_code code) { return hour_error::Io{code}; }
  static HourError internal(std::string text) { return hour_error::Internal{std::move(text)}; }

  std::string message() const;
  std::string debug() const;
};

}  // namespace corvane_products::non_ecape
