// Classic whole-variable and hyperslab reads: element types and their conversion, record layouts,
// selection resolution and planning, and every refusal of data that is not in the file.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "nc_builder.hpp"
#include "varfile/classic/data.hpp"
#include "varfile/classic/variable.hpp"
#include "varfile/nc_file.hpp"

using namespace nctest;
using varfile::NcFile;
using varfile::NcFormat;
using varfile::Selection;
using varfile::SelectionElem;
using varfile::classic::ClassicFile;
using Shape = std::vector<std::uint64_t>;
using Values = std::vector<double>;

namespace {

// Used as a slice stop meaning "to the end": stops are clamped to the dimension's size, so S(0,
// kEnd) over 4 rows selects all 4.
constexpr std::uint64_t kEnd = UINT64_MAX;

// An index drops its axis from the result: I(2) on the first axis of a [4, 3] variable gives shape
// {3}.
SelectionElem I(std::uint64_t x) {
  return SelectionElem::index(x);
}
// The stop is exclusive. Unlike an index, a slice keeps its axis even if it selects a single
// element.
SelectionElem S(std::uint64_t a, std::uint64_t b, std::uint64_t s = 1) {
  return SelectionElem::slice(a, b, s);
}

ClassicFile open(const Bytes& b) {
  // The fourth byte is the version digit after "CDF", so the image needs at least four bytes. Any
  // digit other than 1 or 2 is opened as Cdf5.
  NcFormat format = b[3] == 1 ? NcFormat::Classic : b[3] == 2 ? NcFormat::Offset64 : NcFormat::Cdf5;
  auto f = ClassicFile::from_bytes(b, format);
  // The streamed message is evaluated only if the check fails, so error() is not called on a file
  // that opened.
  EXPECT_TRUE(f) << f.error().message();
  return std::move(*f);
}

// Success comes back as the word "read", so one string comparison can check for either a
// successful read or an exact error text.
std::string read_error(const ClassicFile& f, const std::string& name) {
  auto r = f.read_variable_as_f64(name);
  return r ? std::string("read") : r.error().message();
}
std::string slice_error(const ClassicFile& f, const std::string& name, const Selection& sel) {
  auto r = f.read_variable_slice_as_f64(name, sel);
  return r ? std::string("read") : r.error().message();
}

// A fixed [4, 3] Int variable holding 0..11, and a record variable r(t, 2) of 5 records (Short).
File grid_file() {
  File f;
  // The dimension t is listed with length 0, which marks it as unlimited; its extent comes from
  // numrecs, here 5.
  f.numrecs = 5;
  f.dims = {{"y", 4}, {"x", 3}, {"t", 0}, {"two", 2}};
  // The numbers in braces are indexes into dims. In g the value at (y, x) is 3y + x, and in r it
  // is 10 * record + column, so a wrong stride or offset shows up in the values: record 3, column
  // 1 must be 31.
  f.vars = {{"g", {0, 1}, 4, be32({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})},
            {"r", {2, 3}, 3, be16({0, 1, 10, 11, 20, 21, 30, 31, 40, 41})},
            {"c", {1}, 2, {'a', 'b', 'c'}},
            {"s", {}, 6, bef64({2.5})}};
  return f;
}

}  // namespace

