// The classic header parser and file opening: field widths of the three versions, lists, padding,
// type codes, names, record counts (streaming ones too), and the exact refusal texts.
#include <gtest/gtest.h>

#include <string>

#include "nc_builder.hpp"
#include "varfile/classic/header.hpp"
#include "varfile/nc_file.hpp"

using namespace nctest;
using varfile::NcAttrValue;
using varfile::NcFile;
using varfile::NcFormat;
using varfile::NcType;
using varfile::classic::parse_header;
namespace attr = varfile::attr;

namespace {

// Every version other than 1 and 2 maps to Cdf5.
NcFormat format_of(int version) {
  return version == 1 ? NcFormat::Classic : version == 2 ? NcFormat::Offset64 : NcFormat::Cdf5;
}

// Goes through the whole opening path, magic check included. Success yields the word "opened", so
// a table can list accepted images beside refused ones.
std::string open_error(const Bytes& b) {
  auto f = NcFile::from_bytes_with_options(b, {});
  return f ? std::string("opened") : f.error().message();
}

// Calls the header parser directly with a format chosen by the caller, so the result shows the
// parser's own message without the checks made on opening.
std::string parse_error(const Bytes& b, NcFormat format) {
  auto h = parse_header(b, format);
  return h ? std::string("parsed") : h.error().message();
}

// Has one attribute for each type code from 1 to 11, with values at the edges of the signed and
// unsigned ranges. The six floats of "temp" make two records of three, matching numrecs, while "x"
// is a fixed-size variable sharing its name with a dimension.
File every_type_file(int version) {
  File f;
  f.version = version;
  f.numrecs = 2;
  f.dims = {{"time", 0}, {"x", 3}};
  f.gatts = {
      {"title", 2, 6, {'a', 'b', 'c', 0, 0, 0}},
      {"b", 1, 3, {0xFF, 1, 2}},
      {"s", 3, 3, be16({-2, 3, 4})},
      {"i", 4, 1, be32({-7})},
      {"f", 5, 3, bef32({1.5f, -2.0f, 0.25f})},
      {"d", 6, 1, bef64({3.25})},
      {"ub", 7, 2, {0xFF, 0}},
      {"us", 8, 1, be16({65535})},
      {"ui", 9, 1, be32({4294967295})},
      {"i64", 10, 1, be64({~0ull})},
      {"u64", 11, 1, be64({~0ull})},
  };
  f.vars = {{"temp", {0, 1}, 5, bef32({1, 2, 3, 4, 5, 6}), {{"units", 2, 1, {'K'}}}},
            {"x", {1}, 10, be64({1, 2, 3})}};
  return f;
}

}  // namespace

// Runs the same content through all three versions, so a field read at the wrong width in one of
// them shifts everything after it and breaks the comparisons.
TEST(ClassicHeader, EveryAttributeTypeInEveryVersion) {
  for (int version : {1, 2, 5}) {
    SCOPED_TRACE(version);
    const Bytes b = every_type_file(version).bytes();
    auto file = NcFile::from_bytes_with_options(b, {});
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->format, format_of(version));
    const auto& root = *file->root_group().value();
    ASSERT_EQ(root.dimensions.size(), 2u);
    // The header stores length 0 for this dimension; the size reported is the record count.
    EXPECT_EQ(root.dimensions[0].size, 2u);
    EXPECT_TRUE(root.dimensions[0].is_unlimited);
    const auto& a = root.attributes;
    ASSERT_EQ(a.size(), 11u);
    // The attribute was stored with six characters, and its three trailing NULs are dropped.
    EXPECT_EQ(a[0].value, NcAttrValue(attr::Chars{"abc"}));
    // Code 1 is signed, so the byte FF reads as -1; the same byte under code 7 reads as 255 below.
    EXPECT_EQ(a[1].value, NcAttrValue(attr::Bytes{-1, 1, 2}));
    EXPECT_EQ(a[2].value, NcAttrValue(attr::Shorts{-2, 3, 4}));
    EXPECT_EQ(a[3].value, NcAttrValue(attr::Ints{-7}));
    EXPECT_EQ(a[4].value, NcAttrValue(attr::Floats{1.5f, -2.0f, 0.25f}));
    EXPECT_EQ(a[5].value, NcAttrValue(attr::Doubles{3.25}));
    EXPECT_EQ(a[6].value, NcAttrValue(attr::UBytes{255, 0}));
    EXPECT_EQ(a[7].value, NcAttrValue(attr::UShorts{65535}));
    EXPECT_EQ(a[8].value, NcAttrValue(attr::UInts{4294967295u}));
    // Eight FF bytes read as -1 here and as the largest unsigned value under code 11.
    EXPECT_EQ(a[9].value, NcAttrValue(attr::Int64s{-1}));
    EXPECT_EQ(a[10].value, NcAttrValue(attr::UInt64s{~0ull}));
    const auto* temp = root.variable("temp");
    ASSERT_NE(temp, nullptr);
    EXPECT_TRUE(temp->is_record);
    // One record holds 3 floats of 4 bytes. The size goes into record_size for a record variable,
    // and data_size stays 0.
    EXPECT_EQ(temp->record_size, 12u);
    EXPECT_EQ(temp->data_size, 0u);
    EXPECT_EQ(temp->dimensions[0].size, 2u);
    EXPECT_EQ(temp->dtype, NcType::basic(NcType::Kind::Float));
    EXPECT_EQ(temp->attributes[0].value, NcAttrValue(attr::Chars{"K"}));
    const auto* x = root.variable("x");
    EXPECT_EQ(x->dtype, NcType::basic(NcType::Kind::Int64));  // code 10 accepted in CDF-1 too
    EXPECT_EQ(x->data_size, 24u);
    EXPECT_FALSE(x->is_record);
  }
}

