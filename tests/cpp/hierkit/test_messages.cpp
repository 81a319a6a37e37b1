// Message bodies built byte by byte: each parser's layout variants, edge cases and refusal texts.
#include <gtest/gtest.h>

#include "hierkit/messages.hpp"

namespace {

using namespace hierkit;
using Bytes = std::vector<std::uint8_t>;

template <class F>
auto parse(const Bytes& body, F&& f) {
  Cursor c(body);
  auto r = f(c);
  return std::make_pair(std::move(r), c.position());
}

// Packs the class into the low four bits of byte 0 and the version into the high four, then 24
// flag bits and a 32-bit size, both lowest byte first. For example, dt_header(9, 1, 0x01, 16)
// gives 0x19, 1, 0, 0, 16, 0, 0, 0.
Bytes dt_header(std::uint8_t cls, std::uint8_t version, std::uint32_t bits, std::uint32_t size) {
  // The casts are required: inside a braced list an int result does not narrow to a byte
  // implicitly. The last shift needs no mask because only eight bits of size are left.
  return {static_cast<std::uint8_t>(cls | (version << 4)), static_cast<std::uint8_t>(bits & 0xFF),
          static_cast<std::uint8_t>((bits >> 8) & 0xFF),   static_cast<std::uint8_t>((bits >> 16) & 0xFF),
          static_cast<std::uint8_t>(size & 0xFF),          static_cast<std::uint8_t>((size >> 8) & 0xFF),
          static_cast<std::uint8_t>((size >> 16) & 0xFF),  static_cast<std::uint8_t>(size >> 24)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Parentheses matter here: braces would select the element-list constructor instead of making n
// zero bytes.
Bytes zeros(std::size_t n) {
  return Bytes(n, 0);
}

// Renders success and failure alike as text, with an "error: " prefix on refusals, so one column
// of a case table can expect either outcome.
std::string dt_debug(const Bytes& body) {
  Cursor c(body);
  auto r = messages::parse_datatype(c, body.size());
  return r ? debug_string(r->datatype) : "error: " + r.error().message();
}

TEST(HierkitDatatype, ClassesAndBitFields) {
  struct Case {
    Bytes body;
    const char* expect;
  };
  // In the fixed-point cases, flag bit 0 selects big-endian and bit 3 signed; size 260 checks that
  // more than the lowest size byte is read. For strings the low four flag bits give the padding
  // and the next four the encoding. Values without a meaning fall back: padding 3 reads as
  // NullTerminate and encoding 2 as Ascii, while size 0 means Variable. The opaque tag stops at
  // its first zero byte. In the compound version 3 case the offset bytes 0x10, 0x01 make 272.
  const Case cases[] = {
      {cat({dt_header(0, 1, 0x08, 4), zeros(4)}),
       "FixedPoint { size: 4, signed: true, byte_order: LittleEndian }"},
      {cat({dt_header(0, 1, 0x09, 4), zeros(4)}),
       "FixedPoint { size: 4, signed: true, byte_order: BigEndian }"},
      {cat({dt_header(0, 1, 0x00, 260), zeros(4)}),
       "FixedPoint { size: 260, signed: false, byte_order: LittleEndian }"},
      {cat({dt_header(1, 1, 0x41, 8), zeros(12)}), "FloatingPoint { size: 8, byte_order: LittleEndian }"},
      {cat({dt_header(1, 1, 0x01, 8), zeros(12)}), "FloatingPoint { size: 8, byte_order: BigEndian }"},
      {dt_header(3, 1, 0x03, 0), "String { size: Variable, encoding: Ascii, padding: NullTerminate }"},
      {dt_header(3, 1, 0x21, 12), "String { size: Fixed(12), encoding: Ascii, padding: NullPad }"},
      {dt_header(3, 1, 0x12, 5), "String { size: Fixed(5), encoding: Utf8, padding: SpacePad }"},
      {cat({dt_header(2, 1, 0, 8), zeros(2)}), "Opaque { size: 8, tag: \"HDF5_TIME\" }"},
      {cat({dt_header(5, 1, 5, 3), Bytes{'a', 'b', 0, 0, 0, 0, 0, 0}}), "Opaque { size: 3, tag: \"ab\" }"},
      {dt_header(7, 1, 1, 12), "Reference { ref_type: DatasetRegion, size: 12 }"},
      {cat({dt_header(4, 1, 1, 2), zeros(4)}), "Bitfield { size: 2, byte_order: BigEndian }"},
      // Array version 2: 3 reserved bytes and permutation indices; version 3: neither.
      {cat({dt_header(10, 2, 0, 96), Bytes{2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}, zeros(8),
            dt_header(1, 1, 0x20, 8), zeros(12)}),
       "Array { base: FloatingPoint { size: 8, byte_order: LittleEndian }, dims: [3, 4] }"},
      {cat({dt_header(10, 3, 0, 96), Bytes{2, 3, 0, 0, 0, 4, 0, 0, 0}, dt_header(1, 1, 0x20, 8), zeros(12)}),
       "Array { base: FloatingPoint { size: 8, byte_order: LittleEndian }, dims: [3, 4] }"},
      // Enumeration version 1 pads names to 8 bytes; version 3 packs them.
      {cat({dt_header(8, 1, 2, 1), dt_header(0, 1, 0, 1), zeros(4), Bytes{'a', 0, 0, 0, 0, 0, 0, 0},
            Bytes{'b', 'b', 0, 0, 0, 0, 0, 0}, Bytes{5, 6}}),
       "Enum { base: FixedPoint { size: 1, signed: false, byte_order: LittleEndian }, members: [EnumMember { "
       "name: "
       "\"a\", value: [5] }, EnumMember { name: \"bb\", value: [6] }] }"},
      {cat({dt_header(8, 3, 2, 1), dt_header(0, 1, 0, 1), zeros(4), Bytes{'a', 0, 'b', 'b', 0}, Bytes{5, 6}}),
       "Enum { base: FixedPoint { size: 1, signed: false, byte_order: LittleEndian }, members: [EnumMember { "
       "name: "
       "\"a\", value: [5] }, EnumMember { name: \"bb\", value: [6] }] }"},
      // Compound version 3 with declared size 300 reads 2-byte member offsets.
      {cat({dt_header(6, 3, 1, 300), Bytes{'x', 0, 0x10, 0x01}, dt_header(0, 1, 0, 4), zeros(4)}),
       "Compound { size: 300, fields: [CompoundField { name: \"x\", byte_offset: 272, datatype: FixedPoint { "
       "size: 4, "
       "signed: false, byte_order: LittleEndian } }] }"},
      // Compound version 1: padded name, offset, 28 bytes of dimension information.
      {cat({dt_header(6, 1, 1, 8), Bytes{'x', 0, 0, 0, 0, 0, 0, 0}, Bytes{4, 0, 0, 0}, zeros(28),
            dt_header(0, 1, 0, 4), zeros(4)}),
       "Compound { size: 8, fields: [CompoundField { name: \"x\", byte_offset: 4, datatype: FixedPoint { "
       "size: 4, "
       "signed: false, byte_order: LittleEndian } }] }"},
      {dt_header(11, 1, 0, 4), "error: unsupported datatype class 11"},
      {cat({dt_header(0, 1, 0, 4), zeros(2)}),
       "error: unexpected end of data at offset 8 (need 4 bytes, have 2)"},
  };
  // The left side is a std::string, so the two are compared by content and not by pointer. The
  // expected texts must therefore match debug_string to the letter, spacing and field order
  // included.
  for (const auto& c : cases) EXPECT_EQ(dt_debug(c.body), c.expect);
}

// Builds 200 variable-length headers, where each one takes the next as its base type. The depth
// limit has to trip first: without it the parser would recurse through all 1600 bytes and report
// the end of the data instead.
TEST(HierkitDatatype, NestingIsBounded) {
  Bytes body;
  for (int i = 0; i < 200; ++i) {
    auto h = dt_header(9, 1, 0, 16);
    body.insert(body.end(), h.begin(), h.end());
  }
  EXPECT_EQ(dt_debug(body), "error: invalid data: datatype nesting deeper than 32 levels");
}

// The size in the header is not always the answer. The array gives 3 * 4 * 8 = 96, and the
// variable-length string gives the 16 bytes of its own header, not the 1 byte of its base type.
// The enumeration's header claims 7, but its 2-byte base type decides.
TEST(HierkitDatatype, ElementSizes) {
  const Bytes array =
      cat({dt_header(10, 3, 0, 96), Bytes{2, 3, 0, 0, 0, 4, 0, 0, 0}, dt_header(1, 1, 0x20, 8), zeros(12)});
  const Bytes vlen_string = cat({dt_header(9, 1, 0x01, 16), dt_header(0, 1, 0, 1), zeros(4)});
  const Bytes enumeration = cat({dt_header(8, 3, 0, 7), dt_header(0, 1, 0, 2), zeros(4)});
  for (const auto& [body, size] :
       {std::pair{array, 96u}, std::pair{vlen_string, 16u}, std::pair{enumeration, 2u}}) {
    Cursor c(body);
    EXPECT_EQ(dtype_element_size(messages::parse_datatype_description(c)->datatype), size);
  }
}

TEST(HierkitDataspace, Versions) {
  struct Case {
    Bytes body;
    const char* expect;
  };
  // Version 1 has rank, flags and five reserved bytes before the dimensions; flags 3 announces
  // maximum sizes and then a permutation index, which is why three 8-byte values follow. An
  // all-ones maximum is kept as the raw number. Version 2 carries an explicit kind byte at
  // position 3. With rank 0, flag bit 0 still makes max_dims present but empty, which differs from
  // None. The last case declares two 8-byte dimensions but holds only 4 bytes after its header.
  const Case cases[] = {
      {{1, 0, 0, 0, 0, 0, 0, 0}, "DataspaceMessage { dims: [], max_dims: None, rank: 0, kind: Scalar }"},
      {cat({Bytes{1, 1, 3, 0, 0, 0, 0, 0}, Bytes{5, 0, 0, 0, 0, 0, 0, 0}, Bytes(8, 0xFF), Bytes(8, 0)}),
       "DataspaceMessage { dims: [5], max_dims: Some([18446744073709551615]), rank: 1, kind: Simple }"},
      {{2, 0, 0, 2}, "DataspaceMessage { dims: [], max_dims: None, rank: 0, kind: Null }"},
      {{2, 0, 1, 0}, "DataspaceMessage { dims: [], max_dims: Some([]), rank: 0, kind: Scalar }"},
      {{2, 0, 0, 3}, "invalid data: unknown dataspace type: 3"},
      {{3, 0, 0, 0}, "unsupported dataspace version 3"},
      {{2, 2, 0, 1, 1, 0, 0, 0}, "unexpected end of data at offset 4 (need 8 bytes, have 4)"},
  };
  for (const auto& c : cases) {
    Cursor cur(c.body);
    auto r = messages::parse_dataspace(cur, 8, c.body.size());
    EXPECT_EQ(r ? debug_string(*r) : r.error().message(), c.expect);
  }
}

// Condenses a parsed layout to one line: e is the element size, @ the index address, i the index
// alternative, f the filtered size and m the filter mask. L sets the width of stored lengths,
// while addresses stay 8 bytes wide; the case with L = 4 shows the two are independent, reading an
// 8-byte address and then a 4-byte size.
std::string layout_text(const Bytes& body, std::uint8_t L = 8) {
  Cursor c(body);
  auto r = messages::parse_layout(c, 8, L, body.size());
  if (!r) return r.error().message();
  return std::visit(
      [](const auto& l) -> std::string {
        using T = std::decay_t<decltype(l)>;
        // The branches must be if constexpr: the lambda is instantiated once for each layout type,
        // and an ordinary if would have to compile members that the other types lack.
        if constexpr (std::is_same_v<T, layout::Compact>) {
          return "Compact " + std::to_string(l.data.size());
        } else if constexpr (std::is_same_v<T, layout::Contiguous>) {
          return "Contiguous " + std::to_string(l.address) + " " + std::to_string(l.size);
        } else {
          std::string s = "Chunked";
          for (auto d : l.chunk_dims) s += " " + std::to_string(d);
          s += " e" + std::to_string(l.element_size) + " @" + std::to_string(l.index_address);
          // This prints the position within the variant, not the index type byte from the message.
          // Type 1 prints as i0 and type 5 as i4, so reordering the alternatives would change the
          // expected texts. Layouts from versions 1 to 3 hold no index and print no i part.
          if (l.index) s += " i" + std::to_string(l.index->index());
          if (l.index) {
            if (const auto* sc = std::get_if<chunk_index::SingleChunk>(&*l.index)) {
              s += " f" + std::to_string(sc->filtered_size) + " m" + std::to_string(sc->filter_mask);
            }
          }
          return s;
        }
      },
      *r);
}

// Writes the low n bytes of v, lowest first, and drops the rest: le(300, 2) gives 0x2C, 0x01. Keep
// n at 8 or below, since shifting a 64-bit value by 64 or more is undefined.
Bytes le(std::uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back((v >> (8 * i)) & 0xFF);
  return b;
}

TEST(HierkitLayout, Versions) {
  struct Case {
    Bytes body;
    std::uint8_t L;
    const char* expect;
  };
  // Versions 1 and 2 put the rank before the class, version 3 the class before the rank. Version 1
  // contiguous storage has no size field, so the size is the product of the dimensions: 10 * 20 *
  // 8 = 1600, and 0 for rank 0. Up to version 3 the last chunk dimension is split off as the
  // element size (e4); from version 4 on it stays in the list and the element size remains 0. For
  // a single chunk, flag 0x02 brings an 8-byte filtered size and a 4-byte mask before the address;
  // without it both read as 0.
  const Case cases[] = {
      {cat({Bytes{1, 3, 1}, zeros(5), le(4096, 8), le(10, 4), le(20, 4), le(8, 4)}), 8,
       "Contiguous 4096 1600"},
      {cat({Bytes{1, 0, 1}, zeros(5), le(4096, 8)}), 8, "Contiguous 4096 0"},
      {cat({Bytes{2, 3, 2}, zeros(5), le(77, 8), le(16, 4), le(32, 4), le(4, 4)}), 8, "Chunked 16 32 e4 @77"},
      {cat({Bytes{3, 2, 3}, le(77, 8), le(16, 4), le(32, 4), le(4, 4)}), 8, "Chunked 16 32 e4 @77"},
      {cat({Bytes{3, 0}, le(3, 2), Bytes{1, 2, 3}}), 8, "Compact 3"},
      {cat({Bytes{4, 1}, le(500, 8), le(40, 4)}), 4, "Contiguous 500 40"},
      // Version 4 chunked: flags, rank, width, dims, index type, parameters, address.
      {cat({Bytes{4, 2, 0, 3, 1, 10, 20, 4, 2}, le(99, 8)}), 8, "Chunked 10 20 4 e0 @99 i1"},
      {cat({Bytes{4, 2, 0x02, 2, 1, 10, 4, 1}, le(33, 8), le(0, 4), le(99, 8)}), 8,
       "Chunked 10 4 e0 @99 i0 f33 m0"},
      {cat({Bytes{4, 2, 0x01, 2, 1, 10, 4, 1}, le(99, 8)}), 8, "Chunked 10 4 e0 @99 i0 f0 m0"},
      {cat({Bytes{4, 2, 0, 2, 1, 4, 4, 3, 10}, le(99, 8)}), 8, "Chunked 4 4 e0 @99 i2"},
      {cat({Bytes{4, 2, 0, 1, 1, 4, 4, 32, 4, 4, 16, 10}, le(99, 8)}), 8, "Chunked 4 e0 @99 i3"},
      {cat({Bytes{4, 2, 0, 1, 1, 4, 5, 0, 8, 0, 0, 100, 40}, le(99, 8)}), 8, "Chunked 4 e0 @99 i4"},
      // A dimension width of 0 is read again one byte wider (version 4 only).
      {cat({Bytes{4, 2, 0, 2, 0, 7, 4, 1}, le(99, 8)}), 8, "Chunked 7 4 e0 @99 i0 f0 m0"},
      {cat({Bytes{5, 2, 0, 2, 0, 7, 4, 1}, le(99, 8)}), 8,
       "invalid data: unsupported variable integer size: 0"},
      {{4, 3}, 8, "unsupported layout class 3"},
      {{6, 1}, 8, "unsupported layout version 6"},
      {cat({Bytes{5, 2, 0, 1, 1, 4, 6}, le(99, 8)}), 8, "unsupported chunk indexing type 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(layout_text(c.body, c.L), c.expect);
}

TEST(HierkitFillValue, Versions) {
  struct Case {
    std::uint16_t type;
    Bytes body;
    const char* expect;
  };
  // Only the length of the value is printed, and no v part appears when there is none. That keeps
  // "defined without a stored value" apart from "defined with one". If parse_message returned
  // another kind of message, std::get would throw and fail the test.
  auto text = [](const Result<HdfMessage>& r) -> std::string {
    if (!r) return r.error().message();
    const auto& f = std::get<FillValueMessage>(*r);
    std::string s = f.defined ? "defined" : "undefined";
    s += " t" + std::to_string(f.write_time);
    if (f.value) s += " v" + std::to_string(f.value->size());
    return s;
  };
  // Bits 2 and 3 of the version 3 flags hold the write time: 0x2b gives 2. The value 3 is reported
  // as 0, both from flags 0x0C and from the version 2 body with write time 3. Message type 4 has
  // no version byte; a body too short for a 4-byte size, such as {1, 2}, is taken whole as the
  // value.
  const Case cases[] = {
      // Version 3 as the HDF5 library writes it: 0x20 = value stored, 0x10 = undefined.
      {5, cat({Bytes{3, 0x23}, le(4, 4), Bytes{0x19, 0xfc, 0xff, 0xff}}), "defined t0 v4"},
      {5, cat({Bytes{3, 0x2b}, le(4, 4), Bytes{0, 0, 0, 0}}), "defined t2 v4"},
      {5, cat({Bytes{3, 0x20}, le(0, 4)}), "defined t0"},
      {5, Bytes{3, 0x10}, "undefined t0"},
      {5, Bytes{3, 0x0C}, "undefined t0"},
      {5, Bytes{2, 1, 3, 0}, "undefined t0"},
      {5, cat({Bytes{2, 1, 1, 1}, le(2, 4), Bytes{7, 7}}), "defined t1 v2"},
      {5, Bytes{4, 0}, "unsupported fill value version 4"},
      {4, Bytes{}, "undefined t0"},
      {4, Bytes{1, 2}, "defined t0 v2"},
      // As the library writes it: a 4-byte size, then the value.
      {4, Bytes{4, 0, 0, 0, 0x19, 0xfc, 0xff, 0xff}, "defined t0 v4"},
  };
  for (const auto& c : cases) {
    Cursor cur(c.body);
    // This goes through parse_message because the type number selects between two body formats
    // that end in the same FillValueMessage.
    EXPECT_EQ(text(messages::parse_message(c.type, cur, 8, 8)), c.expect);
  }
}

TEST(HierkitFilterPipeline, Versions) {
  // Version 1: name "deflate" (7 bytes + 1 padding), 3 client values + 4 bytes padding.
  const Bytes v1 = cat({Bytes{1, 1}, zeros(6), le(1, 2), le(7, 2), le(1, 2), le(3, 2),
                        Bytes{'d', 'e', 'f', 'l', 'a', 't', 'e', 0}, le(6, 4), le(7, 4), le(8, 4), zeros(4)});
  Cursor c1(v1);
  auto p1 = messages::parse_filter_pipeline(c1, v1.size());
  // ASSERT and not EXPECT: the lines below dereference the result, so the test has to stop here on
  // failure.
  ASSERT_TRUE(p1) << p1.error().message();
  ASSERT_EQ(p1->filters.size(), 1u);
  EXPECT_EQ(p1->filters[0].name, "deflate");
  EXPECT_TRUE(p1->filters[0].optional);
  EXPECT_EQ(p1->filters[0].client_data, (std::vector<std::uint32_t>{6, 7, 8}));
  // Three 4-byte values end 4 bytes short of a multiple of 8. Reaching position 40 proves that the
  // padding was consumed; otherwise a following filter would be read from the wrong place.
  EXPECT_EQ(c1.position(), v1.size());
  // Version 2: id below 256 has no name length; id 256 and above has one.
  const Bytes v2 = cat({Bytes{2, 2}, le(1, 2), le(0, 2), le(1, 2), le(9, 4), le(300, 2), le(2, 2), le(0, 2),
                        le(0, 2), Bytes{'z', 0}});
  Cursor c2(v2);
  auto p2 = messages::parse_filter_pipeline(c2, v2.size());
  ASSERT_TRUE(p2) << p2.error().message();
  EXPECT_EQ(p2->filters[0].client_data, std::vector<std::uint32_t>{9});
  // An absent name, not an empty one, is expected for the low id, whose entry goes straight from
  // id to flags.
  EXPECT_FALSE(p2->filters[0].name);
  EXPECT_EQ(p2->filters[1].id, 300);
  EXPECT_EQ(p2->filters[1].name, "z");
  const Bytes v3 = {3, 0};
  Cursor c3(v3);
  EXPECT_EQ(messages::parse_filter_pipeline(c3, 2).error().message(),
            "unsupported filter pipeline version 3");
}

TEST(HierkitLinks, LinkMessages) {
  struct Case {
    Bytes body;
    const char* expect;
  };
  auto text = [](const Bytes& body) -> std::string {
    Cursor c(body);
    auto r = messages::parse_link(c, 8, body.size());
    if (!r) return r.error().message();
    std::string s = r->name + (r->creation_order ? " co" + std::to_string(*r->creation_order) : "");
    if (const auto* h = std::get_if<link_target::Hard>(&r->target))
      s += " hard " + std::to_string(h->address);
    if (const auto* so = std::get_if<link_target::Soft>(&r->target)) s += " soft " + so->path;
    if (const auto* e = std::get_if<link_target::External>(&r->target))
      s += " ext " + e->file + ":" + e->path;
    return s;
  };
  // The low two flag bits choose the width of the name length: 0 means one byte and 3 means eight.
  // Bit 0x04 adds a creation order and 0x08 a link type byte; without the latter the link is hard.
  // In the external case the 10-byte value is a flag byte, then the file and the path, both ending
  // at their zero byte, with spare zeros ignored.
  const Case cases[] = {
      {cat({Bytes{1, 0, 3, 'a', 'b', 'c'}, le(800, 8)}), "abc hard 800"},
      {cat({Bytes{1, 0x03}, le(1, 8), Bytes{'x'}, le(5, 8)}), "x hard 5"},
      {cat({Bytes{1, 0x0C, 1}, le(9, 8), Bytes{2, 's', 'l'}, le(2, 2), Bytes{'/', 'a'}}), "sl co9 soft /a"},
      {cat({Bytes{1, 0x08, 64, 1, 'e'}, le(10, 2), Bytes{0, 'f', 0, '/', 'p', 0, 0, 0, 0, 0}}), "e ext f:/p"},
      {cat({Bytes{1, 0x08, 2, 1, 'e'}}), "unsupported link type 2"},
      {Bytes{2, 0}, "unsupported link message version 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.body), c.expect);
}

TEST(HierkitLinks, InfoMessages) {
  const Bytes li = cat({Bytes{0, 3}, le(7, 8), le(100, 8), le(200, 8), le(300, 8)});
  Cursor c1(li);
  auto l = messages::parse_link_info(c1, 8, li.size());
  ASSERT_TRUE(l);
  EXPECT_EQ(l->max_creation_index, 7u);
  EXPECT_EQ(l->creation_order_index_address, 300u);
  // Same flags as the link info above, but the creation index is 2 bytes wide here instead of 8.
  // Reading it at the wrong width would shift the three addresses, and the position check below
  // would catch it.
  const Bytes ai = cat({Bytes{0, 3}, le(7, 2), le(100, 8), le(200, 8), le(300, 8)});
  Cursor c2(ai);
  auto a = messages::parse_attribute_info(c2, 8, ai.size());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->max_creation_index, 7u);
  EXPECT_EQ(c2.position(), ai.size());
  const Bytes gi = {0, 0};
  Cursor c3(gi);
  auto g = messages::parse_group_info(c3, 2);
  ASSERT_TRUE(g);
  // These are optionals, so the test is for presence: a field filled in with 0 would fail it too.
  EXPECT_FALSE(g->max_compact || g->min_dense || g->estimated_entries || g->estimated_name_length);
  // One body serves two parsers, with a fresh cursor for each because parsing moves it. The
  // messages show which parser refused.
  const Bytes bad = {1, 0};
  Cursor c4(bad);
  EXPECT_EQ(messages::parse_link_info(c4, 8, 2).error().message(),
            "invalid data: unsupported link info version: 1");
  Cursor c5(bad);
  EXPECT_EQ(messages::parse_group_info(c5, 2).error().message(),
            "invalid data: unsupported group info version: 1");
  const Bytes mt = {2, 0, 0, 0, 1, 0, 0, 0};
  Cursor c6(mt);
  EXPECT_EQ(messages::parse_modification_time(c6, 8).error().message(),
            "invalid data: unsupported modification time version: 2");
}

TEST(HierkitAttribute, Versions) {
  // A signed 4-byte integer type in 12 bytes: the 8-byte header, bit offset 0 and precision 32.
  // The attribute bodies below declare this 12 as their datatype size.
  const Bytes i4 = cat({dt_header(0, 1, 0x08, 4), le(0, 2), le(32, 2)});
  const Bytes scalar = {1, 0, 0, 0, 0, 0, 0, 0};
  // Version 1: "units" (6 bytes) padded to 8, datatype 12 padded to 16, dataspace 8.
  const Bytes v1 = cat({Bytes{1, 0}, le(6, 2), le(12, 2), le(8, 2), Bytes{'u', 'n', 'i', 't', 's', 0, 0, 0},
                        i4, zeros(4), scalar, le(42, 4)});
  Cursor c1(v1);
  auto a1 = messages::parse_attribute(c1, 8, 8, v1.size());
  ASSERT_TRUE(a1) << a1.error().message();
  EXPECT_EQ(a1->name, "units");
  // One scalar element of 4 bytes. The value comes out as 42 only if the padding after both the
  // name and the datatype was skipped.
  EXPECT_EQ(a1->data, le(42, 4));
  // Version 3 with a null dataspace reads no data.
  const Bytes v3 = cat({Bytes{3, 0}, le(2, 2), le(12, 2), le(4, 2), Bytes{0, 'n', 0}, i4, Bytes{2, 0, 0, 2}});
  Cursor c3(v3);
  auto a3 = messages::parse_attribute(c3, 8, 8, v3.size());
  ASSERT_TRUE(a3) << a3.error().message();
  EXPECT_TRUE(a3->data.empty());
  // Flag bit 1 marks the dataspace as shared. The body stops right after the three sizes, so the
  // refusal has to come from the flags before the name is read.
  const Bytes shared_space = cat({Bytes{3, 2}, le(2, 2), le(12, 2), le(4, 2)});
  Cursor c4(shared_space);
  EXPECT_EQ(messages::parse_attribute(c4, 8, 8, shared_space.size()).error().message(),
            "invalid data: shared datatype/dataspace in attribute v3 is not supported");
  const Bytes v4 = {4, 0};
  Cursor c5(v4);
  EXPECT_EQ(messages::parse_attribute(c5, 8, 8, 2).error().message(),
            "unsupported attribute message version 4");
  // A dataspace whose element count times the size overflows is refused before any allocation.
  const Bytes huge = cat({Bytes{3, 0}, le(2, 2), le(12, 2), le(20, 2), Bytes{0, 'h', 0}, i4,
                          Bytes{2, 2, 0, 1}, Bytes(8, 0xFF), Bytes(8, 0xFF)});
  Cursor c6(huge);
  EXPECT_EQ(messages::parse_attribute(c6, 8, 8, huge.size()).error().message(),
            "invalid data: attribute data size exceeds platform usize capacity");
}

TEST(HierkitShared, References) {
  // Version 1 has six reserved bytes between the type and the address; the version 2 body below
  // has none.
  const Bytes v1 = cat({Bytes{1, 0}, zeros(6), le(1234, 8)});
  Cursor c1(v1);
  EXPECT_EQ(std::get<shared::Address>(*messages::parse_shared(c1, 8, v1.size())).address, 1234u);
  const Bytes heap = cat({Bytes{2, 1}, le(5, 8)});
  Cursor c2(heap);
  EXPECT_TRUE(std::holds_alternative<shared::HeapId>(*messages::parse_shared(c2, 8, heap.size())));
  // Two bytes are enough here and in the version 9 body: the type or version must be refused
  // before anything after it is read, or the error would be about missing data.
  const Bytes t4 = {3, 4};
  Cursor c3(t4);
  EXPECT_EQ(messages::parse_shared(c3, 8, 2).error().message(),
            "invalid data: unknown shared message type: 4");
  const Bytes v9 = {9, 0};
  Cursor c4(v9);
  EXPECT_EQ(messages::parse_shared(c4, 8, 2).error().message(),
            "invalid data: unsupported shared message version: 9");
}

}  // namespace
