/*
 * Turns surface and pressure fields into flat binary records and back. One walk per record type
 * fixes the field order, and Sizer, Writer and Reader all go through it, so measuring, writing and
 * reading visit the same fields in turn. Encoding measures first, grows the output by that amount
 * and writes into the new part. Decoding runs the whole walk and checks the reader's error once at
 * the end. The records hold no field names or version, so both sides must agree on the order.
 */
#include "products/runtime/field_records.hpp"

#include "products/runtime/byte_cursor.hpp"

#include <bit>
#include <cstring>
#include <string>
#include <type_traits>

#include <fmt/format.h>

namespace corvane_products {
namespace {

// Lists are copied as raw memory, so a big-endian host would write doubles that other machines
// could not read back.
static_assert(std::endian::native == std::endian::little, "records are written in host order");

using List = std::vector<double>;
using OptList = std::optional<List>;

// Every field of a record in record order, handed to one visitor.
template <class S, class F>
void each_surface_field(S& s, F&& f) {
  // The comma operator runs these calls strictly left to right, which function arguments would not
  // guarantee. This order is the record format: moving, adding or removing a field makes existing
  // records decode wrongly.
  f(s.lat_deg), f(s.lon_deg), f(s.nx), f(s.ny), f(s.projection), f(s.psfc_pa), f(s.orog_m),
      f(s.orog_is_proxy), f(s.t2_k), f(s.q2_kgkg), f(s.u10_ms), f(s.v10_ms), f(s.native_sbcape_jkg),
      f(s.native_mlcape_jkg), f(s.native_mucape_jkg), f(s.native_pblh_m);
}

template <class P, class F>
void each_pressure_field(P& p, F&& f) {
  f(p.pressure_levels_hpa), f(p.pressure_3d_pa), f(p.temperature_c_3d), f(p.qvapor_kgkg_3d), f(p.u_ms_3d),
      f(p.v_ms_3d), f(p.gh_m_3d), f(p.omega_pa_s_3d), f(p.absolute_vorticity_s_3d), f(p.cloud_liquid_kgkg_3d),
      f(p.cloud_ice_kgkg_3d), f(p.rain_kgkg_3d), f(p.snow_kgkg_3d), f(p.graupel_kgkg_3d);
}

// Counts the 4-byte variant index plus the payload: three doubles give 24, two doubles and a flag
// byte 17, two doubles 16, and a template number 2. It must change together with Writer's
// branches.
std::size_t projection_size(const GridProjection& p) {
  switch (p.variant_index()) {
    case 0:
      return 4;
    case 1:
      return 4 + 24;
    case 2:
      return 4 + 17;
    case 3:
      return 4 + 16;
    default:
      return 4 + 2;
  }
}

struct Sizer {
  std::size_t total = 0;
  void operator()(const List& v) { total += 8 + 8 * v.size(); }
  // Absent and empty stay distinct: an absent list takes 1 byte, an empty one 1 + 8 = 9, and one
  // of three values 1 + 8 + 24 = 33.
  void operator()(const OptList& v) { total += 1 + (v ? 8 + 8 * v->size() : 0); }
  void operator()(std::uint64_t) { total += 8; }
  void operator()(bool) { total += 1; }
  void operator()(const std::optional<GridProjection>& p) { total += 1 + (p ? projection_size(*p) : 0); }
};

class Writer : public ByteWriter {
 public:
  using ByteWriter::ByteWriter;
  void operator()(std::uint64_t v) { u64(v); }
  void operator()(bool v) { u8(v ? 1 : 0); }
  void operator()(const List& v) {
    u64(static_cast<std::uint64_t>(v.size()));
    raw(v.data(), 8 * v.size());
  }
  void operator()(const OptList& v) {
    u8(v ? 1 : 0);
    if (v) (*this)(*v);
  }
  void operator()(const std::optional<GridProjection>& p) {
    u8(p ? 1 : 0);
    if (!p) return;
    // The stored index is the alternative's position in the variant, so reordering the
    // alternatives would change the meaning of existing records. Reader's cases use the same
    // numbers.
    u32(static_cast<std::uint32_t>(p->variant_index()));
    std::visit(
        [this](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          // LatLon matches no branch, because it has no parameters and its index says everything.
          if constexpr (std::is_same_v<V, GridProjection::LambertConformal>) {
            f64(v.standard_parallel_1_deg), f64(v.standard_parallel_2_deg), f64(v.central_meridian_deg);
          } else if constexpr (std::is_same_v<V, GridProjection::PolarStereographic>) {
            f64(v.true_latitude_deg), f64(v.central_meridian_deg), u8(v.projection_centre_flag ? 1 : 0);
          } else if constexpr (std::is_same_v<V, GridProjection::Mercator>) {
            f64(v.true_scale_latitude_deg), f64(v.central_longitude_deg);
          } else if constexpr (std::is_same_v<V, GridProjection::Other>) {
            u16(v.template_number);
          }
        },
        p->value);
  }
};

class Reader : public ByteReader {
 public:
  using ByteReader::ByteReader;
  bool flag(std::string_view what) {
    const std::uint8_t b = u8();
    // An earlier read error is tested first, so it is not replaced by a complaint about a byte
    // that was never properly read.
    if (!error() && b > 1) fail(fmt::format("invalid {} byte {}", what, b));
    return b == 1;
  }
  void operator()(std::uint64_t& v) { v = u64(); }
  void operator()(bool& v) { v = flag("boolean"); }
  void operator()(List& v) {
    std::uint64_t count = 0;
    if (!take(&count, 8)) return;
    // The count comes from the file: it must fit in the bytes that are left before it sizes
    // anything.
    if (count > left() / 8) {
      // Dividing the bytes left, instead of multiplying the count, keeps a huge count from
      // wrapping round. With 20 bytes left, 20 / 8 is 2, so a count of 3 is refused.
      fail("unexpected end of data");
      return;
    }
    v.resize(static_cast<std::size_t>(count));
    take(v.data(), 8 * v.size());
  }
  void operator()(OptList& v) {
    v.reset();
    if (flag("option tag")) (*this)(v.emplace());
  }
  void operator()(std::optional<GridProjection>& p) {
    p.reset();
    if (!flag("option tag")) return;
    const std::uint32_t index = u32();
    // Stops before the switch, since after a failed read the index means nothing and could pass
    // for a real variant.
    if (error()) return;
    GridProjection out;
    switch (index) {
      case 0:
        out.value = GridProjection::LatLon{};
        break;
      case 1: {
        // Declarators are evaluated in order, and so are the items of a braced list, so these
        // reads follow the order in which Writer put the values.
        const double a = f64(), b = f64(), c = f64();
        out.value = GridProjection::LambertConformal{a, b, c};
        break;
      }
      case 2: {
        const double a = f64(), b = f64();
        out.value = GridProjection::PolarStereographic{a, b, flag("boolean")};
        break;
      }
      case 3: {
        const double a = f64(), b = f64();
        out.value = GridProjection::Mercator{a, b};
        break;
      }
      case 4:
        out.value = GridProjection::Other{u16()};
        break;
      default:
        fail(fmt::format("invalid projection variant {}", index));
        return;
    }
    p = out;
  }
};

template <class T, class Each>
std::expected<T, RuntimeError> decode_with(std::span<const std::uint8_t> bytes, Each each) {
  T out;
  Reader reader(bytes);
  each(out, reader);
  // Fields read before the failure are dropped with out, so callers never receive a half-filled
  // record.
  if (reader.error()) return std::unexpected(RuntimeError::text("record decode failed: " + *reader.error()));
  return out;
}

}  // namespace

std::size_t encoded_size(const SurfaceFields& fields) {
  Sizer s;
  each_surface_field(fields, s);
  return s.total;
}

std::size_t encoded_size(const PressureFields& fields) {
  Sizer s;
  each_pressure_field(fields, s);
  return s.total;
}

// Expects out to have room for encoded_size(fields) bytes, as encode_record arranges.
void encode_record_into(const SurfaceFields& fields, std::span<std::uint8_t> out) {
  Writer w(out);
  each_surface_field(fields, w);
}

void encode_record_into(const PressureFields& fields, std::span<std::uint8_t> out) {
  Writer w(out);
  each_pressure_field(fields, w);
}

void encode_record(const SurfaceFields& fields, std::vector<std::uint8_t>& out) {
  // Taken before the resize, so the record is appended and bytes already in out stay in front of
  // it. The span is made afterwards because resizing may move the storage.
  const std::size_t start = out.size();
  out.resize(start + encoded_size(fields));
  encode_record_into(fields, std::span(out).subspan(start));
}

void encode_record(const PressureFields& fields, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  out.resize(start + encoded_size(fields));
  encode_record_into(fields, std::span(out).subspan(start));
}

std::expected<SurfaceFields, RuntimeError> decode_surface_record(std::span<const std::uint8_t> bytes) {
  // The lambda is needed because a function template cannot itself be passed as an argument.
  return decode_with<SurfaceFields>(bytes, [](SurfaceFields& s, Reader& r) { each_surface_field(s, r); });
}

std::expected<PressureFields, RuntimeError> decode_pressure_record(std::span<const std::uint8_t> bytes) {
  return decode_with<PressureFields>(bytes, [](PressureFields& p, Reader& r) { each_pressure_field(p, r); });
}

std::expected<corvane_core::LatLonGrid, corvane_core::CorvaneError> SurfaceFields::core_grid() const {
  const auto shape_error = [this] {
    return std::unexpected(corvane_core::CorvaneError::invalid_grid_shape(nx, ny));
  };
  // Zero sizes are refused first, because with empty coordinate lists they would pass the size
  // comparison below.
  if (nx == 0 || ny == 0) return shape_error();
  // Each point needs its own latitude and longitude: a 3 by 2 grid must have 6 of each. The copies
  // below then narrow them from double to float.
  if (lat_deg.size() != nx * ny || lon_deg.size() != lat_deg.size()) return shape_error();
  std::vector<float> lat(lat_deg.begin(), lat_deg.end());
  std::vector<float> lon(lon_deg.begin(), lon_deg.end());
  return corvane_core::LatLonGrid::create(nx, ny, std::move(lat), std::move(lon));
}

}  // namespace corvane_products
