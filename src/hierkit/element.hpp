// The ten numeric element types of the typed reads. No numeric conversion: a read succeeds only
// when the stored datatype already is the requested type (class and size; integer signedness is
// not compared); big-endian data is byte-swapped.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "hierkit/datatype.hpp"
#include "hierkit/error.hpp"

namespace hierkit {

// Declared without a definition, so a type that has no specialization below makes
// `H5Type<T>::name` ill-formed and `ElementType` false for it.
template <class T>
struct H5Type;

namespace detail {
// Stateless base of the specializations made by the macro below. The steps have a fixed order:
// `accept` settles type and byte order, `load` puts the bytes in order, and `extract_value_bits`
// comes last because its shifts and masks need a value already in native order.
template <class T, bool Float>
struct NumericType {
  static constexpr std::size_t size = sizeof(T);
  static constexpr bool is_float = Float;

  // The stored byte order when `datatype` holds exactly this type, or the mismatch error.
  static Result<ByteOrder> accept(const Datatype& datatype, const char* name) {
    // Stays empty when the datatype is of the other class, which is how the check after both
    // branches tells a wrong class from a wrong size.
    std::optional<std::uint32_t> stored;
    // The initial value is not returned as it stands: a matching class overwrites it, and without
    // a match the function fails first.
    ByteOrder order = ByteOrder::LittleEndian;
    if constexpr (Float) {
      if (const auto* f = datatype.get_if<dt::FloatingPoint>()) {
        stored = f->size;
        order = f->byte_order;
      }
    } else {
      if (const auto* x = datatype.get_if<dt::FixedPoint>()) {
        stored = x->size;
        order = x->byte_order;
      }
    }
    if (!stored) return fail(error_payload::TypeMismatch{name, debug_string(datatype)});
    // Sizes must be equal, with no widening: a 2-byte integer read as `i32` fails with
    // "FixedPoint(size=2)" as the actual type. A signed and an unsigned integer of one size both
    // pass.
    if (*stored != sizeof(T)) {
      return fail(error_payload::TypeMismatch{
          name, fmt::format("{}(size={})", Float ? "FloatingPoint" : "FixedPoint", *stored)});
    }
    return order;
  }

  // An integer stored in part of its element: its value field moved down to bit 0 and, for a signed
  // stored type, sign-extended from the field's top bit, as the HDF5 library converts such a type to
  // a native integer. Values of element-filling types are left alone.
  static void extract_value_bits(std::span<T> values, const Datatype& datatype) {
    if constexpr (!Float) {
      const auto* x = datatype.get_if<dt::FixedPoint>();
      if (x == nullptr || x->fills_element()) return;
      using U = std::make_unsigned_t<T>;
      constexpr unsigned kBits = sizeof(U) * 8;
      const unsigned offset = x->bit_offset, precision = x->bit_precision;
      // Zero precision would make the shift by `precision - 1` below wrap round, and a field
      // reaching past the element has no complete value. Such elements keep the value as loaded.
      if (precision == 0 || offset + precision > kBits) return;
      // Full width is a separate case because shifting a 32-bit or 64-bit value by its own width
      // is undefined. A precision of 12 gives 0x0FFF.
      const U mask = precision == kBits ? static_cast<U>(~U{0}) : static_cast<U>((U{1} << precision) - 1);
      for (auto& v : values) {
        // Shifting the unsigned form brings in zeros from above, whatever the sign of T. With
        // offset 4 and precision 12, the 16-bit 0xFFE0 becomes 0x0FFE.
        U u = static_cast<U>(static_cast<U>(static_cast<U>(v) >> offset) & mask);
        // The sign of the stored type decides, not that of T. In 0x0FFE bit 11 is set, so the bits
        // above the field are filled to give 0xFFFE, which is -2 as `i16` and 65534 as `u16`. At
        // full precision there are no bits above the field to fill.
        if (x->is_signed && precision < kBits && ((u >> (precision - 1)) & 1U) != 0)
          u = static_cast<U>(u | static_cast<U>(~mask));
        v = static_cast<T>(u);
      }
    }
  }

