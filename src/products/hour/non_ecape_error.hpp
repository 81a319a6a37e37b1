#pragma once
// The error of the multi-domain hour runner: a display text (refusals, lane and service failures,
// which keep the wording of the component that failed), an operating-system error of a folder the
// runner could not make, named in its text, or an internal fault: a thrown exception caught on a
// worker or lane thread and carried back to the caller instead of ending the process.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/atomic_file.hpp"
#include "core/error_variant.hpp"
#include "core/interrupt.hpp"

namespace corvane_products::non_ecape {

namespace hour_error {
struct Text {
  std::string text;
};
// A folder the runner needs that could not be made: the system's error and the message naming the
// folder ("cannot create output folder {}: {}").
struct Io {
  std::error_code code;
  std::string text;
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
  // `what` says what the folder is for ("output folder", "cache folder").
  static HourError folder(std::string_view what, const std::filesystem::path& folder, std::error_code code) {
    return hour_error::Io{code, corvane_core::cannot_create_folder_text(what, folder, code)};
  }
  static HourError internal(std::string text) { return hour_error::Internal{std::move(text)}; }
  // The hour the user stopped: the stop, not a fault of the data or a source, is its cause.
  static HourError interrupted() { return hour_error::Text{std::string(corvane_core::kInterruptedReason)}; }

  std::string message() const;
  std::string debug() const;
};

}  // namespace corvane_products::non_ecape