// Covers images that fail at or just after the magic bytes. A signature that is cut short counts
// as wrong magic, while a complete one followed by nothing reaches a reader and fails there at the
// first missing field. That field is the record count in a classic file, 4 bytes wide in version 1
// and 8 in version 5.
TEST(ClassicHeader, OpeningTexts) {
  const struct {
    Bytes bytes;
    std::string error;
  } cases[] = {
      {{}, "invalid NetCDF magic bytes"},
      {{'C', 'D', 'F'}, "invalid NetCDF magic bytes"},
      {{0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A}, "invalid NetCDF magic bytes"},
      {{'C', 'D', 'F', 3}, "unsupported NetCDF format version 3"},
      {{'C', 'D', 'F', 0x43}, "unsupported NetCDF format version 67"},
      {{'C', 'D', 'F', 1}, "invalid data: unexpected end of header at offset 4: need 4 bytes, have 0"},
      {{'C', 'D', 'F', 5}, "invalid data: unexpected end of header at offset 4: need 8 bytes, have 0"},
      {{0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A, 0x0A},
       "HDF5 error: unexpected end of data at offset 8 (need 1 bytes, have 0)"},  // NetCDF-4 goes to the HDF5
                                                                                  // reader
  };
  for (const auto& c : cases) EXPECT_EQ(open_error(c.bytes), c.error);
  // HDF5 permits its signature at offset 512, behind a user block. The expected refusal pins down
  // that such a file is not recognized here.
  Bytes user_block(512, 0);
  const Bytes sig = {0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A, 0x0A};
  user_block.insert(user_block.end(), sig.begin(), sig.end());
  EXPECT_EQ(open_error(user_block), "invalid NetCDF magic bytes");
  // A wrong tag is refused before its count is read.
  EXPECT_EQ(parse_error({'C', 'D', 'F', 1, 0, 0, 0, 0, 0, 0, 0, 0x0B}, NcFormat::Classic),
            "invalid data: expected NC_DIMENSION tag (0x0000000A), got 0x0000000B");
  // With the right tag the parser moves on and misses the count, which would start at offset 12.
  EXPECT_EQ(parse_error({'C', 'D', 'F', 1, 0, 0, 0, 0, 0, 0, 0, 0x0A}, NcFormat::Classic),
            "invalid data: unexpected end of header at offset 12: need 4 bytes, have 0");
  // The same three bytes give the magic message when opened as a file; the parser called directly
  // asks for four bytes at offset 0 instead.
  EXPECT_EQ(parse_error({'C', 'D', 'F'}, NcFormat::Classic),
            "invalid data: unexpected end of header at offset 0: need 4 bytes, have 3");
}

