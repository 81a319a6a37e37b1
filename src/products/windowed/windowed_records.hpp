#pragma once
// The per-hour decode records of the windowed inputs and their cache payloads. A payload is the
// record in the decoded-field cache's record form: little-endian, no padding, no names, members in
// declaration order; a list is a u64 count then its elements, a binary64 is its 8 bytes, an
// optional is a 0/1 tag byte then the value, a text is a u64 byte count then its bytes.
//
//   payload                    "CVWH" | u16 layout (3) | identity | body
//   identity                   text model | text run date | u8 cycle hour | u16 forecast hour |
//                              text field | text source digest | grid
//   grid                       u16 template | u32 ni | u32 nj | u8 scanning | u64 points |
//                              10 x f64 (la1 lo1 la2 lo2 dx dy lad lov latin1 latin2)
//   WindowedFieldRecord        u16 window_hours | u64 n | n x f64
//   APCP / UH / 10 m wind      body: u64 m | m x WindowedFieldRecord
//   surface snapshot           body: for T, RH, Td: u8 tag (| u64 n | n x f64)
//
// Each record says which hour, field and grid it was decoded for, and the SHA-256 of the fetched file
// it was decoded from, so that a record of another hour copied over this one, or one decoded from
// bytes the provider has since re-issued, is recognised when it is read and never stands in for the
// hour asked for, and the hours of one window can be held to one grid. Values run from the grid's
// wrap point, as every lane's grid does. A record of an earlier layout (no identity; or values of
// a global grid in file order, no source digest) does not decode and is decoded again from the
// fetched file.
//
// The decoders trust nothing they read: every count is bounded by the bytes left before anything
// is allocated, every list must hold the grid's point count, and the payload must be consumed
// exactly (a file read without a digest, the older layouts, must not pass with bytes to spare).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "products/runtime/field_records.hpp"
#include "products/runtime/runtime_error.hpp"

namespace corvane_products {
class Sha256Stream;
class CachePayloadStream;
}

namespace corvane_products::windowed {

// The grid a record's values lie on, as the GRIB2 grid definition of its messages states it.
struct WindowedGrid {
  std::uint16_t template_number = 0;
  std::uint32_t ni = 0;
  std::uint32_t nj = 0;
  std::uint8_t scanning_mode = 0;
  std::uint64_t points = 0;  // values per field
  double la1 = 0.0;
  double lo1 = 0.0;
  double la2 = 0.0;
  double lo2 = 0.0;
  double dx = 0.0;
  double dy = 0.0;
  double lad = 0.0;
  double lov = 0.0;
  double latin1 = 0.0;
  double latin2 = 0.0;

  friend bool operator==(const WindowedGrid&, const WindowedGrid&) = default;
};

// "{ni}x{nj} from {la1},{lo1}", the words a reason names a grid with.
std::string describe_grid(const WindowedGrid& grid);

// Nothing when `grid` is `stated`, else the first member that differs, as "{name} {grid's value}
// against {stated value}" ("nx 93 against 94", "dx 13545.087 against 13545.1"). A `stated` point
// count of 0 is not judged. Values compare as numbers, a NaN equal to a NaN.
std::optional<std::string> grid_difference(const WindowedGrid& grid, const WindowedGrid& stated);

// The hour and field a record was decoded for, and its grid.
struct WindowedRecordIdentity {
  std::string model;     // model slug
  std::string run_date;  // YYYYMMDD
  std::uint8_t cycle_hour = 0;
  std::uint16_t forecast_hour = 0;
  std::string field;          // the record kind's cache name
  std::string source_sha256;  // of the fetched file, 64 lower-case hex digits
  WindowedGrid grid;

  friend bool operator==(const WindowedRecordIdentity&, const WindowedRecordIdentity&) = default;
};

// Whether a record names the same model, run, forecast hour, field and fetched file (the grid is the
// record's own).
bool same_source_hour_and_field(const WindowedRecordIdentity& a, const WindowedRecordIdentity& b);

// One decoded field covering `window_hours` hours; values row-major, rows north first, each row
// starting at the grid's wrap point (as the lanes' grids do).
struct WindowedFieldRecord {
  std::uint16_t window_hours = 0;
  std::vector<double> values;

