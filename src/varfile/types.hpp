#pragma once
// The NetCDF data model every file the reader opens is presented through, classic or NetCDF-4: a tree
// of groups holding dimensions, variables and attributes, element types described by `NcType`, and
// the lookups of an item by name or slash path. All records are plain values that own what they hold
// and never point back into the file image they were read from.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace varfile {

namespace error {
class Error;
}

// The detected file format. The first three are the classic formats, whose header widths they
// select; the other two are NetCDF-4 (HDF5-based) files.
enum class NcFormat : std::uint8_t { Classic = 0, Offset64 = 1, Cdf5 = 2, Nc4 = 3, Nc4Classic = 4 };
std::string_view format_name(NcFormat format);

// How the NetCDF-4 mapping treats metadata it cannot use; classic files ignore it.
enum class NcMetadataMode : std::uint8_t { Strict = 0, Lossy = 1 };

// Open options. Only NetCDF-4 files use them (the cache settings become the HDF5 reader's open
// options); every caller in the system passes 64 MiB, 521 slots and Lossy.
struct NcOpenOptions {
  std::uint64_t chunk_cache_bytes = 67'108'864;
  std::uint64_t chunk_cache_slots = 521;
  NcMetadataMode metadata_mode = NcMetadataMode::Lossy;
};

struct NcCompoundField;

// A NetCDF type. The twelve basic kinds carry nothing; Compound, Opaque, Array and VLen carry the
// fields of their kind (the others stay empty). Nested types are shared immutable values, so copies
// are cheap and equality is deep.
struct NcType {
  enum class Kind : std::uint8_t {
    Byte,
    Char,
    Short,
    Int,
    Float,
    Double,
    UByte,
    UShort,
    UInt,
    Int64,
    UInt64,
    String,
    Compound,
    Opaque,
    Array,
    VLen,
  };

  Kind kind = Kind::Byte;
  std::uint32_t size_field = 0;         // Compound, Opaque
  std::vector<NcCompoundField> fields;  // Compound
  std::string tag;                      // Opaque
  std::shared_ptr<const NcType> base;   // Array, VLen
  std::vector<std::uint64_t> dims;      // Array

  static NcType basic(Kind kind) {
    NcType t;
    t.kind = kind;
    return t;
  }
  static NcType compound(std::uint32_t size, std::vector<NcCompoundField> fields);
  static NcType opaque(std::uint32_t size, std::string tag);
  static NcType array(NcType base, std::vector<std::uint64_t> dims);
  static NcType vlen(NcType base);

  bool is_numeric() const;
  // Bytes of one element. An Array whose size passes 64 bits saturates at the largest value.
  std::uint64_t size() const;
  // The printed form: "Float", "Array { base: Float, dims: [2, 3] }", ...
  std::string debug() const;

  friend bool operator==(const NcType& a, const NcType& b);
};

struct NcCompoundField {
  std::string name;
  std::uint64_t offset = 0;
  NcType dtype;
  std::string debug() const;
  friend bool operator==(const NcCompoundField& a, const NcCompoundField& b);
};

// One attribute value: one list per basic type, in type order (the variant index is the tag).
namespace attr {
using Bytes = std::vector<std::int8_t>;
struct Chars {
  std::string text;
  friend bool operator==(const Chars&, const Chars&) = default;
};
using Shorts = std::vector<std::int16_t>;
using Ints = std::vector<std::int32_t>;
using Floats = std::vector<float>;
using Doubles = std::vector<double>;
using UBytes = std::vector<std::uint8_t>;
using UShorts = std::vector<std::uint16_t>;
using UInts = std::vector<std::uint32_t>;
using Int64s = std::vector<std::int64_t>;
using UInt64s = std::vector<std::uint64_t>;
struct Strings {
  std::vector<std::string> texts;
  friend bool operator==(const Strings&, const Strings&) = default;
};
}  // namespace attr
using NcAttrValue =
    std::variant<attr::Bytes, attr::Chars, attr::Shorts, attr::Ints, attr::Floats, attr::Doubles,
                 attr::UBytes, attr::UShorts, attr::UInts, attr::Int64s, attr::UInt64s, attr::Strings>;

struct NcAttribute {
  std::string name;
  NcAttrValue value;
};

struct NcDimension {
  std::string name;
  std::uint64_t size = 0;
  bool is_unlimited = false;
  friend bool operator==(const NcDimension&, const NcDimension&) = default;
};

struct NcVariable {
  std::string name;
  std::vector<NcDimension> dimensions;  // slowest-varying first
  std::vector<NcAttribute> attributes;
  NcType dtype;
  std::uint64_t data_offset = 0;  // classic: the header's begin
  std::uint64_t data_size = 0;    // classic: vsize of a fixed-size variable, else 0
  std::uint64_t record_size = 0;  // classic: vsize of a record variable, else 0
  bool is_record = false;

  // Product of the dimension sizes (1 without dimensions), or InvalidData on overflow.
  std::expected<std::uint64_t, error::Error> checked_num_elements() const;
};

struct NcGroup {
  std::string name;
  std::vector<NcDimension> dimensions;
  std::vector<NcVariable> variables;
  std::vector<NcAttribute> attributes;
  std::vector<NcGroup> groups;

  // Lookups by name or slash path: leading and trailing "/" ignored, empty components skipped, the
  // part before the last "/" walks child groups, names compared byte for byte, first match wins.
  const NcVariable* variable(std::string_view path) const;
  const NcAttribute* attribute(std::string_view path) const;
  const NcDimension* dimension(std::string_view path) const;
};

// An n-dimensional array: the shape (empty for a zero-dimensional array of one value) and the
// values in row-major order, last index fastest.
template <typename T>
struct NdArray {
  std::vector<std::uint64_t> shape;
  std::vector<T> values;
};
using NdArrayF64 = NdArray<double>;

// One dimension of a hyperslab request. `Index` picks one position and drops the dimension from
// the result; `Slice` picks start, start + step, ... below end (end clamped to the length, so the
// largest value reaches the end; a step of 0 is refused).
// (The HDF5 reader's selection has the same form; the NetCDF-4 reads hand it on unchanged.)
struct SelectionElem {
  enum class Kind : std::uint8_t { Index, Slice };
  Kind kind = Kind::Slice;
  std::uint64_t start = 0;  // the position of an Index
  std::uint64_t end = 0;
  std::uint64_t step = 1;

  static SelectionElem index(std::uint64_t at) { return {Kind::Index, at, 0, 0}; }
  static SelectionElem slice(std::uint64_t start, std::uint64_t end, std::uint64_t step = 1) {
    return {Kind::Slice, start, end, step};
  }
  static SelectionElem all() { return slice(0, UINT64_MAX, 1); }
};
using Selection = std::vector<SelectionElem>;

}  // namespace varfile