// Each case changes one field of an image that is otherwise valid, so the message can come only
// from that field.
TEST(ClassicHeader, RefusalTexts) {
  File base;
  base.dims = {{"x", 3}};
  base.vars = {{"v", {0}, 4, be32({1, 2, 3})}};
  const Bytes good = base.bytes();
  // Header offsets of this image: magic 0, numrecs 4, dim tag 8, count 12, name "x" 16..24 (length,
  // byte, padding), len 24,
  // gatt tag 28, count 32, var tag 36, count 40, name 44..52, rank 52, dim id 56, att tag 60,
  // count 64, type 68, vsize 72, begin 76.
  auto patched = [&](std::size_t at, Bytes with) {
    // Works on a fresh copy each time, so cases do not affect one another. The replacement
    // overwrites bytes without moving any, which keeps the offsets above valid; it must fit inside
    // the image.
    Bytes b = good;
    std::copy(with.begin(), with.end(), b.begin() + at);
    return b;
  };
  // The values sit just outside what is allowed: index 1 when only index 0 exists, and type codes
  // 0 and 12 around the valid 1 to 11.
  const struct {
    Bytes bytes;
    std::string error;
  } cases[] = {
      {patched(8, be32({0x0B})), "invalid data: expected NC_DIMENSION tag (0x0000000A), got 0x0000000B"},
      {patched(28, be32({0x0A})), "invalid data: expected NC_ATTRIBUTE tag (0x0000000C), got 0x0000000A"},
      {patched(36, be32({0x2A})), "invalid data: expected NC_VARIABLE tag (0x0000000B), got 0x0000002A"},
      {patched(56, be32({1})),
       "invalid data: variable 'v' references dimension index 1 but only 1 dimensions exist"},
      {patched(68, be32({12})), "invalid data: unknown NC type code 12"},
      {patched(68, be32({0})), "invalid data: unknown NC type code 0"},
      {patched(21, {0xFF, 0xFF, 0xFF}), "opened"},  // padding content is not examined
  };
  for (const auto& c : cases) EXPECT_EQ(open_error(c.bytes), c.error);

  // FF can never begin a UTF-8 sequence, so the message blames one byte at index 1, after the "a".
  File bad_name = base;
  bad_name.dims = {{std::string("a\xFF"), 3}};
  EXPECT_EQ(open_error(bad_name.bytes()),
            "invalid data: invalid UTF-8 name: invalid utf-8 sequence of 1 bytes from index 1");
  // E2 82 is the start of a three-byte sequence, so the name ends too early rather than holding a
  // wrong byte, and the text differs.
  bad_name.dims = {{std::string("ab\xE2\x82"), 3}};
  EXPECT_EQ(open_error(bad_name.bytes()),
            "invalid data: invalid UTF-8 name: incomplete utf-8 byte sequence from index 2");

  // An attribute of an unknown type fails only after its name, type and count were read.
  File bad_att = base;
  bad_att.gatts = {{"a", 12, 1, {}}};
  EXPECT_EQ(open_error(bad_att.bytes()), "invalid data: unknown NC type code 12");
}

// Cuts valid images in the middle of a field. The offset in the message is where the failed read
// began, not where the bytes end, so it shows how much the parser takes in one step.
TEST(ClassicHeader, TruncationsNameTheirOffsets) {
  File f;
  f.dims = {{"abcde", 3}};  // a 5-byte name at 20..25 followed by 3 padding bytes
  const Bytes b = f.bytes();
  // All five characters are there and only the padding is missing, so the padding is a read of its
  // own at 25.
  EXPECT_EQ(parse_error(Bytes(b.begin(), b.begin() + 25), NcFormat::Classic),
            "invalid data: unexpected end of header at offset 25: need 3 bytes, have 0");
  // Two of the five characters remain, and the error names the start of the name at 20.
  EXPECT_EQ(parse_error(Bytes(b.begin(), b.begin() + 22), NcFormat::Classic),
            "invalid data: unexpected end of header at offset 20: need 5 bytes, have 2");

  File s;
  s.gatts = {{"s", 3, 3, be16({1, 2, 3})}};  // values at 40..46, padding 46..48
  const Bytes sb = s.bytes();
  // Shorts are read one at a time: those at 40 and 42 succeed, and the third at 44 has one byte of
  // two.
  EXPECT_EQ(parse_error(Bytes(sb.begin(), sb.begin() + 45), NcFormat::Classic),
            "invalid data: unexpected end of header at offset 44: need 2 bytes, have 1");
  // The three values end at 46, and one of the two padding bytes is left.
  EXPECT_EQ(parse_error(Bytes(sb.begin(), sb.begin() + 47), NcFormat::Classic),
            "invalid data: unexpected end of header at offset 46: need 2 bytes, have 1");
  File c;
  c.gatts = {{"t", 2, 6, {'a', 'b', 'c', 0, 0, 0}}};
  const Bytes cb = c.bytes();
  // Characters are read as one run, unlike the shorts above, so the error names offset 40 and all
  // six bytes.
  EXPECT_EQ(parse_error(Bytes(cb.begin(), cb.begin() + 43), NcFormat::Classic),
            "invalid data: unexpected end of header at offset 40: need 6 bytes, have 3");
}

