// The datatype and dataspace models (object-header messages 3 and 1), their parsers, the element
// size of a datatype and the fixed debug rendering that error texts of higher layers embed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "hierkit/cursor.hpp"
#include "hierkit/error.hpp"

namespace hierkit {

// An owned, deeply copied value (nested datatypes).
template <class T>
class Box {
 public:
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }
  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

enum class ByteOrder : std::uint8_t { LittleEndian, BigEndian };
enum class StringEncoding : std::uint8_t { Ascii, Utf8 };
enum class StringPadding : std::uint8_t { NullTerminate, NullPad, SpacePad };
enum class ReferenceType : std::uint8_t { Object, DatasetRegion };

struct StringSize {
  bool variable = false;
  std::uint32_t fixed = 0;  // bytes, when not variable
  friend bool operator==(const StringSize&, const StringSize&) = default;
};

struct Datatype;

struct CompoundField;
struct EnumMember {
  std::string name;
  std::vector<std::uint8_t> value;
  friend bool operator==(const EnumMember&, const EnumMember&) = default;
};

namespace dt {
// Sizes are the full 32-bit size field of the description: keeping only its low byte would make a
// 260-byte element look 4 bytes wide and misalign every read.
// An integer whose value occupies only some bits of its element (an N-bit packed type) keeps where
// they lie: without it such values would read shifted and with their padding bits. Both stay 0 when
// the value fills the element, as almost every integer type does.
struct FixedPoint {
  std::uint32_t size;
  bool is_signed;
  ByteOrder byte_order;
  std::uint16_t bit_offset = 0;
  std::uint16_t bit_precision = 0;  // 0: every bit of the element
  bool fills_element() const { return bit_offset == 0 && bit_precision == 0; }
  friend bool operator==(const FixedPoint&, const FixedPoint&) = default;
};
struct FloatingPoint {
  std::uint32_t size;
  ByteOrder byte_order;
  friend bool operator==(const FloatingPoint&, const FloatingPoint&) = default;
};
struct String {
  StringSize size;
  StringEncoding encoding;
  StringPadding padding;
  friend bool operator==(const String&, const String&) = default;
};
struct Compound {
  std::uint32_t size;
  std::vector<CompoundField> fields;
  friend bool operator==(const Compound&, const Compound&);
};
struct Array {
  Box<Datatype> base;
  std::vector<std::uint64_t> dims;
  friend bool operator==(const Array&, const Array&);
};
struct Enum {
  Box<Datatype> base;
  std::vector<EnumMember> members;
  friend bool operator==(const Enum&, const Enum&);
};
struct VarLen {
  Box<Datatype> base;
  friend bool operator==(const VarLen&, const VarLen&);
};
struct Opaque {
  std::uint32_t size;
  std::string tag;
  friend bool operator==(const Opaque&, const Opaque&) = default;
};
struct Reference {
  ReferenceType ref_type;
  std::uint32_t size;
  friend bool operator==(const Reference&, const Reference&) = default;
};
struct Bitfield {
  std::uint32_t size;
  ByteOrder byte_order;
  friend bool operator==(const Bitfield&, const Bitfield&) = default;
};
}  // namespace dt

struct Datatype {
  using Value = std::variant<dt::FixedPoint, dt::FloatingPoint, dt::String, dt::Compound, dt::Array, dt::Enum,
                             dt::VarLen, dt::Opaque, dt::Reference, dt::Bitfield>;
  Value value;
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const Datatype&, const Datatype&) = default;
};

struct CompoundField {
  std::string name;
  std::uint32_t byte_offset;
  Datatype datatype;
  friend bool operator==(const CompoundField&, const CompoundField&) = default;
};

enum class DataspaceKind : std::uint8_t { Null, Scalar, Simple };

struct DataspaceMessage {
  std::vector<std::uint64_t> dims;
  std::optional<std::vector<std::uint64_t>> max_dims;
  std::uint8_t rank = 0;
  DataspaceKind kind = DataspaceKind::Scalar;
  // Product of `dims` (rank > 0), 1 for a scalar, 0 for a null dataspace; nullopt on overflow.
  std::optional<std::uint64_t> element_count() const;
  friend bool operator==(const DataspaceMessage&, const DataspaceMessage&) = default;
};

struct ParsedDatatype {
  Datatype datatype;
  std::uint32_t declared_size;  // the outermost description's size field
};

namespace messages {
// One datatype message: a description, then the rest of `message_size` skipped.
Result<ParsedDatatype> parse_datatype(Cursor& cursor, std::uint64_t message_size);
// Exactly one (possibly nested) description.
Result<ParsedDatatype> parse_datatype_description(Cursor& cursor);
Result<DataspaceMessage> parse_dataspace(Cursor& cursor, std::uint8_t size_of_lengths,
                                         std::uint64_t message_size);
}  // namespace messages

// Bytes of one element in raw data; nullopt when an array's product overflows.
std::optional<std::uint64_t> dtype_element_size(const Datatype& datatype);

// The fixed debug renderings, e.g. `FixedPoint { size: 4, signed: true, byte_order: LittleEndian }`.
std::string debug_string(const Datatype& datatype);
std::string debug_string(const DataspaceMessage& dataspace);
std::string debug_string(ByteOrder v);
std::string debug_string(const StringSize& v);

}  // namespace hierkit
