// GRIB edition 2 message parsing: a byte buffer holding any number of messages (with stray octets
// between them) becomes a list of fields, each carrying everything the unpacker and the coordinate
// computation need. Nothing in the result refers back into the input buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "grib/error.hpp"
#include "grib/grid.hpp"
#include "grib/limits.hpp"
#include "grib/octets.hpp"

namespace fieldcodec::grib2::parser {

// A calendar date and time of day, whole seconds.
struct DateTime {
  std::uint16_t year = 2000;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Section 4. Reset to zero / absent at the start of each section 4.
struct ProductDefinition {
  std::uint16_t template_number = 0;          // code table 4.0 (octets 8-9)
  std::uint8_t parameter_category = 0;        // code table 4.1 (octet 10)
  std::uint8_t parameter_number = 0;          // code table 4.2 (octet 11)
  std::uint8_t generating_process = 0;        // code table 4.3 (octet 12)
  std::uint8_t time_unit = 0;                 // code table 4.4 (octet 18)
  std::uint32_t forecast_time = 0;            // octets 19-22, in time_unit units
  std::uint8_t first_surface_type = 0;        // code table 4.5 (octet 23)
  double first_surface_value = 0.0;           // octets 24-28, unscaled
  std::optional<std::uint8_t> ensemble_type;  // code table 4.6
  std::optional<std::uint8_t> perturbation_number;
  std::optional<std::uint8_t> ensemble_size;
  std::optional<std::uint8_t> derived_forecast;  // code table 4.7
  std::optional<std::uint8_t> percentile;
  std::optional<std::uint8_t> probability_number;
  std::optional<std::uint8_t> probability_count;
  std::optional<std::uint8_t> probability_type;  // code table 4.9
  std::optional<double> lower_limit;
  std::optional<double> upper_limit;
  std::optional<DateTime> end_time;                 // end of the overall time interval
  std::optional<std::uint8_t> statistical_process;  // code table 4.10
  std::optional<std::uint8_t> statistical_time_unit;
  std::optional<std::uint32_t> statistical_time_length;

  friend bool operator==(const ProductDefinition&, const ProductDefinition&) = default;
};

// Section 5. All zero at the start of each section 5 and after a field is emitted.
struct DataRepresentation {
  std::uint32_t num_packed_values = 0;       // octets 6-9
  std::uint16_t template_number = 0;         // code table 5.0 (octets 10-11)
  float reference_value = 0.0f;              // R (octets 12-15, IEEE single)
  std::int16_t binary_scale = 0;             // E (octets 16-17)
  std::int16_t decimal_scale = 0;            // D (octets 18-19)
  std::uint8_t bits_per_value = 0;           // octet 20 (group reference width for complex packing;
                                             // float width 32/64 for template 5.4)
  std::uint8_t group_splitting_method = 0;   // 5.2/5.3 octet 22
  std::uint32_t num_groups = 0;              // 5.2/5.3 NG (octets 32-35)
  std::uint8_t group_width_reference = 0;    // 5.2/5.3 octet 36
  std::uint8_t group_width_bits = 0;         // 5.2/5.3 octet 37
  std::uint32_t group_length_reference = 0;  // 5.2/5.3 octets 38-41
  std::uint8_t group_length_increment = 0;   // 5.2/5.3 octet 42
  std::uint32_t last_group_length = 0;       // 5.2/5.3 octets 43-46
  std::uint8_t group_length_bits = 0;        // 5.2/5.3 octet 47
  std::uint8_t spatial_order = 0;            // 5.3 octet 48
  std::uint8_t extra_descriptor_octets = 0;  // 5.3 octet 49
  std::uint16_t ccsds_flags = 0;             // 5.42 octet 22
  std::uint16_t ccsds_block_size = 0;        // 5.42 octet 23
  std::uint16_t ccsds_rsi = 0;               // 5.42 octets 24-25

  // Templates 5.2 and 5.3: missing values packed inside the groups. Kept so that the unpacker can
  // turn the missing-value patterns into NaN instead of large bogus numbers.
  std::uint8_t original_field_type = 0;  // octet 21 (code table 5.1: 0 float, 1 integer)
  std::uint8_t missing_value_management =
      0;  // octet 23 (code table 5.5: 0 none, 1 primary, 2 primary+secondary)
  std::uint32_t primary_missing_substitute = 0;    // octets 24-27, raw bits
  std::uint32_t secondary_missing_substitute = 0;  // octets 28-31, raw bits

  // Template 5.200 as producers write it (JMA: run-length packing with level values): octet 12
  // the bits of each packed code, octets 13-14 the largest level code MV, 15-16 the number of
  // level values MVL, 17 their decimal scale factor (sign-and-magnitude), then MVL 16-bit
  // sign-and-magnitude level values from octet 18 (only as many as the section holds). In the
  // data, code 0 marks a missing point, code k in 1..MV the level value k / 10^scale, and codes
  // above MV after a level code are the digits (code - MV - 1, base 2^bits - 1 - MV, least
  // significant first) of its repeat count minus one. The simple-packing fields above hold
  // whatever octets 12-20 contain for this template.
  std::uint8_t run_length_bits = 0;
  std::uint16_t run_length_max_value = 0;
  std::uint16_t run_length_level_count = 0;
  std::int8_t run_length_decimal_scale = 0;
  std::vector<std::int16_t> run_length_levels;

