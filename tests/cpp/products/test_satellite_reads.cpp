// Scaled satellite reads: the scaling rule, whole and window reads through the NetCDF view, the direct
// HDF5 reads, `_Unsigned` storage, and ABI scenes and fields. Fixtures: tests/data/satellite (written by
// make_reads_fixtures.py); the real ABI files of the shared test data when present.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>

#include <unistd.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_test/files.hpp"
#include "hierkit/file.hpp"
#include "products/goes/netcdf.hpp"

namespace {

namespace fs = std::filesystem;
namespace nc = corvane_products::satellite::netcdf;
namespace abi = corvane_products::satellite::abi;

// NaN never compares equal, not even to itself, so the tables below use it as the mark of a masked
// cell and every check of it goes through std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The name is data too: the scene test expects the product, satellite and channel that stand in
// it, and the damaged copies are written under it.
const std::string kAbiName = "OR_ABI-L2-CMIPC-M6C13_G18_s20230010001000_e20230010003000_c20230010003050.nc";

// Only joins the path and does not look at the disk, so tests also use it to name files that must
// not exist, such as absent.nc.
std::string data(const std::string& name) {
  return (fs::path(CORVANE_SOURCE_ROOT) / "tests/data/satellite" / name).string();
}

// For fixtures that must open. It returns a value, so it cannot use ASSERT, which needs a void
// function; tests that expect opening to fail call open_goes_netcdf_lossy themselves.
nc::GoesNetcdfFile open(const std::string& path) {
  auto f = nc::open_goes_netcdf_lossy(path);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  return std::move(*f);
}

// Same values, NaN in the same cells.
void expect_same(const std::vector<float>& got, const std::vector<float>& want) {
  // The loop below indexes both vectors by one counter, so unequal sizes must stop here. ASSERT
  // leaves this helper only; the calling test runs on with the failure recorded.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The wanted value picks the check, since EXPECT_EQ would fail on two NaNs. Other cells must
    // match exactly, with no tolerance, because both sides are meant to round the same way.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
    } else {
      EXPECT_EQ(got[i], want[i]) << i;
    }
  }
}

// Each case scales one raw value by 2 and adds 1, so a kept value is raw * 2 + 1 and can be told
// from a raw value passed through. No case sets both a fill and a range, so a masked cell has one
// cause.
TEST(SatelliteScaling, Rules) {
  struct Case {
    const char* what;
    double raw;
    std::optional<double> fill;
    std::optional<nc::ValidRange> range;
    double want;  // NaN for masked
  };
  const nc::ValidRange r{0, 4095};
  // A raw value is masked when it lies less than 0.5 from the fill: -1.4 is 0.4 from -1 and goes,
  // -0.5 is exactly 0.5 away and stays as 0. Comparisons with NaN are false, so a NaN fill or
  // bound masks nothing: 3 gives 7, 5000 gives 10001. Infinite input is masked, yet 1e300 is
  // finite, passes, and becomes infinite only when 2e300 is narrowed to float.
  const Case cases[] = {
      {"fill", -1, -1.0, std::nullopt, kNaN},
      {"fill -0.5 kept (strict)", -0.5, -1.0, std::nullopt, -0.5 * 2 + 1},
      {"fill -1.5 kept", -1.5, -1.0, std::nullopt, -1.5 * 2 + 1},
      {"near fill masked", -1.4, -1.0, std::nullopt, kNaN},
      {"range bottom inclusive", 0, std::nullopt, r, 1},
      {"range top inclusive", 4095, std::nullopt, r, 4095 * 2 + 1},
      {"above range", 4096, std::nullopt, r, kNaN},
      {"below range", -1, std::nullopt, r, kNaN},
      {"NaN raw", kNaN, std::nullopt, std::nullopt, kNaN},
      {"inf raw", std::numeric_limits<double>::infinity(), std::nullopt, std::nullopt, kNaN},
      {"NaN fill rejects nothing", 3, kNaN, std::nullopt, 7},
      {"NaN bounds reject nothing", 5000, std::nullopt, nc::ValidRange{kNaN, kNaN}, 10001},
      {"u16 fill", 65535, 65535.0, std::nullopt, kNaN},
      {"overflow stays infinite", 1e300, std::nullopt, std::nullopt, std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    const auto out = nc::scale_values({c.raw}, 2.0, 1.0, c.fill, c.range);
    ASSERT_EQ(out.size(), 1u);
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(out[0])) << c.what;
    } else {
      EXPECT_EQ(out[0], static_cast<float>(c.want)) << c.what;
    }
  }
  // Multiply then add in f64, one rounding to f32 (a fused form differs here).
  const double raw = 3973, scale = 0.03999999910593033, offset = 197.30999755859375;
  // volatile forces the product to be stored as a rounded double before the offset is added, so
  // the compiler cannot fuse the two steps in the expected value.
  const volatile double product = raw * scale;
  EXPECT_EQ(nc::scale_values({raw}, scale, offset, std::nullopt, std::nullopt)[0],
            static_cast<float>(product + offset));
}

