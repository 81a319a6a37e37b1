#pragma once
// The image products a satellite request can name: seven multi-channel composites and ABI bands 1-16,
// with their slugs (report names and PNG stems), titles and the channels they need.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_products::satellite::batch {

// The satellite pipeline's general error: a message shown unchanged.
struct BoxedError {
  std::string message;
};
BoxedError boxed_error(std::string message);
// The error of a step that stopped because the user asked the call to stop (Ctrl-C): its text is
// corvane_core::kInterruptedReason, never a fault of the data or a source.
BoxedError interrupted_error();

class GoesSatelliteProduct {
 public:
  enum class Kind : std::uint8_t {
    GeoColor,
    GlmFedGeoColor,
    AirMass,
    Sandwich,
    DayNightCloudMicroCombo,
    FireTemperature,
    Dust,
    Band,
  };

  static GoesSatelliteProduct band(std::uint8_t channel) { return {Kind::Band, channel}; }
  static GoesSatelliteProduct of(Kind kind) { return {kind, 0}; }
  // "unknown GOES satellite product: {text}" with the text as given.
  static std::expected<GoesSatelliteProduct, BoxedError> parse(std::string_view text);

  Kind kind() const { return kind_; }
  std::uint8_t channel() const { return channel_; }  // Band only
  std::string slug() const;
  std::string title() const;
  std::vector<std::uint8_t> required_channels() const;

  friend bool operator==(const GoesSatelliteProduct&, const GoesSatelliteProduct&) = default;

 private:
  GoesSatelliteProduct(Kind kind, std::uint8_t channel) : kind_(kind), channel_(channel) {}
  Kind kind_;
  std::uint8_t channel_;
};

}  // namespace corvane_products::satellite::batch
