#pragma once
// The per-hour decode records of the windowed inputs and their cache payloads. A payload is the
// record in the decoded-field cache's record form: little-endian, no padding, no names, members in
// declaration order; a list is a u64 count then its elements, a binary64 is its 8 bytes, an
// optional is a 0/1 tag byte then the value.
//
//   WindowedFieldRecord        u16 window_hours | u64 n | n x f64
//   APCP / UH / 10 m wind      u64 m | m x WindowedFieldRecord
//   surface snapshot           for T, RH, Td: u8 tag (| u64 n | n x f64)
//
// The decoders trust nothing they read: every count is bounded by the bytes left before anything
// is allocated, and the payload must be consumed exactly (a file read without a digest, the older
// layouts, must not pass with bytes to spare). Values carry no grid; `check_point_count` holds a
// record against the grid of the batch before its values are used.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "products/runtime/field_records.hpp"
#include "products/runtime/runtime_error.hpp"

namespace corvane_products::windowed {

// One decoded field covering `window_hours` hours; values row-major in the message's order, rows
// reversed when the message scans south to north.
struct WindowedFieldRecord {
  std::uint16_t window_hours = 0;
  std::vector<double> values;

  friend bool operator==(const WindowedFieldRecord&, const WindowedFieldRecord&) = default;
};

// Fields ascending by window length, at most one per length.
struct HrrrApcpDecode {
  std::vector<WindowedFieldRecord> fields;  // kg m-2 (mm)
  friend bool operator==(const HrrrApcpDecode&, const HrrrApcpDecode&) = default;
};
struct HrrrUhDecode {
  std::vector<WindowedFieldRecord> fields;  // m2 s-2
  friend bool operator==(const HrrrUhDecode&, const HrrrUhDecode&) = default;
};
struct HrrrWind10mMaxDecode {
  std::vector<WindowedFieldRecord> fields;  // m/s
  friend bool operator==(const HrrrWind10mMaxDecode&, const HrrrWind10mMaxDecode&) = default;
};

// At least one of the three is present in every record a decode produces.
struct HrrrSurfaceSnapshotDecode {
  std::optional<std::vector<double>> temperature_2m;        // K
  std::optional<std::vector<double>> relative_humidity_2m;  // %
  std::optional<std::vector<double>> dewpoint_2m;           // K
  friend bool operator==(const HrrrSurfaceSnapshotDecode&, const HrrrSurfaceSnapshotDecode&) = default;
};

std::size_t payload_size(const HrrrApcpDecode& record);
std::size_t payload_size(const HrrrUhDecode& record);
std::size_t payload_size(const HrrrWind10mMaxDecode& record);
std::size_t payload_size(const HrrrSurfaceSnapshotDecode& record);

// `out` holds exactly payload_size bytes.
void encode_payload_into(const HrrrApcpDecode& record, std::span<std::uint8_t> out);
void encode_payload_into(const HrrrUhDecode& record, std::span<std::uint8_t> out);
void encode_payload_into(const HrrrWind10mMaxDecode& record, std::span<std::uint8_t> out);
void encode_payload_into(const HrrrSurfaceSnapshotDecode& record, std::span<std::uint8_t> out);

template <class T>
std::vector<std::uint8_t> encode_payload(const T& record) {
  std::vector<std::uint8_t> out(payload_size(record));
  encode_payload_into(record, out);
  return out;
}

// Fails when the bytes end early, on a count the bytes left cannot hold, on a tag other than 0 or
// 1, and on bytes left over after the record.
std::expected<HrrrApcpDecode, RuntimeError> decode_apcp_payload(std::span<const std::uint8_t> bytes);
std::expected<HrrrUhDecode, RuntimeError> decode_uh_payload(std::span<const std::uint8_t> bytes);
std::expected<HrrrWind10mMaxDecode, RuntimeError> decode_wind10m_payload(std::span<const std::uint8_t> bytes);
std::expected<HrrrSurfaceSnapshotDecode, RuntimeError> decode_snapshot_payload(
    std::span<const std::uint8_t> bytes);

// Nothing when every list of the record holds `points` values, else the text naming the first that
// does not: "{what} holds {n} values, grid has {points}".
std::optional<std::string> check_point_count(const HrrrApcpDecode& record, std::size_t points);
std::optional<std::string> check_point_count(const HrrrUhDecode& record, std::size_t points);
std::optional<std::string> check_point_count(const HrrrWind10mMaxDecode& record, std::size_t points);
std::optional<std::string> check_point_count(const HrrrSurfaceSnapshotDecode& record, std::size_t points);

}  // namespace corvane_products::windowed

namespace corvane_products {

// Codec hooks for the decoded-field cache.
template <>
struct RecordCodec<windowed::HrrrApcpDecode> {
  static std::size_t size(const windowed::HrrrApcpDecode& v) { return windowed::payload_size(v); }
  static void encode_into(const windowed::HrrrApcpDecode& v, std::span<std::uint8_t> out) {
    windowed::encode_payload_into(v, out);
  }
  static auto decode(std::span<const std::uint8_t> b) { return windowed::decode_apcp_payload(b); }
};
template <>
struct RecordCodec<windowed::HrrrUhDecode> {
  static std::size_t size(const windowed::HrrrUhDecode& v) { return windowed::payload_size(v); }
  static void encode_into(const windowed::HrrrUhDecode& v, std::span<std::uint8_t> out) {
    windowed::encode_payload_into(v, out);
  }
  static auto decode(std::span<const std::uint8_t> b) { return windowed::decode_uh_payload(b); }
};
template <>
struct RecordCodec<windowed::HrrrWind10mMaxDecode> {
  static std::size_t size(const windowed::HrrrWind10mMaxDecode& v) { return windowed::payload_size(v); }
  static void encode_into(const windowed::HrrrWind10mMaxDecode& v, std::span<std::uint8_t> out) {
    windowed::encode_payload_into(v, out);
  }
  static auto decode(std::span<const std::uint8_t> b) { return windowed::decode_wind10m_payload(b); }
};
template <>
struct RecordCodec<windowed::HrrrSurfaceSnapshotDecode> {
  static std::size_t size(const windowed::HrrrSurfaceSnapshotDecode& v) { return windowed::payload_size(v); }
  static void encode_into(const windowed::HrrrSurfaceSnapshotDecode& v, std::span<std::uint8_t> out) {
    windowed::encode_payload_into(v, out);
  }
  static auto decode(std::span<const std::uint8_t> b) { return windowed::decode_snapshot_payload(b); }
};

}  // namespace corvane_products