  friend bool operator==(const DataRepresentation&, const DataRepresentation&) = default;
};

// Section 6's bit-map as it is stored: one bit per grid point, most significant bit of each octet
// first; a set bit means a value is present at that point.
class Bitmap {
 public:
  Bitmap() = default;
  explicit Bitmap(std::vector<std::uint8_t> octets) : octets_(std::move(octets)), size_(octets_.size() * 8) {}
  // From one flag per point (tests, producers of fields).
  explicit Bitmap(const std::vector<bool>& present)
      : octets_((present.size() + 7) / 8, 0), size_(present.size()) {
    for (std::size_t i = 0; i < present.size(); ++i)
      if (present[i]) octets_[i >> 3] |= static_cast<std::uint8_t>(0x80u >> (i & 7));
  }

  std::size_t size() const noexcept { return size_; }
  bool operator[](std::size_t i) const noexcept { return (octets_[i >> 3] >> (7 - (i & 7))) & 1u; }
  std::span<const std::uint8_t> octets() const noexcept { return octets_; }

  friend bool operator==(const Bitmap&, const Bitmap&) = default;

 private:
  std::vector<std::uint8_t> octets_;
  std::size_t size_ = 0;
};

// One field: a product definition together with the grid, data representation, bitmap and data
// in force for it.
struct Grib2Message {
  std::uint8_t discipline = 0;  // code table 0.0
  DateTime reference_time{};    // 2000-01-01 00:00:00 when the message has no section 1
  GridDefinition grid{};
  ProductDefinition product{};
  DataRepresentation data_representation{};
  // true = a value is present at that grid point; null = every point has a value. Not cut to
  // the grid's point count. Immutable and shared between the fields of a message that reuse it
  // (bitmap indicator 254), so a hostile message cannot multiply it.
  std::shared_ptr<const Bitmap> bitmap;
  // Section 7 without its 5-octet header; empty when no section 7 was seen or when the octets
  // are borrowed from the parsed buffer (see Grib2File::from_bytes_borrowed).
  std::vector<std::uint8_t> raw_data;
  // The same octets left in the parsed buffer, when the message was parsed without copying them.
  std::span<const std::uint8_t> borrowed_data;

  // Section 7's octets, wherever they are kept.
  std::span<const std::uint8_t> data_octets() const noexcept {
    return raw_data.empty() ? borrowed_data : std::span<const std::uint8_t>(raw_data);
  }
};

struct Grib2File {
  std::vector<Grib2Message> messages;  // one per field, in buffer order

  // Parses every message of the buffer. Octets outside messages are ignored; a buffer without
  // a "GRIB" marker gives an empty list. Any failure fails the whole parse, and so does a buffer
  // of more than `limits.max_fields` fields.
  static std::expected<Grib2File, GribError> from_bytes(Bytes bytes, const Limits& limits = {});

  // As from_bytes, but each message's data octets stay in `bytes` (borrowed_data) instead of
  // being copied: decoding then reads the caller's buffer directly, which must outlive the
  // messages. For buffers that are kept while their fields are decoded (a mapped or downloaded
  // file), this saves a copy of every data section.
  static std::expected<Grib2File, GribError> from_bytes_borrowed(Bytes bytes, const Limits& limits = {});
};

// Product-template helpers: `section` holds section 4 (octet 1 at index 0).
std::expected<void, GribError> parse_pdt_probability_fields(Bytes section, std::size_t len,
                                                            ProductDefinition& product);
// `block` is the 1-based octet where the statistical block starts.
std::expected<void, GribError> parse_pdt_statistical_fields(Bytes section, std::size_t len,
                                                            ProductDefinition& product, std::size_t block);

// Data-representation helpers: `section` holds section 5 (octet 1 at index 0).
std::expected<void, GribError> parse_drtemplate_simple(Bytes section, std::size_t len,
                                                       DataRepresentation& drs);
std::expected<void, GribError> parse_drtemplate_complex(Bytes section, std::size_t len,
                                                        DataRepresentation& drs);
std::expected<void, GribError> parse_drtemplate_complex_spatial(Bytes section, std::size_t len,
                                                                DataRepresentation& drs);
std::expected<void, GribError> parse_drtemplate_ccsds(Bytes section, std::size_t len,
                                                      DataRepresentation& drs);

}  // namespace fieldcodec::grib2::parser

namespace fieldcodec::grib2 {
using parser::Bitmap;
using parser::DataRepresentation;
using parser::Grib2File;
using parser::Grib2Message;
using parser::ProductDefinition;
}  // namespace fieldcodec::grib2