TEST(SatelliteReads, WholeReadAppliesPacking) {
  const auto f = open(data(kAbiName));
  auto cmi = nc::read_scaled_f32(f, "CMI");
  ASSERT_TRUE(cmi) << cmi.error().message();
  EXPECT_EQ(cmi->name, "CMI");
  // Six rows of five columns, row by row; the window tests below index these cells as row * 5 +
  // column.
  EXPECT_EQ(cmi->shape, (std::vector<std::size_t>{6, 5}));
  EXPECT_EQ(cmi->units, "K");
  // The wanted values start from 32-bit scale and offset widened to double, so 0.04f counts as
  // 0.03999999910593033, the scale used in the rounding check above. Starting from the double 0.04
  // could round some cells to a neighbouring float.
  const double scale = static_cast<double>(0.04f), offset = static_cast<double>(197.31f);
  std::vector<float> want;
  for (int i = 0; i < 30; ++i) {
    // Cells hold i * 137 except three planted ones: -1 just below the range, 4096 just above it
    // and 4095 on its top. The largest ordinary cell is 28 * 137 = 3836, so only cells 0 and 29
    // are masked.
    const double r = i == 0 ? -1 : i == 29 ? 4096 : i == 12 ? 4095 : i * 137;
    // Cell 1, for example, is 137 * 0.04 + 197.31, about 202.79.
    want.push_back(r < 0 || r > 4095 ? NAN : static_cast<float>(r * scale + offset));
  }
  expect_same(cmi->values, want);
}

TEST(SatelliteReads, UnsignedFlagOnSignedStorage) {
  // Signed int16 flagged _Unsigned with valid_range [0, -6]: the range is [0, 65530] and -7 is 65529.
  const auto f = open(data(kAbiName));
  auto area = nc::read_scaled_f32(f, "area");
  ASSERT_TRUE(area) << area.error().message();
  // Two's complement turns -7 into 65536 - 7 = 65529, and -6 into 65530, the last value kept. Were
  // the bounds left signed, [0, -6] would hold nothing and every cell would be masked.
  expect_same(area->values, {0.0f, 65529.0f, 65530.0f, NAN, NAN});
  // The HDF5 reader does its own reading, so the same rule is checked there: the top of the range
  // is kept and the cell after it masked.
  auto direct = nc::read_scaled_f32_hdf5(data("h5_plain.h5"), "area");
  ASSERT_TRUE(direct) << direct.error().message();
  expect_same(direct->values, {65530.0f, NAN, 7.0f});
}

TEST(SatelliteReads, WindowsEqualSlicesOfTheWhole) {
  const auto f = open(data(kAbiName));
  const auto whole = nc::read_scaled_f32(f, "CMI");
  ASSERT_TRUE(whole);
  // A fixed seed draws the same forty windows on every run, so a failure can be repeated.
  std::mt19937 rng(44);
  for (int n = 0; n < 40; ++n) {
    const std::size_t y0 = rng() % 6, x0 = rng() % 5;
    // Counts start at 1 and end at the grid's edge, so no window is empty or needs clipping: y0 =
    // 4 leaves ny as 1 or 2. Those two cases have tests of their own below.
    const std::size_t ny = 1 + rng() % (6 - y0), nx = 1 + rng() % (5 - x0);
    for (const bool direct : {false, true}) {
      auto w = direct ? nc::read_scaled_f32_hdf5_window(data(kAbiName), "CMI", y0, ny, x0, nx)
                      : nc::read_scaled_f32_window(f, "CMI", y0, ny, x0, nx);
      ASSERT_TRUE(w) << w.error().message();
      EXPECT_EQ(w->shape, (std::vector<std::size_t>{ny, nx}));
      std::vector<float> want;
      for (std::size_t r = y0; r < y0 + ny; ++r) {
        // Row 2, column 3 of the whole is value 2 * 5 + 3 = 13; pushing row by row gives the order
        // the window must have.
        for (std::size_t c = x0; c < x0 + nx; ++c) want.push_back(whole->values[r * 5 + c]);
      }
      expect_same(w->values, want);
      EXPECT_EQ(w->units, "K");
    }
  }
}