TEST(ClassicReads, EveryNumericTypeConverts) {
  File f;
  // The unsigned and 64-bit integer types, codes 7 to 11 below, exist only in CDF-5.
  f.version = 5;
  f.dims = {{"n", 2}};
  // The data sits at the ends of each type's range, where a wrong sign or width would change the
  // value: byte 0x80 must become -128 in b, and 0xFF must become 255 in ub.
  f.vars = {{"b", {0}, 1, {0x80, 0x7F}},
            {"s", {0}, 3, be16({-32768, 32767})},
            {"i", {0}, 4, be32({-2147483648ll, 2147483647})},
            {"f", {0}, 5, bef32({std::numeric_limits<float>::infinity(), -0.5f})},
            {"d", {0}, 6, bef64({std::numeric_limits<double>::quiet_NaN(), 1e300})},
            {"ub", {0}, 7, {0, 0xFF}},
            {"us", {0}, 8, be16({0, 65535})},
            {"ui", {0}, 9, be32({0, 4294967295ll})},
            {"i64", {0}, 10, be64({(1ull << 53) + 1, 0x8000000000000000ull})},
            {"u64", {0}, 11, be64({~0ull, 3})}};
  const auto file = open(f.bytes());
  // 64-bit integers round to the nearest double: 2^53 + 1 becomes 9007199254740992, and 2^64 - 1
  // becomes 2^64, or 18446744073709551616.
  const struct {
    const char* name;
    Values values;
  } cases[] = {
      {"b", {-128, 127}},
      {"s", {-32768, 32767}},
      {"i", {-2147483648.0, 2147483647}},
      {"f", {std::numeric_limits<double>::infinity(), -0.5}},
      {"ub", {0, 255}},
      {"us", {0, 65535}},
      {"ui", {0, 4294967295.0}},
      {"i64", {9007199254740992.0, -9223372036854775808.0}},
      {"u64", {18446744073709551616.0, 3}},
  };
  for (const auto& c : cases) {
    auto r = file.read_variable_as_f64(c.name);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->shape, Shape{2});
    EXPECT_EQ(r->values, c.values) << c.name;
  }
  // d is checked apart from the table because NaN does not compare equal to itself, so comparing
  // the vectors would fail.
  auto d = file.read_variable_as_f64("d");
  ASSERT_TRUE(d);
  EXPECT_TRUE(std::isnan(d->values[0]));
  EXPECT_EQ(d->values[1], 1e300);
  auto typed = file.read_typed_variable<std::uint8_t>(*file.root().variable("ub"));
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->values, (std::vector<std::uint8_t>{0, 255}));
  // A typed read wants the exact element type: a signed byte is refused for an unsigned byte
  // variable although both are one byte wide.
  EXPECT_FALSE(file.read_typed_variable<std::int8_t>(*file.root().variable("ub")));
}

TEST(ClassicReads, WholeVariablesAndRecords) {
  const auto file = open(grid_file().bytes());
  auto g = file.read_variable_as_f64("g");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->shape, (Shape{4, 3}));
  // Values are in row-major order, so index 11 is row 3, column 2.
  EXPECT_EQ(g->values[11], 11);
  auto r = file.read_variable_as_f64("r");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->shape, (Shape{5, 2}));
  EXPECT_EQ(r->values, (Values{0, 1, 10, 11, 20, 21, 30, 31, 40, 41}));
  auto s = file.read_variable_as_f64("s");
  ASSERT_TRUE(s);
  // A scalar has an empty shape but still one value.
  EXPECT_TRUE(s->shape.empty());
  EXPECT_EQ(s->values, Values{2.5});
  EXPECT_EQ(read_error(file, "c"), "type mismatch: expected numeric type, got Char");
  // Names are matched exactly here; a leading slash is not trimmed.
  EXPECT_EQ(read_error(file, "/g"), "variable not found: /g");
  EXPECT_EQ(read_error(file, ""), "variable not found: ");
}

