/*
 * Decodes datatype and dataspace messages into value types, computes element sizes and renders
 * both models as text. A datatype is read by one recursive routine that takes an 8-byte prefix,
 * then the properties of its class, and calls itself for members and base types on the same
 * cursor; each level must therefore consume exactly its own bytes, or whatever follows is misread.
 * The message-level parsers wrap this and skip to the end of the message. Read failures and
 * unsupported classes or versions come back as errors, leaving the cursor where reading stopped.
 */
#include "hierkit/datatype.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace hierkit {

namespace dt {
// Compound, Array, Enum and VarLen hold types that are still incomplete where the header declares
// them, so their comparisons are defined here, where Datatype is complete. Comparing nested types
// recurses through them.
bool operator==(const Compound& a, const Compound& b) {
  return a.size == b.size && a.fields == b.fields;
}
bool operator==(const Array& a, const Array& b) {
  return a.base == b.base && a.dims == b.dims;
}
bool operator==(const Enum& a, const Enum& b) {
  return a.base == b.base && a.members == b.members;
}
bool operator==(const VarLen& a, const VarLen& b) {
  return a.base == b.base;
}
}  // namespace dt

std::optional<std::uint64_t> DataspaceMessage::element_count() const {
  if (rank == 0 || dims.empty()) return kind == DataspaceKind::Null ? 0 : 1;
  std::uint64_t n = 1;
  for (auto d : dims) {
    // Dividing first detects the overflow before the product can wrap, and the zero test avoids
    // dividing by zero. Order matters: dimensions 0, 2^40, 2^30 give 0, while 2^40, 2^30, 0 give
    // nullopt because the overflow is met first.
    if (d != 0 && n > UINT64_MAX / d) return std::nullopt;
    n *= d;
  }
  return n;
}