TEST(SatelliteReads, Errors) {
  const auto f = open(data(kAbiName));
  // A file opened from bytes has no path from which the HDF5 reader could try again, so a missing
  // name ends in the NetCDF view's own message.
  const auto bytes_file = [&] {
    std::ifstream in(data(kAbiName), std::ios::binary);
    std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), {});
    return std::move(*nc::open_goes_netcdf_lossy_bytes(b));
  }();
  struct Case {
    const char* what;
    nc::ReadResult<nc::ScaledVariable> got;
    std::string message;
  };
  // The reads run while this table is built. The zero-count cases fix the order of checks: an
  // empty window is refused before the name is looked up, so even an unknown name gets that
  // message. The rank cases ask for one cell, which gets them past the count check.
  const Case cases[] = {
      {"zero count", nc::read_scaled_f32_window(f, "CMI", 0, 0, 0, 5),
       "empty NetCDF window requested for CMI: y_count=0 x_count=5"},
      {"zero count before lookup", nc::read_scaled_f32_window(f, "nothing", 0, 3, 0, 0),
       "empty NetCDF window requested for nothing: y_count=3 x_count=0"},
      {"rank", nc::read_scaled_f32_window(f, "cube", 0, 1, 0, 1),
       "window reads require a 2D variable; cube has shape [1, 6, 5]"},
      {"hdf5 rank", nc::read_scaled_f32_hdf5_window(data("h5_plain.h5"), "cube", 0, 1, 0, 1),
       "window reads require a 2D HDF5 dataset; cube has shape [1, 2, 2]"},
      {"no path", nc::read_scaled_f32(bytes_file, "missing"), "variable not found: missing"},
      {"no path window", nc::read_scaled_f32_window(bytes_file, "missing", 0, 1, 0, 1),
       "variable not found: missing"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.what;
    EXPECT_EQ(c.got.error().message(), c.message) << c.what;
  }
  // Not listed, with a path: the HDF5 reader's own error.
  auto missing = nc::read_scaled_f32(f, "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), nc::SatelliteReadError::Kind::Hdf5);
  auto strings = nc::read_scaled_f32_hdf5(data("h5_plain.h5"), "names");
  ASSERT_FALSE(strings);
  // Only the start is compared, as what follows the colon depends on how the type is described.
  EXPECT_TRUE(strings.error().message().starts_with("unsupported HDF5 numeric dataset type for names: "))
      << strings.error().message();
  auto absent = nc::open_goes_netcdf_lossy(data("absent.nc"));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().message().starts_with("NetCDF read error: ")) << absent.error().message();
}