// Text attributes are treated more leniently than names: an invalid byte is replaced, where a name
// would be refused.
TEST(ClassicHeader, CharAttributesAreLossyAndKeepInnerNuls) {
  File f;
  f.gatts = {{"a", 2, 5, {'a', 0, 'b', 0xC0, 0}}, {"e", 2, 0, {}}};
  auto h = parse_header(f.bytes(), NcFormat::Classic);
  ASSERT_TRUE(h) << h.error().message();
  // The lone C0 becomes U+FFFD (EF BF BD), the NUL between the letters stays and the trailing one
  // goes. The explicit length of 6 is needed because the literal would otherwise end at its inner
  // NUL.
  EXPECT_EQ(h->attributes[0].value, NcAttrValue(attr::Chars{std::string("a\0b\xEF\xBF\xBD", 6)}));
  EXPECT_EQ(h->attributes[1].value, NcAttrValue(attr::Chars{""}));
}

TEST(ClassicHeader, AbsentListsAndEmptyNames) {
  Bytes b = {'C', 'D', 'F', 1};
  for (auto w :
       {0u, 0u, 5u, 0u, 0u, 0u, 0u}) {  // numrecs, absent dims with count 5, absent gatts, absent vars
    b.insert(b.end(), {std::uint8_t(w >> 24), std::uint8_t(w >> 16), std::uint8_t(w >> 8), std::uint8_t(w)});
  }
  // A zero tag means an absent list, and the count of 5 beside it must not make the parser look
  // for five dimensions.
  auto h = parse_header(b, NcFormat::Classic);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE(h->dimensions.empty());
  EXPECT_TRUE(h->variables.empty());

  // Items renamed in place keep their old name length, padded with NULs.
  File renamed;
  // The explicit length keeps the four NULs in the string, so the header states a name of 6 bytes.
  renamed.dims = {{std::string("pp\0\0\0\0", 6), 7}};
  auto r = parse_header(renamed.bytes(), NcFormat::Classic);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dimensions[0].name, "pp");

  File f;
  // A name of length 0 takes no characters and no padding, so the dimension's length follows its
  // count directly.
  f.dims = {{"", 2}};
  auto e = parse_header(f.bytes(), NcFormat::Classic);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->dimensions[0].name, "");
  EXPECT_EQ(e->dimensions[0].size, 2u);
}

TEST(ClassicHeader, WidthsOfBeginAndVsize) {
  // CDF-1: begin 4 bytes; CDF-2: begin 8, vsize 4; CDF-5: both 8.
  for (int version : {1, 2, 5}) {
    File f;
    f.version = version;
    f.dims = {{"x", 1}};
    // The offset 0x1000 lies far beyond the end of this small image. parse_header is expected to
    // report it as written, which shows that the full field was read.
    f.vars = {{"v", {0}, 4, be32({42}), {}, -1, 0x1000}};
    const Bytes b = f.bytes();
    // Version 2 is 4 bytes longer only because of the wider begin. The 0 for version 5 is never
    // compared.
    const std::size_t expected = version == 1 ? 80 : version == 2 ? 84 : 0;
    if (version != 5) {
      EXPECT_EQ(b.size() - 4, expected) << version;  // header plus 4 data bytes
    }
    auto h = parse_header(b, format_of(version));
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->variables[0].data_offset, 0x1000u);
    EXPECT_EQ(h->variables[0].data_size, 4u);
  }
}