namespace {

// Nested descriptions (arrays of arrays, compounds of compounds) recurse; a crafted message could
// nest thousands of levels inside 64 KiB, so the depth is bounded.
constexpr int kMaxDatatypeDepth = 32;

// Skips the zero padding that rounds a name plus its NUL up to a multiple of 8, counted from `start`.
Result<void> skip_name_padding(Cursor& c, std::size_t start) {
  const std::size_t used = c.position() - start;
  // The name "abc" uses 4 bytes with its NUL, so 4 more are skipped; a 7-character name uses 8 and
  // skips none. The skipped bytes are not checked to be zero.
  const std::size_t padded = (used + 7) / 8 * 8;
  return c.skip(padded - used);
}

// Reads one description at the cursor and leaves the cursor just past it. The outermost call
// passes depth 0 and each nested one adds 1, so depth 32 is still accepted and 33 is an error.
Result<ParsedDatatype> parse_description(Cursor& c, int depth) {
  if (depth > kMaxDatatypeDepth) {
    return invalid_data(fmt::format("datatype nesting deeper than {} levels", kMaxDatatypeDepth));
  }
  HK_TRY(const std::uint32_t head, c.read_u32_le());
  HK_TRY(const std::uint32_t size, c.read_u32_le());
  // The first word packs class, version and class bits. For example 0x00000810 gives class 0,
  // version 1 and bits 0x08, which is a signed little-endian integer.
  const auto cls = static_cast<std::uint8_t>(head & 0x0F);
  const auto version = static_cast<std::uint8_t>((head >> 4) & 0x0F);
  const std::uint32_t bits = head >> 8;
  // Rejected before any property is read, since the length of an unknown class's properties is not
  // known. The default branch of the switch is therefore not reached.
  if (cls >= 11) return fail(error_payload::UnsupportedDatatypeClass{cls});
  const ByteOrder order = (bits & 1) ? ByteOrder::BigEndian : ByteOrder::LittleEndian;
  Datatype out;
  switch (cls) {
    case 0: {  // fixed-point
      // Bit offset, then bit precision: read as one word so a short description fails as it did.
      HK_TRY(const std::uint32_t placement, c.read_u32_le());
      const auto offset = static_cast<std::uint16_t>(placement & 0xFFFF);
      const auto precision = static_cast<std::uint16_t>(placement >> 16);
      dt::FixedPoint fixed{size, (bits & 0x08) != 0, order};
      // Only a value field that lies wholly inside the element is kept; anything else reads as the
      // whole element, as before.
      const bool inside = precision > 0 && std::uint64_t{offset} + precision <= std::uint64_t{size} * 8;
      // With size 2, offset 4 and precision 12 the field ends at bit 16 and is kept. Offset 8 with
      // precision 12 would end at bit 20, so both fields stay 0. A field that fills the element
      // also stays 0, which keeps it equal to a plain integer type. The 64-bit arithmetic stops
      // size * 8 from wrapping for large sizes.
      if (inside && (offset != 0 || std::uint64_t{precision} != std::uint64_t{size} * 8)) {
        fixed.bit_offset = offset;
        fixed.bit_precision = precision;
      }
      out.value = fixed;
      break;
    }
    case 1: {  // floating-point: bits 0 and 6 together give the byte order (both set = VAX order)
      // The 12 property bytes describe the sign, exponent and mantissa; they are passed over, so
      // only size and byte order survive. Bits 0x41, the VAX case, end up as LittleEndian.
      HK_CHECK(c.skip(12));
      const bool big = (bits & 0x01) != 0 && (bits & 0x40) == 0;
      out.value = dt::FloatingPoint{size, big ? ByteOrder::BigEndian : ByteOrder::LittleEndian};
      break;
    }
    case 2: {  // time
      HK_CHECK(c.skip(2));
      // There is no time type in the model, so the value is carried as opaque bytes under a fixed
      // tag.
      out.value = dt::Opaque{size, "HDF5_TIME"};
      break;
    }
    case 3: {  // string
      const std::uint32_t pad = bits & 0x0F;
      const std::uint32_t cset = (bits >> 4) & 0x0F;
      dt::String s;
      // A declared size of 0 marks a variable-length string. Below, a character set other than 1
      // reads as Ascii, and a padding code other than 1 or 2 as NullTerminate.
      s.size = size == 0 ? StringSize{true, 0} : StringSize{false, size};
      s.encoding = cset == 1 ? StringEncoding::Utf8 : StringEncoding::Ascii;
      s.padding = pad == 1   ? StringPadding::NullPad
                  : pad == 2 ? StringPadding::SpacePad
                             : StringPadding::NullTerminate;
      out.value = s;
      break;
    }
    case 4: {  // bitfield
      // Bit offset and precision are dropped here, unlike for integers.
      HK_CHECK(c.skip(4));
      out.value = dt::Bitfield{size, order};
      break;
    }
    case 5: {  // opaque
      const std::size_t tag_len = bits & 0xFF;
      HK_TRY(auto tag_bytes, c.read_bytes(tag_len));
      while (!tag_bytes.empty() && tag_bytes.back() == 0) tag_bytes = tag_bytes.first(tag_bytes.size() - 1);
      // Padding is computed from the stored tag length, not from the trimmed view: a 5-byte tag is
      // followed by 3 bytes of padding, however many NULs were removed. The lossy decoding below
      // keeps a badly encoded tag from failing the whole datatype.
      const std::size_t padded = (tag_len + 7) / 8 * 8;
      HK_CHECK(c.skip(padded - tag_len));
      out.value = dt::Opaque{size, decode_utf8_lossy(tag_bytes)};
      break;
    }
    case 6: {  // compound
      const std::uint32_t members = bits & 0xFFFF;
      dt::Compound comp{size, {}};
      // Every member consumes at least one byte, so the loop is bounded by the message.
      for (std::uint32_t i = 0; i < members; ++i) {
        // Taken before the name is read, because the padding counts the name and its NUL from
        // here.
        const std::size_t name_start = c.position();
        HK_TRY(auto name, c.read_null_terminated_string());
        std::uint32_t offset = 0;
        if (version < 3) {
          HK_CHECK(skip_name_padding(c, name_start));
          HK_SET(offset, c.read_u32_le());
          // Version 1 members carry 28 further bytes of dimension data ahead of the member's type;
          // they must be passed for the nested description to start at the right byte.
          if (version == 1) HK_CHECK(c.skip(1 + 3 + 4 + 4 + 16));
        } else {
          // From version 3 on, the offset is stored in the fewest bytes that can hold the
          // compound's size: 1 byte for size 255, 2 for size 256 or 300.
          const std::size_t width = size < 256 ? 1 : size < 65536 ? 2 : size < 16777216 ? 3 : 4;
          HK_TRY(const auto v, c.read_uvar(width));
          offset = static_cast<std::uint32_t>(v);
        }
        // The nested call stops exactly after the member's type, which is where the next member's
        // name begins.
        HK_TRY(auto member, parse_description(c, depth + 1));
        comp.fields.push_back(CompoundField{std::move(name), offset, std::move(member.datatype)});
      }
      out.value = std::move(comp);
      break;
    }
    case 7: {  // reference
      out.value =
          dt::Reference{(bits & 0x0F) == 1 ? ReferenceType::DatasetRegion : ReferenceType::Object, size};
      break;
    }
    case 8: {  // enumeration
      const std::uint32_t members = bits & 0xFFFF;
      // The stored order is base type, then all names, then all values, so names are gathered
      // first and paired with their values by index afterwards.
      HK_TRY(auto base, parse_description(c, depth + 1));
      std::vector<std::string> names;
      for (std::uint32_t i = 0; i < members; ++i) {
        const std::size_t start = c.position();
        HK_TRY(auto name, c.read_null_terminated_string());
        if (version < 3) HK_CHECK(skip_name_padding(c, start));
        names.push_back(std::move(name));
      }
      // The values are checked against the bytes left before anything is allocated for them.
      if (members != 0 && static_cast<std::uint64_t>(size) * members > c.remaining()) {
        return fail(error_payload::UnexpectedEof{c.position(), static_cast<std::uint64_t>(size) * members,
                                                 c.remaining()});
      }
      dt::Enum e{Box<Datatype>(std::move(base.datatype)), {}};
      for (std::uint32_t i = 0; i < members; ++i) {
        // The width of a value comes from the enumeration's own size field, not from its base
        // type.
        HK_TRY(auto value, c.read_bytes(size));
        e.members.push_back(EnumMember{std::move(names[i]), {value.begin(), value.end()}});
      }
      out.value = std::move(e);
      break;
    }
    case 9: {  // variable-length sequence or string
      HK_TRY(auto base, parse_description(c, depth + 1));
      out.value = dt::VarLen{Box<Datatype>(std::move(base.datatype))};
      break;
    }
    case 10: {  // array
      HK_TRY(const std::uint8_t rank, c.read_u8());
      // Before version 3 there are 3 reserved bytes after the rank and a 4-byte permutation index
      // per dimension after the sizes. A rank 2 array thus has 20 bytes ahead of its base type in
      // version 2, but 9 in version 3.
      if (version < 3) HK_CHECK(c.skip(3));
      std::vector<std::uint64_t> dims;
      for (std::uint8_t i = 0; i < rank; ++i) {
        HK_TRY(const auto d, c.read_u32_le());
        dims.push_back(d);
      }
      if (version < 3) HK_CHECK(c.skip(4ull * rank));
      HK_TRY(auto base, parse_description(c, depth + 1));
      out.value = dt::Array{Box<Datatype>(std::move(base.datatype)), std::move(dims)};
      break;
    }
    default:
      break;
  }
  return ParsedDatatype{std::move(out), size};
}

// With 12 bytes used of a 32-byte message, 20 are skipped. If parsing already went past
// message_size this succeeds and does not move the cursor back.
Result<void> skip_rest(Cursor& c, std::size_t start, std::uint64_t message_size) {
  const std::size_t used = c.position() - start;
  if (used < message_size) return c.skip(message_size - used);
  return {};
}

template <class T, class F>
std::string list(const std::vector<T>& items, F&& render) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += render(items[i]);
  }
  return out + "]";
}

