/*
 * Turns the attribute messages of an object header into attributes whose values can be read as
 * numbers, text or object addresses. Collection gathers the messages held in the header and then
 * those stored in a fractal heap, reached through a B-tree index. Building an attribute copies its
 * name, type, shape and bytes, and fetches variable-length strings from the global heap at that
 * point, because the later reads have no access to the storage. The readers therefore work on the
 * attribute's own bytes alone and report a type they cannot convert as a TypeMismatch error.
 */
#include "hierkit/attribute.hpp"

#include <fmt/format.h>

#include <cstring>

#include "hierkit/btree.hpp"
#include "hierkit/cursor.hpp"
#include "hierkit/file.hpp"
#include "hierkit/heaps.hpp"
#include "hierkit/object_header.hpp"

namespace hierkit {

namespace {

// A variable-length sequence counts as a string when its base is a one-byte integer, signed or
// not. A dt::String of variable size is a different type and gives false here; read_string handles
// it in its own branch.
bool is_vlen_string(const Datatype& t) {
  const auto* v = t.get_if<dt::VarLen>();
  if (v == nullptr) return false;
  const auto* base = v->base->get_if<dt::FixedPoint>();
  return base != nullptr && base->size == 1;
}

// Keeps strict_text from stacking two prefixes: "invalid UTF-8 string: X" is cut to "X" before
// "invalid string data: " goes in front. Errors of another kind give their whole message.
std::string strip_decoder_prefix(const Error& e) {
  const auto* d = e.get_if<error_payload::InvalidData>();
  if (d == nullptr) return e.message();
  const std::string prefix = "invalid UTF-8 string: ";
  return d->text.starts_with(prefix) ? d->text.substr(prefix.size()) : d->text;
}

Result<std::string> strict_text(std::span<const std::uint8_t> bytes) {
  auto r = decode_utf8(bytes);
  if (!r) return invalid_data(fmt::format("invalid string data: {}", strip_decoder_prefix(r.error())));
  return r;
}

}  // namespace

// An empty shape gives 1, the count of a scalar, and a zero dimension gives 0. A product too large
// for 64 bits stays at UINT64_MAX instead of wrapping to a small number that would pass the size
// checks made by callers.
std::uint64_t Attribute::element_count() const {
  std::uint64_t n = 1;
  for (auto d : shape) n = (d != 0 && n > UINT64_MAX / d) ? UINT64_MAX : n * d;
  return n;
}

// Header attributes come first in the result, followed by heap attributes in index order. One heap
// attribute that cannot be fetched, parsed or resolved fails the whole call, so a caller never
// gets a silently shortened list.
Result<std::vector<AttributeMessage>> collect_attribute_messages_storage(
    const std::vector<HdfMessage>& messages, const Storage& storage, std::uint8_t O, std::uint8_t L,
    const Limits& limits) {
  std::vector<AttributeMessage> out;
  const AttributeInfoMessage* info = nullptr;
  for (const auto& m : messages) {
    if (const auto* a = std::get_if<AttributeMessage>(&m)) out.push_back(*a);
    // Points into `messages`, and the last such message wins if there are several.
    if (const auto* i = std::get_if<AttributeInfoMessage>(&m)) info = i;
  }
  if (info == nullptr || is_undefined_address(info->fractal_heap_address, O)) return out;
  HK_TRY(const auto heap, FractalHeap::parse_at_storage(storage, info->fractal_heap_address, O, L));
  std::vector<std::uint64_t> candidates;
  if (!is_undefined_address(info->name_index_address, O)) candidates.push_back(info->name_index_address);
  // The creation-order index is optional and comes second, so it is read only when the name index
  // is absent or fails.
  if (info->creation_order_index_address && !is_undefined_address(*info->creation_order_index_address, O)) {
    candidates.push_back(*info->creation_order_index_address);
  }
  std::optional<std::vector<btree_v2::Record>> records;
  std::optional<Error> first_error;
  for (auto address : candidates) {
    auto header = btree_v2::Header::parse_at_storage(storage, address, O, L);
    auto r = header ? btree_v2::collect_records(storage, *header, O, L, std::nullopt, std::nullopt, limits)
                    : Result<std::vector<btree_v2::Record>>(std::unexpected(header.error()));
    if (r) {
      records = std::move(*r);
      break;
    }
    // Keeps the error of the preferred index; a later failure does not replace it.
    if (!first_error) first_error = r.error();
  }
  // Dense attributes that exist but cannot be indexed are an error, not an empty list.
  if (!records) {
    if (first_error) return fail(*first_error);
    return out;
  }
  for (const auto& r : *records) {
    const std::vector<std::uint8_t>* id = nullptr;
    if (const auto* a = std::get_if<btree_v2::AttributeName>(&r)) id = &a->heap_id;
    if (const auto* a = std::get_if<btree_v2::AttributeCreationOrder>(&r)) id = &a->heap_id;
    // Records of other kinds carry no attribute heap id and are passed over.
    if (id == nullptr) continue;
    HK_TRY(const auto bytes, heap.get_object(*id, storage, limits));
    Cursor c(bytes);
    HK_TRY(auto attribute, messages::parse_attribute(c, O, L, bytes.size()));
    HK_CHECK(resolve_attribute_datatype(attribute, storage, O, L, limits));
    out.push_back(std::move(attribute));
  }
  return out;
}

// An empty vector means an empty string, while nullopt means the bytes could not be fetched.
// Callers rely on the difference.
std::optional<std::vector<std::uint8_t>> resolve_vlen_bytes_storage(std::span<const std::uint8_t> descriptor,
                                                                    const Storage& storage, std::uint8_t O,
                                                                    std::uint8_t L, const Limits& limits) {
  // A descriptor is a 4-byte length, an address of O bytes and a 4-byte index: 16 bytes when O is
  // 8. The cursor moves forward with each read, so the three reads must keep this order.
  if (descriptor.size() < std::size_t{O} + 8) return std::nullopt;
  Cursor c(descriptor);
  auto length = c.read_u32_le();
  auto address = c.read_offset(O);
  auto index = c.read_u32_le();
  if (!length || !address || !index) return std::nullopt;
  // Only the low 16 bits of the index select the heap object.
  const auto idx = static_cast<std::uint16_t>(*index & 0xFFFF);
  if (idx == 0 || is_undefined_address(*address, O)) return std::vector<std::uint8_t>{};
  auto collection = GlobalHeapCollection::parse_at_storage(storage, *address, L, limits);
  if (!collection) return std::nullopt;
  const auto* obj = collection->find(idx);
  if (obj == nullptr) return std::nullopt;
  // The shorter of the two lengths wins: a stated length of 10 with an object of 6 bytes gives 6.
  // The bytes are copied because `obj` points into the local collection.
  const std::size_t n = std::min<std::size_t>(*length, obj->data.size());
  return std::vector<std::uint8_t>(obj->data.begin(), obj->data.begin() + n);
}

// Dataspaces that are neither null nor simple leave the shape empty, which counts as one element.
Attribute attribute_from_message_storage(const AttributeMessage& message, const FileContext& context) {
  Attribute a;
  a.name = message.name;
  a.datatype = message.datatype;
  if (message.dataspace.kind == DataspaceKind::Null) {
    // One dimension of 0 makes the element count 0; an empty shape would make it 1.
    a.shape = {0};
  } else if (message.dataspace.kind == DataspaceKind::Simple) {
    a.shape = message.dataspace.dims;
  }
  a.raw_data = message.data;
  if (is_vlen_string(a.datatype) && a.element_count() == 1) {
    if (auto bytes = resolve_vlen_bytes_storage(message.data, *context.storage, context.O(), context.L(),
                                                context.limits())) {
      // A single string replaces its descriptor, so raw_data then holds the text bytes that
      // read_string expects.
      a.raw_data = std::move(*bytes);
    }
  } else if (is_vlen_string(a.datatype)) {
    // Each element is a descriptor (length, heap collection address, object index); the count can
    // be no larger than the descriptors the value bytes hold.
    const std::size_t width = std::size_t{context.O()} + 8;
    const std::uint64_t count = a.element_count();
    // Checked before reserving, so a huge declared shape cannot cause a huge allocation, and each
    // subspan below stays in range. With O = 8, 48 value bytes allow at most 3 elements.
    if (count <= message.data.size() / width) {
      std::vector<std::vector<std::uint8_t>> elements;
      elements.reserve(static_cast<std::size_t>(count));
      for (std::uint64_t i = 0; i < count; ++i) {
        auto bytes = resolve_vlen_bytes_storage(std::span(message.data).subspan(i * width, width),
                                                *context.storage, context.O(), context.L(), context.limits());
        if (!bytes) break;
        elements.push_back(std::move(*bytes));
      }
      // All or nothing: after one failed element the list stays unset, and read_variable_strings
      // reports an error. A count of 0 sets an empty list, which is a success.
      if (elements.size() == count) a.variable_strings = std::move(elements);
    }
  }
  return a;
}

// Size and signedness pick the C++ type before widening, so the byte 0xFF reads as -1 when signed
// and as 255 when unsigned.
Result<double> Attribute::read_as_f64() const {
  if (const auto* x = datatype.get_if<dt::FixedPoint>()) {
    const std::span<const std::uint8_t> b(raw_data);
    switch (x->size) {
      case 1:
        if (x->is_signed) {
          HK_TRY(auto v, H5Type<std::int8_t>::from_bytes(b, datatype));
          return double(v);
        } else {
          HK_TRY(auto v, H5Type<std::uint8_t>::from_bytes(b, datatype));
          return double(v);
        }
      case 2:
        if (x->is_signed) {
          HK_TRY(auto v, H5Type<std::int16_t>::from_bytes(b, datatype));
          return double(v);
        } else {
          HK_TRY(auto v, H5Type<std::uint16_t>::from_bytes(b, datatype));
          return double(v);
        }
      case 4:
        if (x->is_signed) {
          HK_TRY(auto v, H5Type<std::int32_t>::from_bytes(b, datatype));
          return double(v);
        } else {
          HK_TRY(auto v, H5Type<std::uint32_t>::from_bytes(b, datatype));
          return double(v);
        }
      case 8:
        // A double holds integers exactly only up to 2^53, so larger 64-bit values may be rounded:
        // 9007199254740993 becomes 9007199254740992.
        if (x->is_signed) {
          HK_TRY(auto v, H5Type<std::int64_t>::from_bytes(b, datatype));
          return double(v);
        } else {
          HK_TRY(auto v, H5Type<std::uint64_t>::from_bytes(b, datatype));
          return double(v);
        }
      default:
        return fail(error_payload::TypeMismatch{"numeric", fmt::format("FixedPoint(size={})", x->size)});
    }
  }
  if (const auto* f = datatype.get_if<dt::FloatingPoint>()) {
    if (f->size == 4) {
      HK_TRY(auto v, H5Type<float>::from_bytes(raw_data, datatype));
      return double(v);
    }
    if (f->size == 8) return H5Type<double>::from_bytes(raw_data, datatype);
    return fail(error_payload::TypeMismatch{"f32 or f64", fmt::format("FloatingPoint(size={})", f->size)});
  }
  return fail(error_payload::TypeMismatch{"numeric", debug_string(datatype)});
}

namespace {
// The bytes before the first NUL (all of them without one). An empty span may carry no pointer at
// all, which memchr must not be given.
std::span<const std::uint8_t> before_nul(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return bytes;
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(bytes.data(), 0, bytes.size()));
  return nul != nullptr ? bytes.first(static_cast<std::size_t>(nul - bytes.data())) : bytes;
}
}  // namespace

