#pragma once
// The two decoded bundles every map lane reads, and their compact binary record (the payload of a
// decoded-field cache file): little-endian, no padding, no names; lists as a u64 count then the
// binary64 values, optionals as a 0/1 tag byte, booleans as one 0/1 byte, the projection as a u32
// variant index then its fields. Fields follow in declaration order.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/grid.hpp"
#include "products/runtime/runtime_error.hpp"

namespace corvane_products {

// Native projection of a source grid; the variant index is the record index.
using GridProjection = corvane_core::NativeProjection;

// Rows north to south, each in ascending longitude from the wrap point (GRIB2 decodes); 2-D lists
// hold nx * ny values, missing points NaN.
struct SurfaceFields {
  std::vector<double> lat_deg;
  std::vector<double> lon_deg;  // each in [-180, 180]
  std::uint64_t nx = 0;
  std::uint64_t ny = 0;
  std::optional<GridProjection> projection;
  std::vector<double> psfc_pa;
  std::vector<double> orog_m;
  bool orog_is_proxy = false;  // no orography decoded: orog_m holds zeros
  std::vector<double> t2_k;
  std::vector<double> q2_kgkg;  // 2 m water-vapour mixing ratio
  std::vector<double> u10_ms;
  std::vector<double> v10_ms;
  std::optional<std::vector<double>> native_sbcape_jkg;
  std::optional<std::vector<double>> native_mlcape_jkg;
  std::optional<std::vector<double>> native_mucape_jkg;
  std::optional<std::vector<double>> native_pblh_m;

  // InvalidGridShape(nx, ny) for an empty grid or coordinate lists of another length.
  std::expected<corvane_core::LatLonGrid, corvane_core::CorvaneError> core_grid() const;

  friend bool operator==(const SurfaceFields&, const SurfaceFields&) = default;
};

// Level-major volumes: plane k (nx * ny values) belongs to pressure_levels_hpa[k], highest
// pressure first.
struct PressureFields {
  std::vector<double> pressure_levels_hpa;
  std::optional<std::vector<double>> pressure_3d_pa;
  std::vector<double> temperature_c_3d;
  std::vector<double> qvapor_kgkg_3d;
  std::vector<double> u_ms_3d;
  std::vector<double> v_ms_3d;
  std::vector<double> gh_m_3d;
  std::optional<std::vector<double>> omega_pa_s_3d;
  std::optional<std::vector<double>> absolute_vorticity_s_3d;
  std::optional<std::vector<double>> cloud_liquid_kgkg_3d;
  std::optional<std::vector<double>> cloud_ice_kgkg_3d;
  std::optional<std::vector<double>> rain_kgkg_3d;
  std::optional<std::vector<double>> snow_kgkg_3d;
  std::optional<std::vector<double>> graupel_kgkg_3d;

  friend bool operator==(const PressureFields&, const PressureFields&) = default;
};

// Exact encoded sizes, so that an encoder fills one buffer of the right size.
std::size_t encoded_size(const SurfaceFields& fields);
std::size_t encoded_size(const PressureFields& fields);

// Appends the record to `out` (which is grown by exactly encoded_size).
void encode_record(const SurfaceFields& fields, std::vector<std::uint8_t>& out);
void encode_record(const PressureFields& fields, std::vector<std::uint8_t>& out);
// Writes the record into `out`, which must hold exactly encoded_size bytes.
void encode_record_into(const SurfaceFields& fields, std::span<std::uint8_t> out);
void encode_record_into(const PressureFields& fields, std::span<std::uint8_t> out);

// Fails when the bytes end before the record does, on a tag or boolean byte other than 0 or 1 and
// on a projection index of 5 or more. A list count is checked against the bytes left before
// anything is allocated. Bytes after the record are not looked at.
std::expected<SurfaceFields, RuntimeError> decode_surface_record(std::span<const std::uint8_t> bytes);
std::expected<PressureFields, RuntimeError> decode_pressure_record(std::span<const std::uint8_t> bytes);

// Codec hooks for the decoded-field cache.
template <class T>
struct RecordCodec;
template <>
struct RecordCodec<SurfaceFields> {
  static std::size_t size(const SurfaceFields& v) { return encoded_size(v); }
  static void encode_into(const SurfaceFields& v, std::span<std::uint8_t> out) { encode_record_into(v, out); }
  static std::expected<SurfaceFields, RuntimeError> decode(std::span<const std::uint8_t> b) {
    return decode_surface_record(b);
  }
};
template <>
struct RecordCodec<PressureFields> {
  static std::size_t size(const PressureFields& v) { return encoded_size(v); }
  static void encode_into(const PressureFields& v, std::span<std::uint8_t> out) {
    encode_record_into(v, out);
  }
  static std::expected<PressureFields, RuntimeError> decode(std::span<const std::uint8_t> b) {
    return decode_pressure_record(b);
  }
};

}  // namespace corvane_products