// Checks that a stated record count is taken as it stands, while a streaming one is worked out
// from the length of the image.
TEST(ClassicHeader, RecordCountsAndStreaming) {
  File f;
  f.numrecs = 7;
  f.dims = {{"t", 0}, {"x", 2}};
  // The variable has no data, so the image holds no records although the header claims 7. The
  // parser still reports 7, both in the dimension list and in the variable's own copy.
  f.vars = {{"v", {0, 1}, 4, {}}};
  auto h = parse_header(f.bytes(), NcFormat::Classic);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->numrecs, 7u);
  EXPECT_EQ(h->dimensions[0].size, 7u);
  EXPECT_EQ(h->variables[0].dimensions[0].size, 7u);
  EXPECT_TRUE(h->variables[0].dimensions[0].is_unlimited);

  // Streaming files (record count all ones) keep the records their bytes hold: three whole
  // records of 8 bytes follow the header, then half a record.
  for (int version : {1, 2, 5}) {
    File s;
    s.version = version;
    s.streaming = true;
    s.dims = {{"t", 0}, {"x", 2}};
    s.vars = {{"v", {0, 1}, 4, be32({1, 2, 3, 4, 5, 6})}};
    Bytes b = s.bytes();
    // Adds 4 bytes to the 24 already there: 28 / 8 gives 3 whole records, so the trailing 9 must
    // not show up in the values.
    b.insert(b.end(), {0, 0, 0, 9});
    auto file = NcFile::from_bytes_with_options(b, {});
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->dimension("t").value()->size, 3u) << version;
    auto values = file->read_variable_as_f64("v");
    ASSERT_TRUE(values) << values.error().message();
    EXPECT_EQ(values->shape, (std::vector<std::uint64_t>{3, 2}));
    EXPECT_EQ(values->values, (std::vector<double>{1, 2, 3, 4, 5, 6}));
  }
  // Without record variables a streaming header has no records.
  File none;
  // The all-ones marker must not come through as a count of 4294967295 when there is no record
  // size to divide by.
  none.streaming = true;
  none.dims = {{"t", 0}};
  auto n = parse_header(none.bytes(), NcFormat::Classic);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->numrecs, 0u);
  EXPECT_EQ(n->dimensions[0].size, 0u);
}

TEST(ClassicHeader, HugeCountsEndAtTheBytes) {
  // Lists claiming 2^32-1 or 2^64-1 entries end with the end-of-header message, without setting
  // aside space for what was claimed.
  Bytes b = {'C', 'D', 'F', 1, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF};
  // The image ends right after the count, so the first missing field is the length of the first
  // entry's name.
  EXPECT_EQ(parse_error(b, NcFormat::Classic),
            "invalid data: unexpected end of header at offset 16: need 4 bytes, have 0");
  Bytes w = {'C', 'D', 'F', 5};
  // The 20 zeros are 8 bytes of record count, 4 of tag and 8 of list count. The attribute tag then
  // sits at 24, its count at 28, and the first name length is missing at 36.
  w.insert(w.end(), 20, 0);  // record count, absent dimension list with its 8-byte count
  w.insert(w.end(), {0, 0, 0, 0x0C});
  w.insert(w.end(), 8, 0xFF);
  EXPECT_EQ(parse_error(w, NcFormat::Cdf5),
            "invalid data: unexpected end of header at offset 36: need 8 bytes, have 0");
  File att;
  // One double is present at 40. The 8 zero bytes of the absent variable list at 48 are then read
  // as a second one, and the third read fails at 56, the end of the image.
  att.gatts = {{"a", 6, 0xFFFFFFFFull, bef64({1.0})}};
  EXPECT_EQ(parse_error(att.bytes(), NcFormat::Classic),
            "invalid data: unexpected end of header at offset 56: need 8 bytes, have 0");
}

// Uses one small image that is costly to expand: a single dimension with a 1000-byte name,
// referenced 1000 times by one variable.
TEST(ClassicHeader, LimitsBoundRankAndMetadata) {
  File f;
  f.dims = {{std::string(1000, 'd'), 1}};
  f.vars = {{"v", std::vector<std::uint64_t>(1000, 0), 1, {1}}};
  varfile::classic::Limits tight;
  // One below the actual rank, so the refusal comes right at the edge of the limit.
  tight.max_rank = 999;
  auto h = parse_header(f.bytes(), NcFormat::Classic, tight);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(),
            "invalid data: variable 'v' has 1000 dimensions, more than the limit of 999");
  // Raised above 1000 so that the rank check passes and the metadata limit is the one that
  // refuses.
  tight.max_rank = 1024;
  tight.max_metadata_bytes = 500'000;  // 1000 copies of a 1000-byte name do not fit
  h = parse_header(f.bytes(), NcFormat::Classic, tight);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "invalid data: header metadata exceeds the limit of 500000 bytes");
  // The default limits accept the same bytes, so both refusals above came from the tightened
  // values.
  EXPECT_TRUE(parse_header(f.bytes(), NcFormat::Classic));
}