  // Needs `sizeof(T)` readable bytes at `p`, which the callers check beforehand. The copy through
  // memcpy lets `p` have any alignment.
  static T load(const std::uint8_t* p, ByteOrder order) {
    using U = std::conditional_t<
        sizeof(T) == 1, std::uint8_t,
        std::conditional_t<sizeof(T) == 2, std::uint16_t,
                           std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
    U u;
    std::memcpy(&u, p, sizeof(U));
    // The swap is done on the unsigned integer because std::byteswap takes integers, not floats.
    // On a little-endian host the big-endian bytes 01 02 load as 0x0201 and become 0x0102.
    if (order == ByteOrder::BigEndian && sizeof(U) > 1) u = std::byteswap(u);
    return std::bit_cast<T>(u);
  }
};
}  // namespace detail

// `from_bytes` reports why it failed, while `decode_vec` gives nullopt for a type mismatch and for
// too few bytes alike. Surplus bytes are ignored by both. `decode_vec` compares `count` with a
// quotient, so a huge count cannot overflow a product before it is rejected, and it returns early
// on zero because the pointers given to memcpy could then be null.
#define HIERKIT_ELEMENT_TYPE(T, F, NAME)                                                               \
  template <>                                                                                          \
  struct H5Type<T> : detail::NumericType<T, F> {                                                       \
    static constexpr const char* name = NAME;                                                          \
    static Result<T> from_bytes(std::span<const std::uint8_t> bytes, const Datatype& type) {           \
      HK_TRY(const ByteOrder order, accept(type, name));                                               \
      if (bytes.size() < sizeof(T)) {                                                                  \
        return invalid_data(fmt::format("expected {} bytes, got {}", sizeof(T), bytes.size()));        \
      }                                                                                                \
      T value = load(bytes.data(), order);                                                             \
      extract_value_bits(std::span<T>(&value, 1), type);                                               \
      return value;                                                                                    \
    }                                                                                                  \
    /* nullopt when the stored layout does not allow a block decode */                                 \
    static std::optional<std::vector<T>> decode_vec(std::span<const std::uint8_t> bytes,               \
                                                    const Datatype& type, std::size_t count) {         \
      auto order = accept(type, name);                                                                 \
      if (!order || count > bytes.size() / sizeof(T)) return std::nullopt;                             \
      std::vector<T> out(count);                                                                       \
      if (count == 0) return out;                                                                      \
      std::memcpy(out.data(), bytes.data(), count * sizeof(T));                                        \
      if (*order == ByteOrder::BigEndian && sizeof(T) > 1) {                                           \
        for (auto& v : out) v = load(reinterpret_cast<const std::uint8_t*>(&v), ByteOrder::BigEndian); \
      }                                                                                                \
      extract_value_bits(out, type);                                                                   \
      return out;                                                                                      \
    }                                                                                                  \
  };

// The flag selects the datatype class that `accept` looks for, and the string becomes the expected
// side of a `TypeMismatch`. T must be 1, 2, 4 or 8 bytes wide, the widths `load` has an integer
// for.
HIERKIT_ELEMENT_TYPE(std::int8_t, false, "i8")
HIERKIT_ELEMENT_TYPE(std::uint8_t, false, "u8")
HIERKIT_ELEMENT_TYPE(std::int16_t, false, "i16")
HIERKIT_ELEMENT_TYPE(std::uint16_t, false, "u16")
HIERKIT_ELEMENT_TYPE(std::int32_t, false, "i32")
HIERKIT_ELEMENT_TYPE(std::uint32_t, false, "u32")
HIERKIT_ELEMENT_TYPE(std::int64_t, false, "i64")
HIERKIT_ELEMENT_TYPE(std::uint64_t, false, "u64")
HIERKIT_ELEMENT_TYPE(float, true, "f32")
HIERKIT_ELEMENT_TYPE(double, true, "f64")
#undef HIERKIT_ELEMENT_TYPE

template <class T>
concept ElementType = requires {
  H5Type<T>::name;
};

}  // namespace hierkit
