/*
 * Builds a ClassicHeader from the leading bytes of a file image by moving one Cursor strictly
 * forward, so the order of the reads in parse_header is the layout of the file itself. Dimensions
 * come before variables because a variable names them by index and takes copies of them. Errors
 * travel back as std::unexpected, and a half-filled header is not returned. One Budget is charged
 * by the dimension, attribute and variable lists alike. The record count is settled last: a
 * streaming header needs the variables to work it out, and the result is then written into the
 * unlimited dimensions and their copies.
 */
#include "varfile/classic/header.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace varfile::classic {

using error::Error;

namespace {

// A list opens with its tag, or with zero when it is absent; another word there ends the parse.
constexpr std::uint32_t kTagDimension = 0x0A;
constexpr std::uint32_t kTagVariable = 0x0B;
constexpr std::uint32_t kTagAttribute = 0x0C;
// The marker is as wide as the record count, so in CDF-5 a count of 0xFFFFFFFF is an ordinary
// number.
constexpr std::uint64_t kStreamingCdf5 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kStreaming = 0xFFFFFFFFu;

template <typename T>
std::unexpected<Error> fail(T&& text) {
  return std::unexpected(Error::invalid(std::forward<T>(text)));
}

std::string tag_message(std::string_view what, std::uint32_t expected, std::uint32_t got) {
  return fmt::format("expected {} tag (0x{:08X}), got 0x{:08X}", what, expected, got);
}

// Length of the UTF-8 sequence that starts at `i`, or the length of the invalid part (negated) as
// the maximal-subpart rule counts it; 0 when the bytes end inside a sequence that was valid so far.
int utf8_step(std::span<const std::uint8_t> b, std::size_t i) {
  const std::uint8_t c = b[i];
  if (c < 0x80) return 1;
  int len = 0;
  // These bound the second byte only. The narrower ranges below refuse overlong forms (E0, F0),
  // surrogates (ED) and code points above U+10FFFF (F4).
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence and count as one
    // invalid byte.
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    if (i + k >= b.size()) return 0;
    const std::uint8_t x = b[i + k];
    const bool ok = k == 1 ? (x >= lo && x <= hi) : (x >= 0x80 && x <= 0xBF);
    // The byte that broke the sequence is not counted, since it may start the next one: E2 82 41
    // gives -2 and 41 is looked at again.
    if (!ok) return -k;
  }
  return len;
}

// Running total of the metadata one header makes the reader hold.
struct Budget {
  std::uint64_t used = 0;
  std::uint64_t limit = 0;
  std::expected<void, Error> take(std::uint64_t bytes) {
    // Comparing with what is left avoids the overflow that used + bytes could have. With a limit
    // of 100 and 90 used, 10 more pass, while 11 fail and leave `used` at 90.
    if (bytes > limit - std::min(used, limit)) {
      return fail(fmt::format("header metadata exceeds the limit of {} bytes", limit));
    }
    used += bytes;
    return {};
  }
};

// Also reads name lengths, ranks, dimension ids and vsize, which share this width: 8 bytes in
// CDF-5, 4 in the other formats, widened to 64 bits.
std::expected<std::uint64_t, Error> read_count(Cursor& c, NcFormat format) {
  if (format == NcFormat::Cdf5) return c.read_u64_be();
  auto v = c.read_u32_be();
  if (!v) return std::unexpected(v.error());
  return std::uint64_t{*v};
}

// Codes start at 1 and map to enumerators by subtracting one, so NcType::Kind has to stay in code
// order. The range check comes first, as code 0 would wrap.
std::expected<NcType::Kind, Error> type_of_code(std::uint32_t code) {
  if (code < 1 || code > 11) return fail(fmt::format("unknown NC type code {}", code));
  return static_cast<NcType::Kind>(code - 1);
}

