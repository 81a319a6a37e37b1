/*
 * Checks reading values as doubles through several routes: a whole variable by name, its first
 * record, the variable object, and an HDF5 dataset directly. The routes are held against each
 * other, so a first record must be the start of the whole read and a variable must yield the same
 * values as the read by name. The tests also pin which layer words each failure. The last one runs
 * damaged files through the same calls and asks only that they return.
 */
#include <gtest/gtest.h>

#include "common.hpp"
#include "hierkit/read.hpp"

namespace {

using namespace arrayfile_test;
using arrayfile::DataArray;
using Shape = std::vector<std::uint64_t>;

// In these rows a variable with three or more dimensions loses its first one in a first-record
// read, so {5, 3, 7} becomes {3, 7}. Variables with one or two dimensions come back whole: `time`
// keeps {2} and `bb` keeps {3, 3}.
TEST(ArrayFileReads, WholeAndFirstRecordAcrossFormats) {
  // Shapes and leading values as netCDF4-python reads them with auto mask and scale off.
  struct Case {
    std::string file, name;
    Shape shape, first_shape;
    std::vector<double> head;
  };
  const std::vector<Case> cases = {
      {"varfile/real/uv300.nc", "U", {2, 64, 128}, {64, 128}, {2.094238519668579, 2.345618486404419}},
      {"varfile/real/uv300.cdf5.nc", "V", {2, 64, 128}, {64, 128}, {-4.421004772186279, -4.335475444793701}},
      {"varfile/real/uv300.nc", "time", {2}, {2}, {1, 7}},
      {"varfile/real/ref_nctest_classic.nc", "ce", {5, 3, 7}, {3, 7}, {1, 2, 3}},
      {"varfile/real/ref_nctest_classic.nc", "bb", {3, 3}, {3, 3}, {-4, -3, -2}},
      {"varfile/real/ref_nctest_classic.nc", "shortv", {2, 3, 5, 6}, {3, 5, 6}, {-90, -89, -88}},
      {"varfile/netcdf4/nctest_netcdf4_classic.nc", "ce", {5, 3, 7}, {3, 7}, {1, 2, 3}},
      {"varfile/netcdf4/nctest_netcdf4_classic.nc", "shortv", {2, 3, 5, 6}, {3, 5, 6}, {-90, -89, -88}},
      {"arrayfile/mixed4.nc", "field", {2, 3, 4}, {3, 4}, {-12, -11, -10}},
      {"arrayfile/mixed4.nc", "energy", {5}, {5}, {static_cast<double>(0.1f), static_cast<double>(0.2f)}},
  };
  for (const auto& c : cases) {
    for (const bool from_bytes : {false, true}) {
      SCOPED_TRACE(c.file + " " + c.name + (from_bytes ? " bytes" : " path"));
      auto f = from_bytes ? open_bytes(c.file) : open(c.file);
      ASSERT_TRUE(f) << f.error().message();
      auto whole = f->read_array_f64(c.name);
      ASSERT_TRUE(whole) << whole.error().message();
      EXPECT_EQ(whole->shape, c.shape);
      std::uint64_t n = 1;
      for (auto d : c.shape) n *= d;
      // The count must equal the product of the extents, 5 * 3 * 7 = 105 for `ce`. It is asserted,
      // not just expected, because the next line indexes into the data.
      ASSERT_EQ(whole->data.size(), n);
      for (std::size_t i = 0; i < c.head.size(); ++i) EXPECT_EQ(whole->data[i], c.head[i]) << i;
      auto first = f->read_array_f64_first_record_or_all(c.name);
      ASSERT_TRUE(first) << first.error().message();
      EXPECT_EQ(first->shape, c.first_shape);
      std::uint64_t m = 1;
      for (auto d : c.first_shape) m *= d;
      ASSERT_EQ(first->data.size(), m);
      // Values lie with the last dimension varying fastest, so the first record is a prefix of the
      // whole: the first 21 of 105 values for `ce`.
      EXPECT_TRUE(std::equal(first->data.begin(), first->data.end(), whole->data.begin()));
      auto var = f->variable(c.name);
      ASSERT_TRUE(var);
      EXPECT_EQ(var->values_f64().value(), whole->data);
    }
  }
}

TEST(ArrayFileReads, Failures) {
  auto classic = open("varfile/real/ref_nctest_classic.nc");
  ASSERT_TRUE(classic);
  // The two reads word the same miss differently. The whole read passes on the NetCDF reader's
  // error with its prefix, while the first-record read reports the missing name as this layer's
  // own error.
  auto missing = classic->read_array_f64("nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<arrayfile::Error::Netcdf>());
  EXPECT_EQ(missing.error().message(), "NetCDF read error: variable not found: nothing");
  auto first = classic->read_array_f64_first_record_or_all("nothing");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "variable not found: nothing");
  // A text variable is refused by name, never read as numbers.
  auto text = classic->read_array_f64("charv");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "NetCDF read error: type mismatch: expected numeric type, got Char");

  auto nc4 = open("arrayfile/mixed4.nc");
  ASSERT_TRUE(nc4);
  auto gone = nc4->read_array_f64_first_record_or_all("nothing");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "variable not found: nothing");

  // The header is readable, so opening succeeds; the data positions are found to lie beyond the
  // file only when a variable is read.
  auto bad = open("varfile/real/bad_cdf5_begin.nc");
  ASSERT_TRUE(bad) << bad.error().message();
  for (const auto& v : (*bad->reader()->root_group())->variables) {
    auto r = bad->read_array_f64(v.name);
    ASSERT_FALSE(r) << v.name;
    EXPECT_NE(r.error().message().find("data extends beyond file"), std::string::npos) << r.error().message();
  }
}