TEST(SatelliteReads, DirectHdf5Reads) {
  // An h5py file outside the NetCDF model: uint16 keeps 65535 as 65535 and masks it by its fill.
  const auto f = open(data("h5_plain.h5"));
  // The file is opened through the NetCDF view both times, so the whole read and the window read
  // must each cope with a file outside that model.
  for (const bool whole : {true, false}) {
    auto cmi = whole ? nc::read_scaled_f32(f, "CMI") : nc::read_scaled_f32_window(f, "CMI", 0, 2, 0, 3);
    ASSERT_TRUE(cmi) << cmi.error().message();
    EXPECT_EQ(cmi->name, "CMI");
    EXPECT_EQ(cmi->shape, (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(cmi->units, "1");
    // The masked cell keeps its place: values rise by 0.5 per cell, and the one after the gap is
    // 1.0, not 0.5.
    expect_same(cmi->values, {-1.0f, -0.5f, 0.0f, NAN, 1.0f, 1.5f});
  }
  // A dimension without a variable is an HDF5 dataset the NetCDF view does not list.
  const auto abi_file = open(data(kAbiName));
  // value_or(nullptr) makes a failed lookup and a null variable count alike as not listed. Without
  // this check the read below could succeed through the view and prove nothing about the HDF5
  // route.
  ASSERT_FALSE(abi_file.file.variable("orphan").value_or(nullptr));
  auto orphan = nc::read_scaled_f32(abi_file, "orphan");
  ASSERT_TRUE(orphan) << orphan.error().message();
  EXPECT_EQ(orphan->name, "orphan");
  EXPECT_EQ(orphan->shape, (std::vector<std::size_t>{3}));
}

// Whole reads of files opened from a path decode chunks straight into the scaled values; a file opened
// from bytes, and the window reads, take the general route. Both must give the same cells for every
// storage form (element types, byte orders, filters, edge chunks, chunks never written, 3-D).
TEST(SatelliteReads, WholeReadsOfEveryStorageFormAgreeWithTheGeneralRoute) {
  const std::string path = data("packed_layouts.nc");
  const auto mapped = open(path);
  // The direct route needs this handle. If it were absent, both reads below could take the general
  // route and the test would compare that route with itself.
  ASSERT_TRUE(mapped.hdf5.has_value());
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  const auto general = nc::open_goes_netcdf_lossy_bytes(bytes);
  ASSERT_TRUE(general) << general.error().message();
  const char* names[] = {"deflate_i2",    "shuffle_i2",       "signed_i2",   "shuffle_f4_be",
                         "chunked_u1",    "unsigned_i1",      "fletcher_i4", "big_u8",
                         "contiguous_f8", "contiguous_u2_be", "sparse_i2",   "cube_i2"};
  for (const char* name : names) {
    // expect_same reports only a cell number; the trace adds the variable's name to its failures.
    SCOPED_TRACE(name);
    auto fast = nc::read_scaled_f32(mapped, name);
    auto want = nc::read_scaled_f32(*general, name);
    ASSERT_TRUE(fast) << fast.error().message();
    ASSERT_TRUE(want) << want.error().message();
    EXPECT_EQ(fast->shape, want->shape);
    expect_same(fast->values, want->values);
    // Window reads accept two dimensions only, so a variable of another rank is compared by its
    // whole reads alone.
    if (want->shape.size() != 2) continue;
    // Seven rows by nine columns is the full grid. expect_same compares sizes first, so a window
    // that covered less would fail.
    auto window = nc::read_scaled_f32_window(mapped, name, 0, 7, 0, 9);
    ASSERT_TRUE(window) << window.error().message();
    expect_same(fast->values, window->values);
    // The direct HDF5 route: whole (fast) against a window covering everything (general).
    auto direct = nc::read_scaled_f32_hdf5(path, name);
    auto direct_window = nc::read_scaled_f32_hdf5_window(path, name, 0, 7, 0, 9);
    ASSERT_TRUE(direct) << direct.error().message();
    ASSERT_TRUE(direct_window) << direct_window.error().message();
    expect_same(direct->values, direct_window->values);
    // Ties the two pairs together: the HDF5 reader's values must also be those of the file opened
    // from bytes.
    expect_same(direct->values, want->values);
  }
  // A few cells by hand, so that both routes being wrong the same way shows too (scale 0.25, offset -3.5).
  struct Cell {
    const char* name;
    std::size_t index;
    float want;
  };
  // Indices are row * 9 + column. 4095 gives 4095 * 0.25 - 3.5 = 1020.25 and 65530 gives 16379.
  // Cells of a chunk never written are not masked: they hold -32767 and scale to -8195.25. Index 9
  // * 3 + 3 is the written chunk's far corner, while index 4 lies just past its right edge.
  const Cell cells[] = {
      {"deflate_i2", 0, NAN},                   // the fill -1
      {"deflate_i2", 1, -3.5f},                 // 0
      {"deflate_i2", 2, 4095 * 0.25f - 3.5f},   // 4095
      {"deflate_i2", 3, 65530 * 0.25f - 3.5f},  // -6 read unsigned: the top of [0, 65530]
      {"shuffle_i2", 3, 65530 * 0.25f - 3.5f},
      {"shuffle_f4_be", 9, NAN},                    // NaN
      {"shuffle_f4_be", 10, NAN},                   // infinity
      {"shuffle_f4_be", 11, NAN},                   // the fill 9
      {"sparse_i2", 1, 1 * 0.25f - 3.5f},           // written
      {"sparse_i2", 9 * 3 + 3, 15 * 0.25f - 3.5f},  // the last cell of the written chunk
      {"sparse_i2", 4, -32767 * 0.25f - 3.5f},      // never written: the storage's fill value
      {"sparse_i2", 62, -32767 * 0.25f - 3.5f},
  };
  for (const auto& c : cells) {
    // Reading by the mapped route is enough here, as the loop above has already held the other
    // routes to the same values.
    auto v = nc::read_scaled_f32(mapped, c.name);
    ASSERT_TRUE(v) << v.error().message();
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(v->values[c.index])) << c.name << " " << c.index;
    } else {
      EXPECT_EQ(v->values[c.index], c.want) << c.name << " " << c.index;
    }
  }
}