// Values of `count` elements of width W, read one by one (the bytes end the loop, not the count).
template <typename T, typename Read>
std::expected<std::vector<T>, Error> read_values(Cursor& c, std::uint64_t count, Read read) {
  std::vector<T> out;
  out.reserve(std::min<std::uint64_t>(count, c.remaining() / sizeof(T)));
  for (std::uint64_t i = 0; i < count; ++i) {
    auto v = read(c);
    if (!v) return std::unexpected(v.error());
    // The raw bits are kept, not converted as numbers: 0xFFFFFFFF becomes -1 for a 32-bit integer,
    // and a NaN keeps its payload.
    out.push_back(std::bit_cast<T>(*v));
  }
  return out;
}

// Reads the values and the padding behind them, so that the cursor stands on the next attribute's
// name length afterwards.
std::expected<NcAttrValue, Error> read_attr_values(Cursor& c, NcType::Kind kind, std::uint64_t count) {
  using K = NcType::Kind;
  const auto u16 = [](Cursor& x) { return x.read_u16_be(); };
  const auto u32 = [](Cursor& x) { return x.read_u32_be(); };
  const auto u64 = [](Cursor& x) { return x.read_u64_be(); };
  // An odd count of 2-byte values ends in the middle of a 4-byte word: three shorts take 6 bytes
  // and 2 of padding.
  const auto pad2 = [&](auto values) -> std::expected<NcAttrValue, Error> {
    if (!values) return std::unexpected(values.error());
    if (count % 2) {
      if (auto s = c.skip(2); !s) return std::unexpected(s.error());
    }
    return NcAttrValue(std::move(*values));
  };
  // Values of 4 or 8 bytes end on a word boundary, so no padding follows.
  const auto plain = [](auto values) -> std::expected<NcAttrValue, Error> {
    if (!values) return std::unexpected(values.error());
    return NcAttrValue(std::move(*values));
  };
  switch (kind) {
    case K::Byte:
    case K::Char:
    case K::UByte: {
      // take() does not check its range, so the count is compared here first.
      if (count > c.remaining()) return std::unexpected(c.eof(count));
      const auto run = c.take(count);
      NcAttrValue value;
      if (kind == K::Char) {
        // The text may differ in length from `count`, because trailing NULs go and invalid bytes
        // are replaced.
        value = attr::Chars{decode_chars_lossy(run)};
      } else if (kind == K::Byte) {
        value = attr::Bytes(reinterpret_cast<const std::int8_t*>(run.data()),
                            reinterpret_cast<const std::int8_t*>(run.data()) + run.size());
      } else {
        value = attr::UBytes(run.begin(), run.end());
      }
      // The outer modulo turns a pad of 4 into 0: a count of 5 skips 3 bytes, a count of 8 none.
      if (auto s = c.skip((4 - count % 4) % 4); !s) return std::unexpected(s.error());
      return value;
    }
    case K::Short:
      return pad2(read_values<std::int16_t>(c, count, u16));
    case K::UShort:
      return pad2(read_values<std::uint16_t>(c, count, u16));
    case K::Int:
      return plain(read_values<std::int32_t>(c, count, u32));
    case K::UInt:
      return plain(read_values<std::uint32_t>(c, count, u32));
    case K::Float:
      return plain(read_values<float>(c, count, u32));
    case K::Double:
      return plain(read_values<double>(c, count, u64));
    case K::Int64:
      return plain(read_values<std::int64_t>(c, count, u64));
    case K::UInt64:
      return plain(read_values<std::uint64_t>(c, count, u64));
    default:
      return fail("unreachable attribute type");
  }
}