// Null-terminated text ends at its first NUL, while the other paddings lose only trailing pad
// bytes. The bytes 'a' 0 'b' 0 0 give "a" when null-terminated, but 'a' 0 'b' when null-padded.
Result<std::string> decode_string(std::span<const std::uint8_t> bytes, StringPadding padding) {
  std::size_t n = bytes.size();
  if (padding == StringPadding::NullTerminate) {
    n = before_nul(bytes).size();
  } else {
    const std::uint8_t pad = padding == StringPadding::NullPad ? 0 : 0x20;
    while (n > 0 && bytes[n - 1] == pad) --n;
  }
  return strict_text(bytes.first(n));
}

namespace {
// Tab, line feed and carriage return are accepted as ordinary text. Bytes are tested one by one,
// which relies on the string already being valid UTF-8.
bool has_control_character(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
    if (c == 0x7F) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      // C2 85 is the control U+0085, whereas C2 A0, the no-break space, passes.
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}
}  // namespace

Result<std::string> Attribute::read_string() const {
  if (const auto* s = datatype.get_if<dt::String>()) {
    const std::span<const std::uint8_t> raw(raw_data);
    if (!s->size.variable)
      return decode_string(raw.first(std::min<std::size_t>(s->size.fixed, raw.size())), s->padding);
    if (raw.size() < 12) return decode_string(raw, s->padding);
    auto candidate = raw;
    if (s->padding == StringPadding::NullTerminate) candidate = before_nul(raw);
    // The bytes are taken as they are only if they decode and look like text. Null-padded text
    // with trailing NULs fails this test, since NUL is a control character, and decode_string then
    // strips the padding.
    if (auto text = decode_utf8(candidate); text && !has_control_character(*text)) return text;
    return decode_string(raw, s->padding);
  }
  if (is_vlen_string(datatype)) {
    return strict_text(before_nul(raw_data));
  }
  return fail(error_payload::TypeMismatch{"String", debug_string(datatype)});
}

