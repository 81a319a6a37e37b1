#pragma once
// GOES-R satellites, Level-2 object names and scan timestamps, and the satellite-to-bucket rule. Pure
// text processing: every object listing, download and ABI scene names its satellite, product,
// channel and scan times through these parsers.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace corvane_products::satellite::goes {

// The error of the name and timestamp parsers: one message, shown unchanged.
class GoesParseError {
 public:
  explicit GoesParseError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  // GoesParseError("...") with the message quoted and escaped.
  std::string debug() const;
  friend bool operator==(const GoesParseError&, const GoesParseError&) = default;

 private:
  std::string message_;
};

// UTC with nanosecond resolution.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

class GoesSatellite {
 public:
  enum class Kind : std::uint8_t { G16, G17, G18, G19, Other };
  // Trimmed, ASCII upper-cased; an unknown designation is Other with that text. Never fails.
  static GoesSatellite parse(std::string_view text);
  Kind kind() const { return kind_; }
  std::string as_str() const;
  friend bool operator==(const GoesSatellite&, const GoesSatellite&) = default;

 private:
  Kind kind_ = Kind::Other;
  std::string other_;
};

struct GoesAbiFilename {
  std::string product;
  std::optional<std::uint8_t> mode;
  std::optional<std::uint8_t> channel;
  GoesSatellite satellite;
  UtcTime start;
  UtcTime end;
  UtcTime created;
};

struct ProductModeChannel {
  std::string product;
  std::optional<std::uint8_t> mode;
  std::optional<std::uint8_t> channel;
};

std::expected<GoesAbiFilename, GoesParseError> parse_goes_abi_filename(std::string_view path);
ProductModeChannel parse_product_mode_channel(std::string_view product_id);
std::expected<UtcTime, GoesParseError> parse_goes_timestamp(std::string_view text);
std::expected<std::uint32_t, GoesParseError> parse_u32(std::string_view component,
                                                       std::string_view timestamp);

// The public bucket of a satellite text ("GOES-18", "g18", or a bucket of the family by name).
std::expected<std::string, GoesParseError> goes_bucket_for_satellite(std::string_view text);

// The four buckets share one prefix with one hyphen followed by the satellite number.
inline constexpr std::string_view kBucketFamilyPrefix = "noaa-goes";

}  // namespace corvane_products::satellite::goes