// A variable named by its group path is read from that group, not from a root variable of the same
// name: whole reads of a mapped file (chunks decoded directly), of a file opened from bytes (general
// route) and window reads.
TEST(SatelliteReads, GroupPathsReadTheGroupsVariable) {
  const std::string path = data("grouped.nc");
  const auto mapped = open(path);
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  const auto general = nc::open_goes_netcdf_lossy_bytes(bytes);
  ASSERT_TRUE(general) << general.error().message();
  const std::vector<float> root = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 2.5f};
  // Every cell is 50 above the root's, so a read from the wrong group shows in any cell, even in a
  // small window.
  const std::vector<float> sub = {50.0f, 50.5f, 51.0f, 51.5f, 52.0f, 52.5f};
  // Each variable is named with and without the leading slash; both spellings must reach the same
  // one.
  const std::pair<const char*, const std::vector<float>*> cases[] = {
      {"CMI", &root}, {"/CMI", &root}, {"sub/CMI", &sub}, {"/sub/CMI", &sub}};
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    for (const auto* file : {&mapped, &*general}) {
      auto whole = nc::read_scaled_f32(*file, name);
      ASSERT_TRUE(whole) << whole.error().message();
      EXPECT_EQ(whole->values, *want);
      auto window = nc::read_scaled_f32_window(*file, name, 1, 1, 1, 2);
      ASSERT_TRUE(window) << window.error().message();
      // The window starts at row 1, column 1 of a grid three columns wide, which is value 1 * 3 +
      // 1 = 4, and takes two cells.
      EXPECT_EQ(window->values, (std::vector<float>{(*want)[4], (*want)[5]}));
    }
  }
}

TEST(SatelliteReads, DamagedChunkFailsTheWholeRead) {
  // One byte of every stored chunk of "deflate_i2" overwritten: the read fails as the general route
  // fails, never with values.
  const std::string path = data("packed_layouts.nc");
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto h5 = hierkit::Hdf5File::open_with_options(path);
  ASSERT_TRUE(h5);
  auto dataset = h5->dataset("deflate_i2");
  ASSERT_TRUE(dataset);
  // The chunk index gives each stored chunk's offset and size in the file, so the damage hits
  // chunk data and leaves the headers whole; the file still has to open below.
  auto entries = dataset->collect_chunk_entries(std::nullopt);
  ASSERT_TRUE(entries);
  // XOR with a nonzero value always changes the byte. A chunk of 100 bytes is hit at its offset
  // plus 50, and at() throws if an entry points past the end of the file.
  for (const auto& e : **entries) bytes.at(e.address + e.size / 2) ^= 0x5a;
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path dir =
      fs::temp_directory_path() / fs::path("corvane_goes_chunk_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path target = dir / "damaged.nc";
  // The stream is a temporary, destroyed at the end of this statement; that flushes and closes the
  // file before it is opened again.
  std::ofstream(target, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const auto mapped = open(target.string());
  auto got = nc::read_scaled_f32(mapped, "deflate_i2");
  auto want = nc::read_scaled_f32(*nc::open_goes_netcdf_lossy_bytes(bytes), "deflate_i2");
  // Checks the damage itself first: if the general route could still read the variable, the
  // failures below would have nothing to be compared with.
  ASSERT_FALSE(want);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), want.error().message());
  auto direct = nc::read_scaled_f32_hdf5(target.string(), "deflate_i2");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind(), nc::SatelliteReadError::Kind::Hdf5);
  fs::remove_all(dir);
}