TEST(ClassicReads, RecordStrideOfLoneAndSharedRecords) {
  // The lone record variable packs its records; a second record variable pads every share to 4.
  File lone;
  // Each record of b is 3 bytes, so the three records take 9 bytes when packed.
  lone.numrecs = 3;
  lone.dims = {{"t", 0}, {"x", 3}};
  lone.vars = {{"b", {0, 1}, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9}}};
  const Bytes lb = lone.bytes();
  auto lf = open(lb);
  auto v = lf.read_variable_as_f64("b");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->values, (Values{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // record_size is the share rounded up from 3 to 4, yet the lone variable's records lie 3 bytes
  // apart. Stepping by record_size would start record 1 at the value 5 instead of 4.
  EXPECT_EQ(lf.root().variable("b")->record_size, 4u);

  File shared = lone;
  // With i added, a record is 3 bytes of b, 1 of padding and 4 of i, so both variables now step by
  // 8 bytes.
  shared.vars.push_back({"i", {0}, 4, be32({100, 200, 300})});
  auto sf = open(shared.bytes());
  for (const char* name : {"b", "i"}) {
    auto r = sf.read_variable_as_f64(name);
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(sf.read_variable_as_f64("i")->values, (Values{100, 200, 300}));
  EXPECT_EQ(sf.read_variable_as_f64("b")->values, (Values{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Fixing the record index reads from 8 bytes past the start of b, and gives the same 4, 5, 6 as
  // in the packed layout.
  auto rec1 = sf.read_variable_slice_as_f64("b", {I(1), S(0, kEnd)});
  ASSERT_TRUE(rec1);
  EXPECT_EQ(rec1->values, (Values{4, 5, 6}));

  // Zero records: shapes with a 0 first extent, and nothing read even though begin is past the end.
  File empty = lone;
  empty.numrecs = 0;
  // The offset lies about 1 GiB in, so any attempt to touch the data would end in an error.
  empty.vars[0].begin = 1 << 30;
  auto ef = open(empty.bytes());
  auto e = ef.read_variable_as_f64("b");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->shape, (Shape{0, 3}));
  EXPECT_TRUE(e->values.empty());
  // A slice may start at the size of its dimension, here 0 of 0, and is then empty; an index must
  // name an existing element, so I(0) below is refused.
  auto es = ef.read_variable_slice_as_f64("b", {S(0, kEnd), S(0, kEnd)});
  ASSERT_TRUE(es);
  EXPECT_EQ(es->shape, (Shape{0, 3}));
  EXPECT_EQ(slice_error(ef, "b", {I(0), S(0, kEnd)}),
            "invalid data: index 0 out of bounds for dimension 0 (size 0)");
}

TEST(ClassicReads, HyperslabSelections) {
  const auto file = open(grid_file().bytes());
  // With g(y, x) = 3y + x, rows 0 and 2 by columns 1 and 2 give 1, 2, 7, 8. S(1, 10, 2) has its
  // stop clamped to 4 and takes rows 1 and 3, whose first column is 3 and 9. A start equal to the
  // size, or a stop before the start, gives an empty axis rather than an error, and a step longer
  // than the axis still takes its first element.
  const struct {
    const char* name;
    Selection sel;
    Shape shape;
    Values values;
  } cases[] = {
      {"g", {I(2), S(0, kEnd)}, {3}, {6, 7, 8}},
      {"g", {S(0, kEnd), S(0, kEnd)}, {4, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"g", {S(0, 4, 2), S(1, 3)}, {2, 2}, {1, 2, 7, 8}},
      {"g", {S(1, 10, 2), I(0)}, {2}, {3, 9}},
      {"g", {S(4, 9), S(0, kEnd)}, {0, 3}, {}},
      {"g", {S(3, 2), S(0, kEnd)}, {0, 3}, {}},
      {"g", {I(3), I(2)}, {}, {11}},
      {"g", {S(0, kEnd, 20), S(2, kEnd)}, {1, 1}, {2}},
      {"s", {}, {}, {2.5}},
      {"r", {S(0, kEnd, 2), S(0, kEnd)}, {3, 2}, {0, 1, 20, 21, 40, 41}},
      {"r", {S(1, kEnd, 2), I(1)}, {2}, {11, 31}},
      {"r", {I(2), S(0, kEnd)}, {2}, {20, 21}},
  };
  for (const auto& c : cases) {
    auto r = file.read_variable_slice_as_f64(c.name, c.sel);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->shape, c.shape) << c.name;
    EXPECT_EQ(r->values, c.values) << c.name;
  }
}

TEST(ClassicReads, SelectionRefusals) {
  const auto file = open(grid_file().bytes());
  // A start of 4 on a size of 4 is allowed, but 5 is refused. Some cases break two rules to pin
  // the order of the checks: a step of 0 is reported before the start 9 that is out of range, and
  // the Char type before the wrong number of selectors.
  const struct {
    const char* name;
    Selection sel;
    std::string error;
  } cases[] = {
      {"g", {I(0)}, "invalid data: selection has 1 dimensions but variable 'g' has 2"},
      {"g", {I(4), I(0)}, "invalid data: index 4 out of bounds for dimension 0 (size 4)"},
      {"g", {S(5, 9), I(0)}, "invalid data: slice start 5 out of bounds for dimension 0 (size 4)"},
      {"g", {S(9, 9, 0), I(0)}, "invalid data: slice step cannot be 0"},
      {"r", {I(5), I(0)}, "invalid data: index 5 out of bounds for dimension 0 (size 5)"},
      {"c", {I(0), I(0), I(0)}, "type mismatch: expected numeric type, got Char"},
      {"nope", {}, "variable not found: nope"},
  };
  for (const auto& c : cases) EXPECT_EQ(slice_error(file, c.name, c.sel), c.error) << c.name;
}

TEST(ClassicReads, PlansMergeTrailingWholeSlices) {
  using varfile::classic::build_contiguous_selection_plan;
  using varfile::classic::resolve_classic_selection;
  const auto file = open(grid_file().bytes());
  const auto& g = *file.root().variable("g");
  const Shape shape = {4, 3};
  // contiguous_axis is the first axis from which the selection covers everything, so all that
  // follows is read as one block: axis 0 gives 4 * 3 = 12 elements, axis 1 gives one row of 3.
  // S(1, 3) covers only part of x, so nothing merges: the axis is 2, one past the last, and a
  // block is one element. S(0, 3, 1) counts as whole because it spans the extent, however its stop
  // is written.
  const struct {
    Selection sel;
    std::size_t axis;
    std::uint64_t block;
  } cases[] = {
      {{S(0, kEnd), S(0, kEnd)}, 0, 12},
      {{I(2), S(0, kEnd)}, 1, 3},
      {{S(0, 4, 2), S(1, 3)}, 2, 1},
      {{S(0, kEnd), S(0, 3, 1)}, 0, 12},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_classic_selection(g, c.sel, 0);
    ASSERT_TRUE(resolved);
    auto plan = build_contiguous_selection_plan(shape, resolved->dims, 4);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->contiguous_axis, c.axis);
    EXPECT_EQ(plan->block_elements, c.block);
    EXPECT_EQ(plan->block_bytes, c.block * 4);
  }
  // The stride of the first axis is 2^62 * 8 = 2^65 elements, which does not fit in u64. The
  // extents alone cause this, so default dims are enough.
  const Shape huge = {2, 1ull << 62, 8};
  std::vector<varfile::classic::ResolvedClassicDim> dims(3);
  auto over = build_contiguous_selection_plan(huge, dims, 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "invalid data: classic slice stride exceeds u64 capacity");
}

TEST(ClassicReads, DataBeyondTheFile) {
  // A fixed variable ending exactly at the end of the image reads; one byte less does not.
  File f;
  f.dims = {{"y", 4}, {"x", 3}};
  f.vars = {{"g", {0, 1}, 3, be16({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})}};
  const Bytes full = f.bytes();
  EXPECT_EQ(read_error(open(full), "g"), "read");
  // The last byte of the last value is dropped. The file still opens; the loss is noticed when the
  // data is read.
  const Bytes cut(full.begin(), full.end() - 1);
  const auto file = open(cut);
  const auto begin = file.root().variable("g")->data_offset;
  EXPECT_EQ(read_error(file, "g"),
            fmt::format("invalid data: variable 'g' data extends beyond file: offset={}, "
                        "size=24, file_len={}",
                        begin, cut.size()));
  // Only the blocks a selection touches are tested.
  EXPECT_EQ(slice_error(file, "g", {S(0, 3), S(0, kEnd)}), "read");
  EXPECT_EQ(slice_error(file, "g", {I(3), S(0, kEnd)}),
            "invalid data: variable 'g' slice data extends beyond file");
  EXPECT_EQ(slice_error(file, "g", {I(3), S(0, 2)}), "read");

  // Records from record 2 on end past the image.
  File rec;
  rec.numrecs = 4;
  rec.dims = {{"t", 0}, {"x", 3}};
  rec.vars = {{"b", {0, 1}, 1, Bytes(12, 7)}};
  Bytes rb = rec.bytes();
  // b is the lone record variable, so its 4 records are 3 bytes each and packed. Removing 6 of the
  // 12 bytes leaves records 0 and 1 whole, and record 2 is the first one missing.
  rb.resize(rb.size() - 6);
  const auto rf = open(rb);
  EXPECT_EQ(read_error(rf, "b"), "invalid data: record 2 for variable 'b' extends beyond file");
  EXPECT_EQ(slice_error(rf, "b", {S(0, 2), S(0, kEnd)}), "read");
  EXPECT_EQ(slice_error(rf, "b", {S(0, kEnd), S(0, kEnd)}),
            "invalid data: variable 'b' slice data extends beyond file");
}

TEST(ClassicReads, HostileHeadersEndWithoutLargeAllocations) {
  // Dimensions far beyond the image, in CDF-5: the reads end with their beyond-file texts.
  File f;
  f.version = 5;
  f.numrecs = 1ull << 40;
  f.dims = {{"big", 1ull << 40}, {"t", 0}, {"x", 1ull << 22}};
  // fixed has 2^40 * 2^22 = 2^62 elements of 8 bytes, or 2^65 bytes, which overflows. rec needs
  // 2^22 * 4 = 16777216 bytes per record, while the declared sizes of 16 and 16 put records only
  // 32 bytes apart.
  f.vars = {{"fixed", {0, 2}, 6, {}, {}, 8}, {"rec", {1, 2}, 4, {}, {}, 16}, {"rec2", {1}, 4, {}, {}, 16}};
  const auto file = open(f.bytes());
  EXPECT_EQ(read_error(file, "fixed"), "invalid data: variable 'fixed' size in bytes exceeds platform usize");
  const std::string overlap_text =
      "invalid data: record variable 'rec' needs 16777216 bytes per record but records are 32 bytes apart";
  EXPECT_EQ(read_error(file, "rec"), overlap_text);
  EXPECT_EQ(slice_error(file, "fixed", {S(0, kEnd), S(0, kEnd)}),
            "invalid data: classic slice contiguous block size in bytes exceeds u64 capacity");
  // Here no block overflows, but 2^20 rows of 2^20 values are selected; the bounds check must
  // refuse them before room for 2^40 results is set aside.
  EXPECT_EQ(slice_error(file, "fixed", {S(0, kEnd, 1ull << 20), S(0, 1ull << 20)}),
            "invalid data: variable 'fixed' slice data extends beyond file");
  EXPECT_EQ(slice_error(file, "rec", {S(0, 1 << 20), S(0, 1ull << 20)}), overlap_text);
  // rec2 needs just 4 of the 32 bytes between records, so it passes the overlap check and fails at
  // its first record, for which the image holds no data.
  EXPECT_EQ(read_error(file, "rec2"), "invalid data: record 0 for variable 'rec2' extends beyond file");

  // Records that overlap cannot be read over and over.
  File overlap;
  overlap.streaming = false;
  overlap.numrecs = 1000000;
  overlap.dims = {{"t", 0}};
  // Both sizes are declared as 0, so the distance between records is 0. Without the refusal, a
  // read of a would decode the same 4 bytes a million times.
  overlap.vars = {{"a", {0}, 4, be32({1}), {}, 0}, {"b", {0}, 4, be32({2}), {}, 0}};
  const auto of = open(overlap.bytes());
  EXPECT_EQ(read_error(of, "a"),
            "invalid data: record variable 'a' needs 4 bytes per record but records are 0 bytes apart");
}

TEST(ClassicReads, UnlimitedDimensionNotFirstIsRefused) {
  File f;
  f.numrecs = 2;
  f.dims = {{"x", 2}, {"t", 0}};
  f.vars = {{"v", {0, 1}, 4, be32({1, 2, 3, 4})}};
  const auto file = open(f.bytes());
  // The variable counts as a record variable wherever its unlimited dimension stands, and the file
  // opens; both kinds of read then refuse it with the same text.
  EXPECT_TRUE(file.root().variable("v")->is_record);
  const std::string text =
      "invalid data: record variable 'v' has its unlimited dimension at position 1, not first";
  EXPECT_EQ(read_error(file, "v"), text);
  EXPECT_EQ(slice_error(file, "v", {S(0, kEnd), S(0, kEnd)}), text);
}

TEST(ClassicReads, DecodeBulk) {
  using varfile::classic::decode_bulk_be;
  // One byte short of two floats: the length is tested against count times element size, so
  // nothing is decoded, not even the complete first value.
  const Bytes seven = {0x3F, 0x80, 0, 0, 0x40, 0, 0};
  auto e = decode_bulk_be<float>(seven, 2);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "invalid data: need 8 bytes for 2 elements of f32, got 7");
  // Extra bytes are ignored: only the first 8 are decoded, 0x3F800000 to 1.0 and 0x40000000 to
  // 2.0.
  const Bytes nine = {0x3F, 0x80, 0, 0, 0x40, 0, 0, 0, 0xAA};
  EXPECT_EQ(decode_bulk_be<float>(nine, 2).value(), (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(decode_bulk_be<std::uint16_t>(Bytes{1}, 1).error().message(),
            "invalid data: need 2 bytes for 1 elements of u16, got 1");
  EXPECT_TRUE(decode_bulk_be<double>(Bytes{}, 0).value().empty());
}

TEST(ClassicReads, MappedFilesReadLikeCopies) {
  const Bytes b = grid_file().bytes();
  // The process id keeps test processes that run at the same time from sharing the file.
  const auto path = std::filesystem::temp_directory_path() / fmt::format("varfile-map-{}.nc", ::getpid());
  {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(b.data(), 1, b.size(), out);
    // Closing flushes the buffered bytes; a mapping made earlier could find the file still empty
    // or short.
    std::fclose(out);
  }
  auto map = varfile::classic::MemoryMap::map_file(path);
  ASSERT_TRUE(map);
  auto mapped = ClassicFile::from_mmap(std::move(*map), NcFormat::Classic);
  // On POSIX systems a mapping outlives the removal of its file's name, so the reads below still
  // see the data and no temporary file is left if a check fails.
  std::filesystem::remove(path);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->read_variable_as_f64("r")->values, open(b).read_variable_as_f64("r")->values);
  auto missing = varfile::classic::MemoryMap::map_file("/nonexistent/varfile.nc");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "I/O error: No such file or directory (os error 2)");
}

TEST(ClassicReads, OneOpenFileServesSeveralThreads) {
  const auto file = open(grid_file().bytes());
  const auto whole = file.read_variable_as_f64("r").value().values;
  // Each thread writes its own int, so no lock is needed. With vector<bool>, neighbouring flags
  // would share a byte and the writes would race.
  std::vector<int> same(4, 0);
  {
    // Leaving this scope destroys the jthreads, which joins them, so the counters are final when
    // they are compared below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop changes it while threads are running; the captured
      // references outlive the threads.
      threads.emplace_back([&, t] {
        for (int k = 0; k < 200; ++k) {
          auto r = file.read_variable_as_f64("r");
          auto s = file.read_variable_slice_as_f64("r", {S(0, kEnd), S(0, kEnd)});
          if (r && s && r->values == whole && s->values == whole) ++same[t];
        }
      });
    }
  }
  // A count below 200 means that some round in that thread failed to read or gave values other
  // than the single-threaded ones.
  EXPECT_EQ(same, std::vector<int>(4, 200));
}
