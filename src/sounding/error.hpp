#pragma once
// The error of the sounding road: column checks, profile construction, the chart's PNG codec and
// operating-system I/O. Its display text is what the user sees (the Python layer raises it unchanged).

#include <cstdint>
#include <string>

#include "core/error_variant.hpp"
#include "soundkit/profile.hpp"

namespace corvane_sounding::error {

namespace bridge_error {
struct TooFewValues {
  std::string field;
  std::size_t minimum;
  std::size_t actual;
};
struct LengthMismatch {
  std::string field;
  std::size_t expected;
  std::size_t actual;
};
struct InvalidData {
  std::string field;
  std::string message;
};
struct Profile {
  soundkit::profile::ProfileError error;
};
// An error of the PNG codec, its own text unchanged.
struct Image {
  std::string text;
};
// An operating-system I/O error: "Permission denied (os error 13)".
struct Io {
  int os_error;
  std::string text;
};
}  // namespace bridge_error

class SoundingBridgeError
    : public corvane_core::ErrorVariant<SoundingBridgeError, bridge_error::TooFewValues,
                                        bridge_error::LengthMismatch, bridge_error::InvalidData,
                                        bridge_error::Profile, bridge_error::Image, bridge_error::Io> {
 public:
  using ErrorVariant::ErrorVariant;
  using TooFewValues = bridge_error::TooFewValues;
  using LengthMismatch = bridge_error::LengthMismatch;
  using InvalidData = bridge_error::InvalidData;
  using Profile = bridge_error::Profile;
  using Image = bridge_error::Image;
  using Io = bridge_error::Io;
  enum class Kind : std::uint8_t { TooFewValues, LengthMismatch, InvalidData, Profile, Image, Io };
  Kind kind() const { return kind_as<Kind>(); }

  // The I/O error of an errno value, with the system's text and " (os error N)".
  static SoundingBridgeError from_errno(int os_error);

  std::string message() const;
  std::string debug() const;
};

}  // namespace corvane_sounding::error