// Shared by the global list and each variable's list. A null budget turns the accounting off.
std::expected<std::vector<NcAttribute>, Error> parse_att_list_budget(Cursor& c, NcFormat format,
                                                                     Budget* budget) {
  auto tag = c.read_u32_be();
  if (!tag) return std::unexpected(tag.error());
  if (*tag != 0 && *tag != kTagAttribute) return fail(tag_message("NC_ATTRIBUTE", kTagAttribute, *tag));
  auto count = read_count(c, format);
  if (!count) return std::unexpected(count.error());
  std::vector<NcAttribute> out;
  // The count word has been consumed by now, so the cursor is past the absent list whatever that
  // word held.
  if (*tag == 0) return out;
  // Each entry takes at least a name length, a type code and a count.
  out.reserve(std::min<std::uint64_t>(*count, c.remaining() / 12));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto name = c.read_name(format);
    if (!name) return std::unexpected(name.error());
    auto code = c.read_u32_be();
    if (!code) return std::unexpected(code.error());
    auto n = read_count(c, format);
    if (!n) return std::unexpected(n.error());
    auto kind = type_of_code(*code);
    if (!kind) return std::unexpected(kind.error());
    // Values are charged by the file bytes they took, padding included. A 5-byte name with 3
    // characters costs 5 + 4 + 64 = 73.
    const std::uint64_t before = c.pos();
    auto value = read_attr_values(c, *kind, *n);
    if (!value) return std::unexpected(value.error());
    if (budget) {
      if (auto b = budget->take(name->size() + (c.pos() - before) + 64); !b)
        return std::unexpected(b.error());
    }
    out.push_back(NcAttribute{std::move(*name), std::move(*value)});
  }
  return out;
}

// Whole records of `stride` bytes that fit between the first record and the end of the image.
std::uint64_t records_in_image(const std::vector<NcVariable>& variables, std::uint64_t file_len) {
  // No record variables, an overflowing stride and a zero stride all count as no records, which
  // also keeps the division below from dividing by zero.
  auto stride = record_stride(variables);
  if (!stride || !*stride || **stride == 0) return 0;
  std::uint64_t first = std::numeric_limits<std::uint64_t>::max();
  for (const auto& v : variables) {
    if (v.is_record) first = std::min(first, v.data_offset);
  }
  // Past this check the subtraction cannot wrap. With 1000 bytes, a first record at 200 and a
  // stride of 300 the result is 2, and the 200 bytes left over are not counted.
  if (first >= file_len) return 0;
  return (file_len - first) / **stride;
}

}  // namespace

Error Cursor::eof(std::uint64_t need) const {
  return Error::invalid(
      fmt::format("unexpected end of header at offset {}: need {} bytes, have {}", pos_, need, remaining()));
}