const char* name_of(StringEncoding e) {
  return e == StringEncoding::Utf8 ? "Utf8" : "Ascii";
}
const char* name_of(StringPadding p) {
  return p == StringPadding::NullPad    ? "NullPad"
         : p == StringPadding::SpacePad ? "SpacePad"
                                        : "NullTerminate";
}

}  // namespace

namespace messages {

// Ignores any message length, so the caller can go on reading from the byte right after the
// description.
Result<ParsedDatatype> parse_datatype_description(Cursor& cursor) {
  return parse_description(cursor, 0);
}

Result<ParsedDatatype> parse_datatype(Cursor& cursor, std::uint64_t message_size) {
  const std::size_t start = cursor.position();
  HK_TRY(auto parsed, parse_description(cursor, 0));
  HK_CHECK(skip_rest(cursor, start, message_size));
  return parsed;
}

// Reads version, rank and flags, then a version-dependent part, the dimensions and the optional
// maxima. Dimensions are size_of_lengths bytes wide, so a wrong width shifts everything after
// them.
Result<DataspaceMessage> parse_dataspace(Cursor& c, std::uint8_t size_of_lengths,
                                         std::uint64_t message_size) {
  const std::size_t start = c.position();
  HK_TRY(const std::uint8_t version, c.read_u8());
  HK_TRY(const std::uint8_t rank, c.read_u8());
  HK_TRY(const std::uint8_t flags, c.read_u8());
  DataspaceMessage ds;
  ds.rank = rank;
  if (version == 1) {
    // Version 1 has 5 reserved bytes here and no type field, so the kind follows from the rank and
    // is never Null. Version 2 stores the kind in a single byte instead.
    HK_CHECK(c.skip(5));
    ds.kind = rank == 0 ? DataspaceKind::Scalar : DataspaceKind::Simple;
  } else if (version == 2) {
    HK_TRY(const std::uint8_t type, c.read_u8());
    if (type > 2) return invalid_data(fmt::format("unknown dataspace type: {}", type));
    ds.kind = type == 0 ? DataspaceKind::Scalar : type == 1 ? DataspaceKind::Simple : DataspaceKind::Null;
  } else {
    return fail(error_payload::UnsupportedDataspaceVersion{version});
  }
  for (std::uint8_t i = 0; i < rank; ++i) {
    HK_TRY(const auto d, c.read_length(size_of_lengths));
    ds.dims.push_back(d);
  }
  // Without flag bit 0, max_dims stays nullopt, which is distinct from maxima that are present.
  if (flags & 1) {
    std::vector<std::uint64_t> max;
    for (std::uint8_t i = 0; i < rank; ++i) {
      HK_TRY(const auto d, c.read_length(size_of_lengths));
      max.push_back(d);
    }
    ds.max_dims = std::move(max);
  }
  if (version == 1 && (flags & 2) && rank > 0) {
    // Permutation indices are read only to move past them; their values are dropped.
    for (std::uint8_t i = 0; i < rank; ++i) HK_CHECK(c.read_length(size_of_lengths));
  }
  HK_CHECK(skip_rest(c, start, message_size));
  return ds;
}

}  // namespace messages