TEST(SatelliteReads, HugeWindowCountsAreClippedNotAllocated) {
  const auto f = open(data(kAbiName));
  constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();
  for (const bool direct : {false, true}) {
    // Start plus count wraps around here: 4 plus the largest size_t is 3. The count therefore has
    // to be cut to what is left after the start, 6 - 4 = 2 rows and 5 - 3 = 2 columns.
    auto w = direct ? nc::read_scaled_f32_hdf5_window(data(kAbiName), "CMI", 4, kHuge, 3, kHuge)
                    : nc::read_scaled_f32_window(f, "CMI", 4, kHuge, 3, kHuge);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->shape, (std::vector<std::size_t>{2, 2})) << direct;
    EXPECT_EQ(w->values.size(), 4u);
  }
}

TEST(SatelliteReads, DamagedFilesGiveErrors) {
  struct Fixture {
    std::string file;
    std::vector<const char*> names;
  };
  const Fixture fixtures[] = {
      {kAbiName, {"CMI", "x", "area", "orphan"}},
      {"packed_layouts.nc",
       {"deflate_i2", "shuffle_f4_be", "fletcher_i4", "contiguous_u2_be", "sparse_i2", "cube_i2"}},
  };
  const fs::path dir =
      fs::temp_directory_path() / fs::path("corvane_goes_reads_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const auto& fixture : fixtures) {
    std::ifstream in(data(fixture.file), std::ios::binary);
    const std::vector<std::uint8_t> good((std::istreambuf_iterator<char>(in)), {});
    // Every damaged copy takes the ABI name, even those of packed_layouts.nc, so that a name that
    // does not parse is not what ends the field read at the foot of the loop.
    const fs::path target = dir / kAbiName;
    // Seeded anew for each fixture, so its damage does not depend on the fixtures listed before
    // it.
    std::mt19937 rng(11);
    for (int n = 0; n < 60; ++n) {
      std::vector<std::uint8_t> bytes = good;
      // The first twenty rounds cut the file short by twentieths: round 0 leaves it empty, round
      // 10 half, round 19 all but a twentieth. The other forty keep the length and overwrite up to
      // forty bytes anywhere, headers included.
      if (n < 20) {
        bytes.resize(good.size() * static_cast<std::size_t>(n) / 20);
      } else {
        for (int k = 0; k < 40; ++k) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
      }
      std::ofstream(target, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      // Any outcome but a crash or a sanitizer report; a read that succeeds keeps shape and values agreed.
      if (auto f = nc::open_goes_netcdf_lossy(target.string())) {
        for (const char* name : fixture.names) {
          if (auto v = nc::read_scaled_f32(*f, name)) {
            // Damage may change the shape that is read, so the count is worked out from the shape
            // returned, not from the fixture's known one.
            std::size_t n_cells = 1;
            for (auto d : v->shape) n_cells *= d;
            EXPECT_EQ(v->values.size(), n_cells);
          }
          (void)nc::read_scaled_f32_window(*f, name, 1, 3, 1, 3);
          (void)nc::read_scaled_f32_hdf5(target.string(), name);
        }
      }
      (void)abi::read_goes_abi_field(target.string(), "CMI");
    }
  }
  fs::remove_all(dir);
}

TEST(SatelliteScenes, SmallScene) {
  auto scene = abi::read_goes_abi_scene(data(kAbiName));
  ASSERT_TRUE(scene) << scene.error().message();
  EXPECT_EQ(scene->product, "ABI-L2-CMIPC");
  EXPECT_EQ(scene->sector.kind, abi::AbiSector::Kind::Conus);
  EXPECT_EQ(scene->channel, 13);
  EXPECT_EQ(scene->satellite.as_str(), "G18");
  // Width is the column count, so the stored shape [6, 5] comes out as width 5 and height 6.
  EXPECT_EQ(scene->width, 5u);
  EXPECT_EQ(scene->height, 6u);
  // Coordinates pass through the scaled float read before they are widened, so the wanted value is
  // rounded to float as well. The first raw value is 0, which leaves the offset -0.024052f; the
  // double -0.024052 would not be equal.
  EXPECT_EQ(scene->x[0], static_cast<double>(static_cast<float>(0 * static_cast<double>(56e-6f) +
                                                                static_cast<double>(-0.024052f))));
  EXPECT_EQ(scene->perspective_point_height, 35786023.0);
  EXPECT_EQ(scene->semi_minor_axis, 6356752.31414);
  EXPECT_EQ(scene->longitude_of_projection_origin, -75.0);
  EXPECT_EQ(scene->sweep_angle_axis, abi::SweepAngleAxis::Y);  // " Y "
  auto field = abi::read_goes_abi_field(data(kAbiName), "CMI");
  ASSERT_TRUE(field) << field.error().message();
  EXPECT_EQ(field->variable, "CMI");
  EXPECT_EQ(field->values.size(), 30u);
  EXPECT_EQ(field->units, "K");
  auto wrong = abi::read_goes_abi_field(data(kAbiName), "cube");
  ASSERT_FALSE(wrong);
  // cube has 30 cells, as many as the grid, so it is refused for its shape and not its size. The
  // message gives the shape rows first but the grid as width by height.
  EXPECT_EQ(wrong.error().message(), "GOES ABI variable cube shape [1, 6, 5] does not match grid 5x6");
  // A name that does not parse fails before the file is opened (it does not exist).
  auto bad = abi::read_goes_abi_scene(data("not_a_goes_name.nc"));
  ASSERT_FALSE(bad);
  // Had the missing file been opened first, the error would start with "NetCDF read error", as it
  // does for absent.nc above; kind and text together show that the name was judged first.
  EXPECT_EQ(bad.error().kind(), nc::SatelliteReadError::Kind::Message);
  EXPECT_FALSE(bad.error().message().starts_with("NetCDF read error")) << bad.error().message();
}

TEST(SatelliteScenes, RealMesoscaleFile) {
  const fs::path real = corvane_test::shared_testdata_dir() / "goes" /
                        "OR_ABI-L2-CMIPM1-M3C01_G16_s20171931811268_e20171931811326_c20171931811382.nc";
  // The file is not among the repository's own fixtures, so its absence skips the test and does
  // not fail it.
  if (!fs::exists(real)) GTEST_SKIP() << "shared GOES data not present";
  auto scene = abi::read_goes_abi_scene(real.string());
  ASSERT_TRUE(scene) << scene.error().message();
  EXPECT_EQ(scene->sector.kind, abi::AbiSector::Kind::Mesoscale1);
  EXPECT_EQ(scene->satellite.as_str(), "G16");
  EXPECT_EQ(scene->channel, 1);
  EXPECT_EQ(scene->width, 1000u);
  EXPECT_EQ(scene->height, 1000u);
  EXPECT_EQ(scene->perspective_point_height, 35786023.0);
  EXPECT_EQ(scene->semi_major_axis, 6378137.0);
  EXPECT_EQ(scene->semi_minor_axis, 6356752.31414);
  EXPECT_EQ(scene->longitude_of_projection_origin, -89.5);
  // The small fixture expects sweep axis Y and this file X, so between them both values are seen
  // to come from the file.
  EXPECT_EQ(scene->sweep_angle_axis, abi::SweepAngleAxis::X);
  auto field = abi::read_goes_abi_field(real.string(), "CMI");
  ASSERT_TRUE(field) << field.error().message();
  EXPECT_EQ(field->values.size(), 1'000'000u);
  // Windows across chunk edges equal slices of the whole.
  const auto f = open(real.string());
  std::mt19937 rng(7);
  for (int n = 0; n < 6; ++n) {
    // Starts stop at 899 and counts at 100, so the last row or column reached is at most 998 and
    // no window is clipped on the 1000 by 1000 grid.
    const std::size_t y0 = rng() % 900, x0 = rng() % 900, ny = 1 + rng() % 100, nx = 1 + rng() % 100;
    auto w = nc::read_scaled_f32_window(f, "CMI", y0, ny, x0, nx);
    ASSERT_TRUE(w) << w.error().message();
    std::vector<float> want;
    for (std::size_t r = y0; r < y0 + ny; ++r) {
      // The slices come from the field read above, so this also holds read_goes_abi_field to the
      // window reader's values.
      for (std::size_t c = x0; c < x0 + nx; ++c) want.push_back(field->values[r * 1000 + c]);
    }
    expect_same(w->values, want);
  }
}

}  // namespace