  friend bool operator==(const WindowedFieldRecord&, const WindowedFieldRecord&) = default;
};

// Fields ascending by window length, at most one per length.
struct HrrrApcpDecode {
  std::vector<WindowedFieldRecord> fields;  // kg m-2 (mm)
  WindowedRecordIdentity identity{};
  friend bool operator==(const HrrrApcpDecode&, const HrrrApcpDecode&) = default;
};
struct HrrrUhDecode {
  std::vector<WindowedFieldRecord> fields;  // m2 s-2
  WindowedRecordIdentity identity{};
  friend bool operator==(const HrrrUhDecode&, const HrrrUhDecode&) = default;
};
struct HrrrWind10mMaxDecode {
  std::vector<WindowedFieldRecord> fields;  // m/s
  WindowedRecordIdentity identity{};
  friend bool operator==(const HrrrWind10mMaxDecode&, const HrrrWind10mMaxDecode&) = default;
};

// At least one of the three is present in every record a decode produces.
struct HrrrSurfaceSnapshotDecode {
  std::optional<std::vector<double>> temperature_2m;        // K
  std::optional<std::vector<double>> relative_humidity_2m;  // %
  std::optional<std::vector<double>> dewpoint_2m;           // K
  WindowedRecordIdentity identity{};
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

// The same bytes as consecutive pieces: the layout's small fields in `small`, each value list where it
// lies in the record (host order is little-endian). Valid while the record and `small` are unchanged.
std::vector<std::span<const std::uint8_t>> payload_pieces(const HrrrApcpDecode& record, std::vector<std::uint8_t>& small);
std::vector<std::span<const std::uint8_t>> payload_pieces(const HrrrUhDecode& record, std::vector<std::uint8_t>& small);
std::vector<std::span<const std::uint8_t>> payload_pieces(const HrrrWind10mMaxDecode& record,
                                                          std::vector<std::uint8_t>& small);
std::vector<std::span<const std::uint8_t>> payload_pieces(const HrrrSurfaceSnapshotDecode& record,
                                                          std::vector<std::uint8_t>& small);

template <class T>
std::vector<std::uint8_t> encode_payload(const T& record) {
  std::vector<std::uint8_t> out(payload_size(record));
  encode_payload_into(record, out);
  return out;
}

// Fails when the bytes end early, on another layout, on a count the bytes left cannot hold, on a
// list that does not hold the grid's point count, on a tag other than 0 or 1, and on bytes left
// over after the record.
std::expected<HrrrApcpDecode, RuntimeError> decode_apcp_payload(std::span<const std::uint8_t> bytes);
std::expected<HrrrUhDecode, RuntimeError> decode_uh_payload(std::span<const std::uint8_t> bytes);
std::expected<HrrrWind10mMaxDecode, RuntimeError> decode_wind10m_payload(std::span<const std::uint8_t> bytes);
std::expected<HrrrSurfaceSnapshotDecode, RuntimeError> decode_snapshot_payload(
    std::span<const std::uint8_t> bytes);
// The same decoders hashing every byte they read into `digest`, in order (see Sha256Stream).
std::expected<HrrrApcpDecode, RuntimeError> decode_apcp_payload(std::span<const std::uint8_t> bytes,
                                                                Sha256Stream& digest);
std::expected<HrrrUhDecode, RuntimeError> decode_uh_payload(std::span<const std::uint8_t> bytes,
                                                            Sha256Stream& digest);
std::expected<HrrrWind10mMaxDecode, RuntimeError> decode_wind10m_payload(std::span<const std::uint8_t> bytes,
                                                                         Sha256Stream& digest);
std::expected<HrrrSurfaceSnapshotDecode, RuntimeError> decode_snapshot_payload(std::span<const std::uint8_t> bytes,
                                                                               Sha256Stream& digest);

// The same decoders reading the payload from its file (see CachePayloadStream), each value list read
// straight into its own memory: the same outcome for the same bytes.
std::expected<HrrrApcpDecode, RuntimeError> decode_apcp_payload(CachePayloadStream& stream);
std::expected<HrrrUhDecode, RuntimeError> decode_uh_payload(CachePayloadStream& stream);
std::expected<HrrrWind10mMaxDecode, RuntimeError> decode_wind10m_payload(CachePayloadStream& stream);
std::expected<HrrrSurfaceSnapshotDecode, RuntimeError> decode_snapshot_payload(CachePayloadStream& stream);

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
  static auto decode(std::span<const std::uint8_t> b, Sha256Stream& d) { return windowed::decode_apcp_payload(b, d); }
  static auto decode(CachePayloadStream& s) { return windowed::decode_apcp_payload(s); }
};
template <>
struct RecordCodec<windowed::HrrrUhDecode> {
  static std::size_t size(const windowed::HrrrUhDecode& v) { return windowed::payload_size(v); }
  static void encode_into(const windowed::HrrrUhDecode& v, std::span<std::uint8_t> out) {
    windowed::encode_payload_into(v, out);
  }
  static auto decode(std::span<const std::uint8_t> b) { return windowed::decode_uh_payload(b); }
  static auto decode(std::span<const std::uint8_t> b, Sha256Stream& d) { return windowed::decode_uh_payload(b, d); }
  static auto decode(CachePayloadStream& s) { return windowed::decode_uh_payload(s); }
};
template <>
struct RecordCodec<windowed::HrrrWind10mMaxDecode> {
  static std::size_t size(const windowed::HrrrWind10mMaxDecode& v) { return windowed::payload_size(v); }
  static void encode_into(const windowed::HrrrWind10mMaxDecode& v, std::span<std::uint8_t> out) {
    windowed::encode_payload_into(v, out);
  }
  static auto decode(std::span<const std::uint8_t> b) { return windowed::decode_wind10m_payload(b); }
  static auto decode(std::span<const std::uint8_t> b, Sha256Stream& d) { return windowed::decode_wind10m_payload(b, d); }
  static auto decode(CachePayloadStream& s) { return windowed::decode_wind10m_payload(s); }
};
template <>
struct RecordCodec<windowed::HrrrSurfaceSnapshotDecode> {
  static std::size_t size(const windowed::HrrrSurfaceSnapshotDecode& v) { return windowed::payload_size(v); }
  static void encode_into(const windowed::HrrrSurfaceSnapshotDecode& v, std::span<std::uint8_t> out) {
    windowed::encode_payload_into(v, out);
  }
  static auto decode(std::span<const std::uint8_t> b) { return windowed::decode_snapshot_payload(b); }
  static auto decode(std::span<const std::uint8_t> b, Sha256Stream& d) { return windowed::decode_snapshot_payload(b, d); }
  static auto decode(CachePayloadStream& s) { return windowed::decode_snapshot_payload(s); }
};

}  // namespace corvane_products