// An array multiplies its base size by its dimensions: base 4 with dimensions 2 and 3 gives 24. An
// enumeration takes its base type's size, and variable-length data counts as 16 bytes whatever its
// base. The last branch expects a size member, so a new alternative without one needs its own
// branch.
std::optional<std::uint64_t> dtype_element_size(const Datatype& datatype) {
  return std::visit(
      [](const auto& t) -> std::optional<std::uint64_t> {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, dt::String>) {
          return t.size.variable ? 16 : t.size.fixed;
        } else if constexpr (std::is_same_v<T, dt::Array>) {
          auto base = dtype_element_size(*t.base);
          if (!base) return std::nullopt;
          std::uint64_t n = *base;
          for (auto d : t.dims) {
            if (d != 0 && n > UINT64_MAX / d) return std::nullopt;
            n *= d;
          }
          return n;
        } else if constexpr (std::is_same_v<T, dt::Enum>) {
          return dtype_element_size(*t.base);
        } else if constexpr (std::is_same_v<T, dt::VarLen>) {
          return 16;
        } else {
          return t.size;
        }
      },
      datatype.value);
}

std::string debug_string(ByteOrder v) {
  return v == ByteOrder::BigEndian ? "BigEndian" : "LittleEndian";
}
std::string debug_string(const StringSize& v) {
  return v.variable ? std::string("Variable") : fmt::format("Fixed({})", v.fixed);
}