// Calls the HDF5 conversion directly, where a null selection means the whole dataset. The values
// sit where a wrong sign would show: 65535 read as signed 16-bit would be -1, and -128 read as
// unsigned 8-bit would be 128.
TEST(ArrayFileHdf5Read, TypedAttemptsKeepDeclaredSignedness) {
  auto f = open("arrayfile/mixed4.nc");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->hdf5_fallback());
  struct Case {
    std::string name;
    Shape shape;
    std::vector<double> values;
  };
  // The `energy` values are float literals widened to double, because 0.1f widened is not the
  // double 0.1 and the comparison is exact.
  const std::vector<Case> cases = {
      {"raw_u16", {3}, {65535, 1, 40000}}, {"raw_i8", {3}, {-1, 5, -128}},
      {"raw_u32", {2}, {4294967295.0, 2}}, {"energy", {5}, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}},
      {"time", {2}, {0.5, 1.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ds = f->hdf5_fallback()->dataset(c.name);
    ASSERT_TRUE(ds) << ds.error().message();
    auto r = arrayfile::read_hdf5_dataset_as_f64(*ds, nullptr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->shape, c.shape);
    EXPECT_EQ(r->data, c.values);
  }
  auto cube = f->hdf5_fallback()->dataset("raw_cube");
  ASSERT_TRUE(cube);
  // An index picks one position and drops its dimension; a slice keeps it. The open end of
  // UINT64_MAX is cut to the extent, so the three-dimensional cube gives shape {3, 2} and six
  // values.
  const hierkit::Selection first = {hierkit::sel::Index{0}, hierkit::sel::Slice{0, UINT64_MAX, 1},
                                    hierkit::sel::Slice{0, UINT64_MAX, 1}};
  auto r = arrayfile::read_hdf5_dataset_as_f64(*cube, &first);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->shape, (Shape{3, 2}));
  EXPECT_EQ(r->data, (std::vector<double>{0, 0.25, 0.5, 0.75, 1.0, 1.25}));

  // Signed 64-bit data is refused on both routes instead of being rounded to double. The whole
  // read puts the dataset's name into the message; the sliced read does not.
  auto i64 = f->hdf5_fallback()->dataset("raw_i64");
  ASSERT_TRUE(i64);
  auto whole = arrayfile::read_hdf5_dataset_as_f64(*i64, nullptr);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(),
            "HDF5 read error: raw_i64: type mismatch: expected u8, got FixedPoint(size=8)");
  const hierkit::Selection all = {hierkit::sel::Slice{0, UINT64_MAX, 1}};
  auto sliced = arrayfile::read_hdf5_dataset_as_f64(*i64, &all);
  ASSERT_FALSE(sliced);
  EXPECT_EQ(sliced.error().message(), "HDF5 read error: type mismatch: expected u8, got FixedPoint(size=8)");
  // A selection needs one entry for each dimension. One slice against a cube is an error, and the
  // missing entries are not filled in.
  auto short_sel = arrayfile::read_hdf5_dataset_as_f64(*cube, &all);
  ASSERT_FALSE(short_sel);
  EXPECT_EQ(short_sel.error().message(),
            "HDF5 read error: invalid data: slice has 1 dimensions but dataset has 3");
}

TEST(ArrayFileReads, FallbackServesDatasetsTheNetcdfViewRefuses) {
  // Plain HDF5 files: whatever the NetCDF view makes of them, numeric datasets read by name.
  auto f = open("hierkit/types_latest.h5");
  ASSERT_TRUE(f) << f.error().message();
  auto r = f->read_array_f64("uses_named");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->shape, (Shape{4}));
}

TEST(ArrayFileDataArray, FromArrayKeepsShapeIncludingZero) {
  // A zero extent stays in the shape although 2 * 0 * 3 leaves no values. An empty shape is a
  // scalar and holds one value.
  auto a = DataArray::from_array(varfile::NdArrayF64{{2, 0, 3}, {}});
  EXPECT_EQ(a.shape, (Shape{2, 0, 3}));
  EXPECT_TRUE(a.data.empty());
  auto s = DataArray::from_array(varfile::NdArrayF64{{}, {4.5}});
  EXPECT_TRUE(s.shape.empty());
  EXPECT_EQ(s.data, std::vector<double>{4.5});
}

}  // namespace

namespace {

// Hostile files end in an error or in data, never in a crash, through every entry point of the layer.
TEST(ArrayFileHostile, CrashersOpenAndReadWithoutHarm) {
  using namespace arrayfile_test;
  std::vector<fs::path> paths;
  for (const char* dir : {"varfile/crashers", "hierkit/crashers"}) {
    for (const auto& e : fs::directory_iterator(data(dir))) {
      const auto ext = e.path().extension();
      if (ext == ".nc" || ext == ".h5") paths.push_back(e.path());
    }
  }
  // Without this, directories holding no matching files would let the loops below pass without
  // testing anything.
  ASSERT_FALSE(paths.empty());
  for (const auto& p : paths) {
    SCOPED_TRACE(p.filename().string());
    for (const bool from_bytes : {false, true}) {
      auto f = from_bytes ? arrayfile::File::from_bytes_with_options(read_bytes(p), {})
                          : arrayfile::File::open_with_options(p.string(), {});
      // A refusal is a good outcome as long as it says something. A file that opens goes on to the
      // reads.
      if (!f) {
        EXPECT_FALSE(f.error().message().empty());
        continue;
      }
      auto root = f->reader()->root_group();
      // Opening can succeed while the root group still fails to parse; there are then no names to
      // read by.
      if (!root) continue;
      for (const auto& v : (*root)->variables) {
        (void)f->variable(v.name);
        (void)f->read_array_f64(v.name);
        (void)f->read_array_f64_first_record_or_all(v.name);
      }
    }
  }
}

}  // namespace