// The span points into the image and is valid only as long as that is.
std::span<const std::uint8_t> Cursor::take(std::uint64_t n) {
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::expected<std::uint16_t, Error> Cursor::read_u16_be() {
  if (remaining() < 2) return std::unexpected(eof(2));
  const auto b = take(2);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

std::expected<std::uint32_t, Error> Cursor::read_u32_be() {
  if (remaining() < 4) return std::unexpected(eof(4));
  // Copied with memcpy because a byte image promises no alignment for a 32-bit load.
  std::uint32_t v;
  std::memcpy(&v, take(4).data(), 4);
  return std::byteswap(v);
}

std::expected<std::uint64_t, Error> Cursor::read_u64_be() {
  if (remaining() < 8) return std::unexpected(eof(8));
  std::uint64_t v;
  std::memcpy(&v, take(8).data(), 8);
  return std::byteswap(v);
}

// A failed skip leaves the position where it was.
std::expected<void, Error> Cursor::skip(std::uint64_t n) {
  if (remaining() < n) return std::unexpected(eof(n));
  pos_ += n;
  return {};
}

std::expected<std::string, Error> Cursor::read_name(NcFormat format) {
  auto len = read_count(*this, format);
  if (!len) return std::unexpected(len.error());
  if (remaining() < *len) return std::unexpected(eof(*len));
  const auto bytes = take(*len);
  // The stored length leaves the padding out: a name of 5 bytes is followed by 3 more that must be
  // present.
  if (const std::uint64_t pad = (4 - *len % 4) % 4; pad) {
    if (auto s = skip(pad); !s) return std::unexpected(s.error());
  }
  // The check covers the NULs at the end too, which are valid UTF-8, so they pass here and are
  // removed below.
  if (auto e = utf8_error(bytes); !e.empty()) return fail(fmt::format("invalid UTF-8 name: {}", e));
  // netCDF-C renames an item in place: a shorter new name keeps the old length, padded with NULs.
  // The name is the text before them, or the item could not be found by the name it was given.
  std::string name(bytes.begin(), bytes.end());
  while (!name.empty() && name.back() == '\0') name.pop_back();
  return name;
}

std::string utf8_error(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  while (i < b.size()) {
    const int step = utf8_step(b, i);
    if (step == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    if (step < 0) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", -step, i);
    i += static_cast<std::size_t>(step);
  }
  return {};
}

std::string decode_chars_lossy(std::span<const std::uint8_t> b) {
  std::string out = corvane_core::utf8_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// Without a budget, only the bytes left in the cursor bound what the list may hold.
std::expected<std::vector<NcAttribute>, Error> parse_att_list(Cursor& cursor, NcFormat format) {
  return parse_att_list_budget(cursor, format, nullptr);
}

std::expected<std::optional<std::uint64_t>, Error> record_stride(const std::vector<NcVariable>& variables) {
  // Ends up as the last record variable seen, and is used only when it is the only one.
  const NcVariable* lone = nullptr;
  std::size_t records = 0;
  std::uint64_t sum = 0;
  bool overflow = false;
  for (const auto& v : variables) {
    if (!v.is_record) continue;
    ++records;
    lone = &v;
    std::uint64_t rounded = 0;
    if (__builtin_add_overflow(v.record_size, 3, &rounded) ||
        __builtin_add_overflow(sum, rounded & ~3ull, &sum)) {
      // Noted rather than returned, because a lone record variable does not use the sum and must
      // not fail over it.
      overflow = true;
    }
  }
  if (records == 0) return std::optional<std::uint64_t>{};
  // A lone record variable is packed without padding, so its stride comes from type and dimensions
  // instead of vsize. Three 16-bit values per record give 6, where the sum of rounded sizes would
  // give 8.
  if (records == 1) {
    std::uint64_t n = lone->dtype.size();
    for (const auto& d : lone->dimensions) {
      if (d.is_unlimited) continue;
      if (__builtin_mul_overflow(n, d.size, &n)) return fail("record stride exceeds u64 capacity");
    }
    return std::optional<std::uint64_t>{n};
  }
  if (overflow) return fail("record stride exceeds u64 capacity");
  return std::optional<std::uint64_t>{sum};
}

std::expected<ClassicHeader, Error> parse_header(std::span<const std::uint8_t> data, NcFormat format,
                                                 const Limits& limits) {
  Cursor c(data);
  if (c.remaining() < 4) return std::unexpected(c.eof(4));
  // The magic bytes are passed over unread: the caller states the format. value() cannot throw, as
  // four bytes were just found.
  c.skip(4).value();
  Budget budget{0, limits.max_metadata_bytes};
  ClassicHeader h;

  if (format == NcFormat::Cdf5) {
    auto n = c.read_u64_be();
    if (!n) return std::unexpected(n.error());
    // A streaming count stays 0 until the variables are known.
    h.streaming = *n == kStreamingCdf5;
    h.numrecs = h.streaming ? 0 : *n;
  } else {
    auto n = c.read_u32_be();
    if (!n) return std::unexpected(n.error());
    h.streaming = *n == kStreaming;
    h.numrecs = h.streaming ? 0 : *n;
  }

  // Dimensions.
  auto tag = c.read_u32_be();
  if (!tag) return std::unexpected(tag.error());
  if (*tag != 0 && *tag != kTagDimension) return fail(tag_message("NC_DIMENSION", kTagDimension, *tag));
  auto count = read_count(c, format);
  if (!count) return std::unexpected(count.error());
  if (*tag != 0) {
    // A dimension takes at least 8 bytes, a name length and a size, which caps the space set
    // aside.
    h.dimensions.reserve(std::min<std::uint64_t>(*count, c.remaining() / 8));
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto name = c.read_name(format);
      if (!name) return std::unexpected(name.error());
      auto len = read_count(c, format);
      if (!len) return std::unexpected(len.error());
      if (auto b = budget.take(name->size() + 64); !b) return std::unexpected(b.error());
      // A stored length of 0 marks the unlimited dimension; its size stays 0 until the record
      // count is filled in at the end.
      h.dimensions.push_back(NcDimension{std::move(*name), *len, *len == 0});
    }
  }

  auto globals = parse_att_list_budget(c, format, &budget);
  if (!globals) return std::unexpected(globals.error());
  h.attributes = std::move(*globals);

  // Variables.
  tag = c.read_u32_be();
  if (!tag) return std::unexpected(tag.error());
  if (*tag != 0 && *tag != kTagVariable) return fail(tag_message("NC_VARIABLE", kTagVariable, *tag));
  count = read_count(c, format);
  if (!count) return std::unexpected(count.error());
  if (*tag != 0) {
    // Each entry takes at least a name length, a rank, two list words, a type, vsize and begin.
    h.variables.reserve(std::min<std::uint64_t>(*count, c.remaining() / 28));
    for (std::uint64_t i = 0; i < *count; ++i) {
      NcVariable v;
      auto name = c.read_name(format);
      if (!name) return std::unexpected(name.error());
      v.name = std::move(*name);
      auto rank = read_count(c, format);
      if (!rank) return std::unexpected(rank.error());
      // Checked before the reserve and the loop, both of which run on this number.
      if (*rank > limits.max_rank) {
        return fail(fmt::format("variable '{}' has {} dimensions, more than the limit of {}", v.name, *rank,
                                limits.max_rank));
      }
      v.dimensions.reserve(std::min<std::uint64_t>(*rank, c.remaining() / 4));
      for (std::uint64_t k = 0; k < *rank; ++k) {
        auto id = read_count(c, format);
        if (!id) return std::unexpected(id.error());
        // Ids are zero-based positions in the list read above.
        if (*id >= h.dimensions.size()) {
          return fail(fmt::format("variable '{}' references dimension index {} but only {} dimensions exist",
                                  v.name, *id, h.dimensions.size()));
        }
        const auto& dim = h.dimensions[*id];
        // Charged before the copy is made, so a refused dimension is not held.
        if (auto b = budget.take(dim.name.size() + 48); !b) return std::unexpected(b.error());
        v.dimensions.push_back(dim);
        if (dim.is_unlimited) v.is_record = true;
      }
      auto atts = parse_att_list_budget(c, format, &budget);
      if (!atts) return std::unexpected(atts.error());
      v.attributes = std::move(*atts);
      auto code = c.read_u32_be();
      if (!code) return std::unexpected(code.error());
      auto kind = type_of_code(*code);
      if (!kind) return std::unexpected(kind.error());
      v.dtype = NcType::basic(*kind);
      auto vsize = read_count(c, format);
      if (!vsize) return std::unexpected(vsize.error());
      // Offsets have their own width, apart from the counts: 4 bytes only in the Classic format, 8
      // in the other two, even where counts take 4.
      std::expected<std::uint64_t, Error> begin = 0;
      if (format == NcFormat::Classic) {
        auto b32 = c.read_u32_be();
        if (!b32) return std::unexpected(b32.error());
        begin = *b32;
      } else {
        begin = c.read_u64_be();
        if (!begin) return std::unexpected(begin.error());
      }
      // vsize is kept as stored, in the field that fits the variable's kind; record_stride later
      // adds up record_size.
      v.data_offset = *begin;
      (v.is_record ? v.record_size : v.data_size) = *vsize;
      if (auto b = budget.take(v.name.size() + 128); !b) return std::unexpected(b.error());
      h.variables.push_back(std::move(v));
    }
  }

  // A file written in streaming mode never went back to store its record count: count the whole
  // records its bytes hold, as the readers of such files do.
  if (h.streaming) h.numrecs = records_in_image(h.variables, data.size());

  // Variables hold copies of their dimensions, so both sets need the count. With no records, the
  // sizes are 0 already.
  if (h.numrecs != 0) {
    for (auto& d : h.dimensions) {
      if (d.is_unlimited) d.size = h.numrecs;
    }
    for (auto& v : h.variables) {
      for (auto& d : v.dimensions) {
        if (d.is_unlimited) d.size = h.numrecs;
      }
    }
  }
  return h;
}

}  // namespace varfile::classic