// Cuts the bytes into consecutive slots of the fixed size and decodes each with the type's
// padding. One undecodable slot fails the whole read.
Result<std::vector<std::string>> Attribute::read_strings() const {
  const auto* s = datatype.get_if<dt::String>();
  if (s == nullptr || s->size.variable)
    return fail(error_payload::TypeMismatch{"String array", debug_string(datatype)});
  const std::uint64_t n = s->size.fixed;
  std::vector<std::string> out;
  // A zero size would divide by zero just below.
  if (n == 0) return out;
  const std::uint64_t count = element_count();
  // The bytes present limit the reservation, because the count comes from the declared shape and
  // may be far larger.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, raw_data.size() / n + 1)));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t start = i * n;
    if (start >= raw_data.size()) break;
    // The last slot may be short: with slots of 8 and 20 bytes, the third string is read from
    // bytes 16 to 19, and a fourth is not produced.
    const std::uint64_t end = std::min<std::uint64_t>(start + n, raw_data.size());
    HK_TRY(auto text, decode_string(std::span(raw_data).subspan(start, end - start), s->padding));
    out.push_back(std::move(text));
  }
  return out;
}

Result<std::vector<std::string>> Attribute::read_variable_strings() const {
  if (!is_vlen_string(datatype)) {
    return fail(error_payload::TypeMismatch{"variable-length String array", debug_string(datatype)});
  }
  // A single string lives in raw_data rather than in variable_strings, so it goes through
  // read_string.
  if (element_count() == 1) {
    HK_TRY(auto text, read_string());
    return std::vector<std::string>{std::move(text)};
  }
  if (!variable_strings) {
    return invalid_data(fmt::format("variable-length strings of attribute '{}' could not be fetched", name));
  }
  std::vector<std::string> out;
  out.reserve(variable_strings->size());
  for (const auto& bytes : *variable_strings) {
    HK_TRY(auto text, strict_text(before_nul(bytes)));
    out.push_back(std::move(text));
  }
  return out;
}

// Addresses are returned as stored, undefined ones included. Bytes left after the last whole
// address are ignored: 20 bytes with O = 8 give 2 addresses.
Result<std::vector<std::uint64_t>> read_object_references(std::span<const std::uint8_t> bytes,
                                                          std::uint8_t O) {
  std::vector<std::uint64_t> out;
  if (O == 0) return out;
  Cursor c(bytes);
  for (std::size_t i = 0; i < bytes.size() / O; ++i) {
    HK_TRY(const auto v, c.read_offset(O));
    out.push_back(v);
  }
  return out;
}

}  // namespace hierkit