// Nested types are rendered by recursion, and the doubled braces are fmt escapes for literal ones.
// An integer's bit offset and precision are not printed, so a packed integer and a plain one of
// the same size, sign and order render alike.
std::string debug_string(const Datatype& datatype) {
  return std::visit(
      [](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, dt::FixedPoint>) {
          return fmt::format("FixedPoint {{ size: {}, signed: {}, byte_order: {} }}", t.size, t.is_signed,
                             debug_string(t.byte_order));
        } else if constexpr (std::is_same_v<T, dt::FloatingPoint>) {
          return fmt::format("FloatingPoint {{ size: {}, byte_order: {} }}", t.size,
                             debug_string(t.byte_order));
        } else if constexpr (std::is_same_v<T, dt::String>) {
          return fmt::format("String {{ size: {}, encoding: {}, padding: {} }}", debug_string(t.size),
                             name_of(t.encoding), name_of(t.padding));
        } else if constexpr (std::is_same_v<T, dt::Compound>) {
          return fmt::format(
              "Compound {{ size: {}, fields: {} }}", t.size, list(t.fields, [](const CompoundField& f) {
                return fmt::format("CompoundField {{ name: {}, byte_offset: {}, datatype: {} }}",
                                   corvane_core::debug_quote(f.name), f.byte_offset,
                                   debug_string(f.datatype));
              }));
        } else if constexpr (std::is_same_v<T, dt::Array>) {
          return fmt::format("Array {{ base: {}, dims: {} }}", debug_string(*t.base),
                             list(t.dims, [](std::uint64_t d) { return std::to_string(d); }));
        } else if constexpr (std::is_same_v<T, dt::Enum>) {
          return fmt::format("Enum {{ base: {}, members: {} }}", debug_string(*t.base),
                             list(t.members, [](const EnumMember& m) {
                               return fmt::format(
                                   "EnumMember {{ name: {}, value: {} }}", corvane_core::debug_quote(m.name),
                                   list(m.value, [](std::uint8_t b) { return std::to_string(b); }));
                             }));
        } else if constexpr (std::is_same_v<T, dt::VarLen>) {
          return fmt::format("VarLen {{ base: {} }}", debug_string(*t.base));
        } else if constexpr (std::is_same_v<T, dt::Opaque>) {
          return fmt::format("Opaque {{ size: {}, tag: {} }}", t.size, corvane_core::debug_quote(t.tag));
        } else if constexpr (std::is_same_v<T, dt::Reference>) {
          return fmt::format("Reference {{ ref_type: {}, size: {} }}",
                             t.ref_type == ReferenceType::Object ? "Object" : "DatasetRegion", t.size);
        } else {
          return fmt::format("Bitfield {{ size: {}, byte_order: {} }}", t.size, debug_string(t.byte_order));
        }
      },
      datatype.value);
}

// A 2 by 3 dataspace without maxima renders as "DataspaceMessage { dims: [2, 3], max_dims: None,
// rank: 2, kind: Simple }"; maxima that are present appear inside Some(...).
std::string debug_string(const DataspaceMessage& ds) {
  auto nums = [](const std::vector<std::uint64_t>& v) {
    return list(v, [](std::uint64_t d) { return std::to_string(d); });
  };
  const char* kind = ds.kind == DataspaceKind::Null     ? "Null"
                     : ds.kind == DataspaceKind::Scalar ? "Scalar"
                                                        : "Simple";
  return fmt::format("DataspaceMessage {{ dims: {}, max_dims: {}, rank: {}, kind: {} }}", nums(ds.dims),
                     ds.max_dims ? fmt::format("Some({})", nums(*ds.max_dims)) : std::string("None"), ds.rank,
                     kind);
}

}  // namespace hierkit
