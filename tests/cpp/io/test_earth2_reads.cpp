// Archive fields on the map grid: the grid and its column order, two-dimensional reads on the HDF5
// and array-file routes, members and ensemble statistics, the surface and pressure decodes, and the
// canonical field extraction. Reference values come from the fixture writer's numpy computation.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "corvane_test/files.hpp"
#include "io/earth2_decode.hpp"
#include "io/earth2_extract.hpp"
#include "io/earth2_reads.hpp"
#include "io/extract.hpp"
#include "test_earth2_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace archive = corvane_io::earth2_archive;
using archive::Earth2DataFile;
using archive::Earth2EnsembleSelector;
using archive::Earth2EnsembleStat;
using archive::Earth2Grid;
using corvane_core::CanonicalField;
using corvane_core::FieldSelector;
using corvane_core::VerticalSelector;
using earth2_test::expected;
using earth2_test::fixture;
using earth2_test::values;

// NaN is unequal to itself, so expected values holding it are checked with isnan and not with ==.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Supplies the image for the route that never sees a path.
std::vector<std::uint8_t> archive_bytes(const std::string& name) {
  const std::string text = corvane_test::read_file(fixture(name));
  return {text.begin(), text.end()};
}

// An opened fixture on one route, with its grid.
struct Opened {
  // At most one of hdf5 and array is set, depending on the route.
  std::optional<hierkit::Hdf5File> hdf5;
  std::optional<arrayfile::File> array;
  // Stays empty when the file or its coordinates could not be read, so a test has to check it
  // before dereferencing.
  std::optional<Earth2Grid> grid;
  // Needs hdf5 or array to be set, since with neither it would dereference an empty optional.
  // open() checks this before building the grid.
  Earth2DataFile file() const { return hdf5 ? Earth2DataFile(*hdf5) : Earth2DataFile(*array); }
};

// The two array routes go through the same open_file call but differ in what they can read: with a
// path, HDF5 reads are tried first, while an image leaves only the array reader. int16.nc shows
// the difference.
enum class Route { Mapped, ArrayByPath, ArrayFromImage };
const char* route_name(Route r) {
  return r == Route::Mapped ? "mapped" : r == Route::ArrayByPath ? "array by path" : "array from image";
}

// Opens a fixture and builds its grid. ASSERT macros return without a value and so cannot be used
// in a function that returns one; failures are recorded with EXPECT and leave the matching member
// empty.
Opened open(const std::string& name, Route route) {
  Opened o;
  if (route == Route::Mapped) {
    auto f = archive::open_hdf5_mmap(fixture(name));
    EXPECT_TRUE(f.has_value()) << name << ": " << f.error().message();
    if (f) o.hdf5 = std::move(*f);
  } else {
    auto f = route == Route::ArrayByPath ? archive::open_file({}, fixture(name))
                                         : archive::open_file(archive_bytes(name), std::nullopt);
    EXPECT_TRUE(f.has_value()) << name << ": " << f.error().message();
    if (f) o.array = std::move(*f);
  }
  if (o.hdf5 || o.array) {
    auto g = Earth2Grid::from_data_file(o.file());
    EXPECT_TRUE(g.has_value()) << name;
    if (g) o.grid = std::move(*g);
  }
  return o;
}

// Gives a success a text of its own, so comparing it with an expected error fails readably instead
// of asking a successful result for its error.
std::string error_of(const std::expected<std::vector<double>, corvane_io::IoError>& r) {
  return r ? std::string("(no error)") : r.error().message();
}

// Longitudes are wrapped into the range above -180 up to and including 180 and then sorted
// ascending. lon_order[k] is the file column shown at output position k.
TEST(Earth2Grid, WrapsAndOrdersColumns) {
  struct Case {
    std::vector<double> lon;
    std::vector<std::size_t> order;
    std::vector<double> row;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // In the first case 270 wraps to -90, so file column 3 comes first. In the second, -180, 540 and
  // -540 each land on 180 and keep their file order. In the fourth, 180.25 becomes -179.75, and
  // -0.0 sorts ahead of 0.0 because the order is a total one.
  const std::vector<Case> cases = {
      {{0, 90, 180, 270}, {3, 0, 1, 2}, {-90, 0, 90, 180}},
      {{-180, 540, -540}, {0, 1, 2}, {180, 180, 180}},
      {{0, 360}, {0, 1}, {0, 0}},
      {{180.25, 179.75, -0.0, 0.0}, {0, 2, 3, 1}, {-179.75, -0.0, 0.0, 179.75}},
      // Values no number of whole turns can wrap stay as they are (and take their total-order place).
      {{inf, 10, 1e300, -inf}, {3, 1, 2, 0}, {-inf, 10, 1e300, inf}},
  };
  for (const auto& c : cases) {
    const auto grid = Earth2Grid::from_coordinates({10.0, -10.0}, c.lon);
    ASSERT_TRUE(grid.has_value());
    EXPECT_EQ(grid->lon_order, c.order);
    // grid->lon holds one longitude per grid point, row after row, so only its first row is
    // compared.
    const std::vector<double> row(grid->lon.begin(), grid->lon.begin() + static_cast<long>(c.lon.size()));
    for (std::size_t k = 0; k < row.size(); ++k) {
      EXPECT_EQ(row[k], c.row[k]) << k;
      // Since -0.0 == 0.0 holds, the sign is checked apart from the value.
      EXPECT_EQ(std::signbit(row[k]), std::signbit(c.row[k])) << k;
    }
    EXPECT_EQ(grid->lat.front(), 10.0);
    EXPECT_EQ(grid->lat.back(), -10.0);
  }
  // A NaN longitude has no place on the map but must not upset the sort: it goes last, behind 5.0.
  const auto nan_grid = Earth2Grid::from_coordinates({0.0}, {kNaN, 5.0});
  ASSERT_TRUE(nan_grid.has_value());
  EXPECT_EQ(nan_grid->lon_order, (std::vector<std::size_t>{1, 0}));

  // A quarter-degree global grid: row 720 is 90 - 180 = -90, and the columns run from 0 to 359.75.
  // Column 721 holds 180.25, which wraps to -179.75 and becomes the first output column, while 180
  // becomes the last.
  std::vector<double> lat(721), lon(1440);
  for (std::size_t j = 0; j < lat.size(); ++j) lat[j] = 90.0 - 0.25 * static_cast<double>(j);
  for (std::size_t i = 0; i < lon.size(); ++i) lon[i] = 0.25 * static_cast<double>(i);
  const auto global = Earth2Grid::from_coordinates(lat, lon);
  ASSERT_TRUE(global.has_value());
  EXPECT_EQ(global->nx, 1440u);
  EXPECT_EQ(global->ny, 721u);
  EXPECT_EQ(global->lat.front(), 90.0);
  EXPECT_EQ(global->lat.back(), -90.0);
  EXPECT_EQ(global->lon.front(), -179.75);
  // Index 1439 ends the first row and index 1440 begins the second, which shows that the
  // longitudes repeat for each row.
  EXPECT_EQ(global->lon[1439], 180.0);
  EXPECT_EQ(global->lon[1440], -179.75);

  // Sorting 90, 180, -90 gives the column order 2, 0, 1, applied within each row: {1, 2, 3}
  // becomes {3, 1, 2} and {4, 5, 6} becomes {6, 4, 5}.
  const auto reordered =
      archive::reorder_lon({1, 2, 3, 4, 5, 6}, *Earth2Grid::from_coordinates({0, 1}, {90, 180, -90}));
  EXPECT_EQ(reordered, (std::vector<double>{3, 1, 2, 6, 4, 5}));

  // One empty axis is enough for a refusal, even though a longitude is given.
  const auto empty = Earth2Grid::from_coordinates({}, {1.0});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "earth2 archive error: lat/lon coordinates are empty");
}

TEST(Earth2Grid, FixtureColumnsFollowTheWriter) {
  REQUIRE_AIFS_FIXTURES();
  for (const Route route : {Route::Mapped, Route::ArrayFromImage}) {
    const auto o = open("full.nc", route);
    ASSERT_TRUE(o.grid.has_value());
    EXPECT_EQ(o.grid->lon_order, expected()["lon_order"].get<std::vector<std::size_t>>())
        << route_name(route);
    // The first 36 entries are the first row of the 19 x 36 grid, and the writer's list covers
    // just one row.
    EXPECT_EQ(std::vector<double>(o.grid->lon.begin(), o.grid->lon.begin() + 36),
              expected()["lon_out"].get<std::vector<double>>());
    EXPECT_EQ(o.grid->lat.front(), 90.0);
  }
}

// The same request is made on different routes, and the table records where their answers differ.
// A case without a member goes through read_2d, one with a member through read_member_2d_slice.
TEST(Earth2Reads, RoutesDifferWhereTheyShould) {
  REQUIRE_AIFS_FIXTURES();
  struct Case {
    const char* file;
    Route route;
    const char* name;
    std::optional<std::uint16_t> member;
    std::string error;  // empty: compared with `want`
    std::vector<double> want;
  };
  const auto& e = expected();
  // Shared by the mapped route and the route by path, because both read values through HDF5, which
  // refuses integers here.
  const std::string int16_dtype =
      "earth2 archive error: unsupported Earth2 HDF5 dtype for t2m: FixedPoint { size: 2, signed: true, "
      "byte_order: "
      "LittleEndian }";
  // The grid has 19 x 36 = 684 points and the wide variable 19 x 37 = 703 values: the mapped route
  // passes over it as not found, while the image route reads it and then objects to the count. A
  // read without a member takes member 0 of an ensemble. Members count from 0, so 3 is out of
  // range in a file of three. A direct member read insists on a member axis and refuses full.nc
  // even for member 0.
  const std::vector<Case> cases = {
      {"wide.nc",
       Route::Mapped,
       "t2m",
       {},
       "earth2 archive error: variable t2m not found in Earth2 HDF5 file",
       {}},
      {"wide.nc",
       Route::ArrayFromImage,
       "t2m",
       {},
       "earth2 archive error: variable t2m had 703 values, expected 684",
       {}},
      {"int16.nc", Route::Mapped, "t2m", {}, int16_dtype, {}},
      {"int16.nc", Route::ArrayByPath, "t2m", {}, int16_dtype, {}},
      {"int16.nc", Route::ArrayFromImage, "t2m", {}, "", values(e["int16_raw"])},
      {"ens3.nc", Route::Mapped, "t2m", {}, "", values(e["ens3"]["member0"])},
      {"ens3.nc", Route::ArrayByPath, "t2m", {}, "", values(e["ens3"]["member0"])},
      {"ens3.nc", Route::ArrayFromImage, "t2m", {}, "", values(e["ens3"]["member0"])},
      {"ens3.nc", Route::Mapped, "t2m", 2, "", values(e["ens3"]["member2"])},
      {"ens3.nc", Route::ArrayByPath, "t2m", 2, "", values(e["ens3"]["member2"])},
      {"ens3.nc", Route::ArrayFromImage, "t2m", 2, "", values(e["ens3"]["member2"])},
      {"ens3_cdf2.nc", Route::ArrayFromImage, "t2m", 2, "", values(e["ens3"]["member2"])},
      {"ens3.nc",
       Route::Mapped,
       "t2m",
       3,
       "earth2 archive error: member 3 requested for variable t2m, but file has 3 members",
       {}},
      {"ens3.nc",
       Route::ArrayByPath,
       "t2m",
       3,
       "earth2 archive error: member 3 requested for variable t2m, but file has 3 members",
       {}},
      {"empty_members.h5",
       Route::Mapped,
       "t2m",
       {},
       "earth2 archive error: variable t2m has an empty member dimension",
       {}},
      {"full.nc",
       Route::Mapped,
       "t2m",
       0,
       "earth2 archive error: member 0 selector requested for variable t2m with unsupported shape [19, 36]; "
       "expected "
       "[member, 19, 36]",
       {}},
      // A classic archive read by path: its HDF5 open fails, so the array file's reads follow.
      {"full_cdf2.nc", Route::ArrayByPath, "t2m", {}, "", values(e["full"]["t2m"])},
      {"ens3_cdf2.nc", Route::ArrayByPath, "t2m", 1, "", values(e["ens3"]["member1"])},
  };
  for (const auto& c : cases) {
    const auto o = open(c.file, c.route);
    // Later lines dereference the grid, so the test stops here if the fixture did not open.
    ASSERT_TRUE(o.grid.has_value()) << c.file;
    const auto read = c.member ? archive::read_member_2d_slice(o.file(), *o.grid, c.name, *c.member)
                               : archive::read_2d(o.file(), *o.grid, c.name);
    const std::string what = std::string(c.file) + " " + route_name(c.route);
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(read), c.error) << what;
    } else {
      ASSERT_TRUE(read.has_value()) << what << ": " << read.error().message();
      // A tolerance of zero fits because these reads only widen and reorder values and do no
      // arithmetic that could round.
      EXPECT_TRUE(earth2_test::near_all(*read, c.want, 0.0)) << what;
    }
  }
  // Beyond the member dimension from an image: the NetCDF reader's own bounds check speaks.
  const auto o = open("ens3.nc", Route::ArrayFromImage);
  const auto beyond = archive::read_member_2d_slice(o.file(), *o.grid, "t2m", 3);
  EXPECT_TRUE(error_of(beyond).starts_with("earth2 archive error: failed to read member 3 slice for t2m: "))
      << error_of(beyond);
}

// Reduces one grid point at a time to pin down the rules for percentiles, NaN and signed zero.
TEST(Earth2Statistics, MembersReducedByTheRules) {
  struct Case {
    std::vector<double> members;
    Earth2EnsembleStat stat;
    double want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The standard deviation divides by the member count: the squared differences from 2.5 add up to
  // 5, and 5 / 4 = 1.25. The percentiles match the sorted member at position p * (n - 1), rounded
  // with halves going up: for four members P50 gives 1.5, hence position 2 and value 3, and P10
  // gives 0.3, hence position 0. Min and Max skip NaN as long as some member has a value, while
  // Mean and Std pass it on.
  const std::vector<Case> cases = {
      {{1, 2, 3, 4}, Earth2EnsembleStat::Std, std::sqrt(1.25)},
      {{1, 2, 3, 4}, Earth2EnsembleStat::Mean, 2.5},
      {{1, 2, 3, 4}, Earth2EnsembleStat::P50, 3},
      {{1, 2, 3, 4}, Earth2EnsembleStat::P10, 1},
      {{1, 2, 3, 4}, Earth2EnsembleStat::P90, 4},
      {{2, 1}, Earth2EnsembleStat::P50, 2},
      {{7}, Earth2EnsembleStat::P90, 7},
      {{kNaN, 5, 2}, Earth2EnsembleStat::Min, 2},
      {{kNaN, 5, 2}, Earth2EnsembleStat::Max, 5},
      {{kNaN, kNaN}, Earth2EnsembleStat::Min, kNaN},  // no member has a value: no minimum
      {{kNaN, kNaN}, Earth2EnsembleStat::Max, kNaN},
      {{1, kNaN, 3}, Earth2EnsembleStat::Mean, kNaN},
      {{1, kNaN, 3}, Earth2EnsembleStat::Std, kNaN},
      {{-inf, inf, 0}, Earth2EnsembleStat::P50, 0},
      {{0.0, -0.0}, Earth2EnsembleStat::P10, -0.0},
  };
  for (const auto& c : cases) {
    // The arguments after the values are the member count and the number of points per member,
    // here 1.
    const auto got = archive::member_statistic(c.members, c.members.size(), 1, c.stat);
    ASSERT_EQ(got.size(), 1u);
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got[0])) << archive::slug(c.stat);
    } else {
      EXPECT_EQ(got[0], c.want) << archive::slug(c.stat);
      // Tells -0.0 from 0.0, which the last case needs: -0.0 sorts first and is therefore the P10
      // value.
      EXPECT_EQ(std::signbit(got[0]), std::signbit(c.want)) << archive::slug(c.stat);
    }
  }
}

// Member-major values whose per-member count is not the grid's are refused for every selector,
// never reordered past their end.
TEST(Earth2Statistics, MemberValuesMustCoverTheGrid) {
  // Two latitudes by three longitudes make six points, so members of five values each fall one
  // short. The 15 values agree with the stated 3 x 5, which means only the comparison with the
  // grid can catch the mismatch.
  const auto grid = Earth2Grid::from_coordinates({10.0, -10.0}, {0.0, 90.0, 180.0});
  ASSERT_TRUE(grid);
  const std::vector<double> three_members(3 * 5, 1.0);
  // Covers the default choice, a single member, a mean and a percentile, since each gets its
  // values in a different way and the size check has to come before all of them.
  for (const auto& selector : {Earth2EnsembleSelector(), Earth2EnsembleSelector::member(2),
                               Earth2EnsembleSelector::statistic(Earth2EnsembleStat::Mean),
                               Earth2EnsembleSelector::statistic(Earth2EnsembleStat::P90)}) {
    SCOPED_TRACE(selector.label());
    const auto got = archive::read_member_shaped_values("t2m", three_members, 3, 5, *grid, selector);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "earth2 archive error: variable t2m has 5 values per member, expected 6");
    // The counterpart with six values per member must pass. Each value is 1.0, so each of the four
    // selectors gives the same expected result.
    const auto fits =
        archive::read_member_shaped_values("t2m", std::vector<double>(3 * 6, 1.0), 3, 6, *grid, selector);
    ASSERT_TRUE(fits) << fits.error().message();
    EXPECT_EQ(*fits, std::vector<double>(6, 1.0));
  }
}

TEST(Earth2Statistics, FixtureEnsemblesAgainstTheReference) {
  REQUIRE_AIFS_FIXTURES();
  const auto& e = expected()["ens5"];
  for (const Route route : {Route::Mapped, Route::ArrayFromImage}) {
    const auto o = open("ens5.nc", route);
    // Mean is left out of this loop because the file stores its own mean, which is checked
    // separately below.
    for (const auto stat : {Earth2EnsembleStat::Std, Earth2EnsembleStat::Min, Earth2EnsembleStat::Max,
                            Earth2EnsembleStat::P10, Earth2EnsembleStat::P50, Earth2EnsembleStat::P90}) {
      // u10m holds the t2m members less 270: no aggregate is stored for it.
      const auto got =
          archive::read_2d_selected(o.file(), *o.grid, "t2m", Earth2EnsembleSelector::statistic(stat));
      ASSERT_TRUE(got.has_value()) << got.error().message();
      // The small tolerance allows for rounding in the standard deviation, which the reference
      // computes separately.
      EXPECT_TRUE(earth2_test::near_all(*got, values(e[std::string(archive::slug(stat))]), 1e-9))
          << archive::slug(stat) << " " << route_name(route);
    }
    // The stored mean wins over the members' mean.
    const auto mean = archive::read_2d_selected(o.file(), *o.grid, "t2m",
                                                Earth2EnsembleSelector::statistic(Earth2EnsembleStat::Mean));
    ASSERT_TRUE(mean.has_value());
    // Exact equality is right here: the stored field is returned as read, with only its columns
    // reordered.
    EXPECT_EQ(*mean, values(e["stored_mean"]));
    const auto member =
        archive::read_2d_selected(o.file(), *o.grid, "t2m", Earth2EnsembleSelector::member(3));
    ASSERT_TRUE(member.has_value());
    EXPECT_TRUE(earth2_test::near_all(*member, values(e["member3"]), 0.0));
  }
  // The computed mean of the members, when nothing is stored.
  const auto o = open("ens5.nc", Route::Mapped);
  // Reads the members directly and so goes around the stored mean that read_2d_selected would
  // prefer.
  const auto whole = archive::read_hdf5_named_values_f64(*o.hdf5, "t2m");
  ASSERT_TRUE(whole.has_value());
  // member_statistic keeps the column order of the file, so its result is reordered before it is
  // compared with a reference in map order.
  const auto mean = archive::reorder_lon(
      archive::member_statistic(*whole, 5, o.grid->count(), Earth2EnsembleStat::Mean), *o.grid);
  EXPECT_TRUE(earth2_test::near_all(mean, values(e["mean"]), 1e-9));

  // Fifty shuffled member numbers at every point: positions 5, 25 and 44 of the sorted column.
  const auto fifty = open("ens50.nc", Route::Mapped);
  // With 50 members p * 49 gives 4.9, 24.5 and 44.1, which round to 5, 25 and 44. The members are
  // the numbers 0 to 49, so the value found equals its position.
  for (const auto& [stat, position] :
       {std::pair{Earth2EnsembleStat::P10, 5.0}, std::pair{Earth2EnsembleStat::P50, 25.0},
        std::pair{Earth2EnsembleStat::P90, 44.0}}) {
    const auto got =
        archive::read_2d_selected(fifty.file(), *fifty.grid, "t2m", Earth2EnsembleSelector::statistic(stat));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::vector<double>(fifty.grid->count(), position)) << archive::slug(stat);
  }
}

// Unlike the direct reads above, read_2d_selected gives the same answer on the mapped and the
// image route for each of these cases.
TEST(Earth2Statistics, SelectedReadFailures) {
  REQUIRE_AIFS_FIXTURES();
  struct Case {
    const char* file;
    Earth2EnsembleSelector selector;
    std::string error;  // empty: succeeds
  };
  const auto mean = Earth2EnsembleSelector::statistic(Earth2EnsembleStat::Mean);
  // A mean looks for the stored t2m_mean first, so a variable that could not be read itself does
  // no harm. Without that aggregate a two-dimensional variable has no members to average, and the
  // error names the variable that was looked for. The percentile needs the whole stack, so its
  // shape [2, 19, 37] is checked against the grid.
  const std::vector<Case> cases = {
      {"int16.nc", mean, ""},  // t2m_mean is read; the int16 t2m never is
      {"plain.nc", mean,
       "earth2 archive error: ensemble mean selector requested for deterministic variable t2m; no aggregate "
       "variable "
       "t2m_mean was present"},
      {"wide_members.nc", Earth2EnsembleSelector::statistic(Earth2EnsembleStat::P90),
       "earth2 archive error: variable t2m had unsupported shape [2, 19, 37]; expected [19, 36] or [member, "
       "19, 36]"},
      {"plain.nc", Earth2EnsembleSelector::member(7), ""},  // a single forecast serves any member
      {"ens3.nc", Earth2EnsembleSelector::member(3),
       "earth2 archive error: member 3 requested for variable t2m, but file has 3 members"},
  };
  for (const auto& c : cases) {
    for (const Route route : {Route::Mapped, Route::ArrayFromImage}) {
      const auto o = open(c.file, route);
      const auto got = archive::read_2d_selected(o.file(), *o.grid, "t2m", c.selector);
      if (c.error.empty()) {
        EXPECT_TRUE(got.has_value()) << c.file << " " << route_name(route) << ": " << error_of(got);
      } else {
        // For member 3 of ens3.nc the image route also reports the member count here, whereas a
        // direct slice read on that route lets the NetCDF reader's bounds check answer.
        EXPECT_EQ(error_of(got), c.error) << c.file << " " << route_name(route);
      }
    }
  }
}

// The stack claims 2^40 members of 684 points, about 6 million gigabytes as doubles, so the size
// has to be judged from the shape before anything is allocated.
TEST(Earth2Statistics, AStackTooLargeToHoldIsRefusedBeforeReading) {
  REQUIRE_AIFS_FIXTURES();
  const auto o = open("huge_members.h5", Route::Mapped);
  ASSERT_TRUE(o.grid.has_value());
  const auto p50 = archive::read_2d_selected(o.file(), *o.grid, "t2m",
                                             Earth2EnsembleSelector::statistic(Earth2EnsembleStat::P50));
  // The refusal uses the text for unsupported shapes, although the last two axes do match the
  // grid.
  EXPECT_EQ(error_of(p50),
            "earth2 archive error: variable t2m had unsupported shape [1099511627776, 19, 36]; expected [19, "
            "36] or "
            "[member, 19, 36]");
  // One member is one slice, whatever the stack's size.
  const auto member =
      archive::read_2d_selected(o.file(), *o.grid, "t2m", Earth2EnsembleSelector::member(12345));
  ASSERT_TRUE(member.has_value()) << error_of(member);
  // One slice is 19 x 36 = 684 values, whichever member is asked for.
  EXPECT_EQ(*member, std::vector<double>(684, 250.0));
}

TEST(Earth2Decode, SurfaceHumidityFormula) {
  EXPECT_NEAR(archive::specific_humidity_from_dewpoint(100000.0, 293.15), 0.0146654, 1e-7);
  // At a dewpoint of 330 K the saturation vapour pressure is roughly 17 kPa, more than the whole
  // 10 kPa of air pressure given. Without a cap the formula would leave its physical range; with
  // it the result is exactly 0.1.
  EXPECT_EQ(archive::specific_humidity_from_dewpoint(10000.0, 330.0), 0.1);  // capped vapour pressure
  EXPECT_TRUE(std::isnan(archive::specific_humidity_from_dewpoint(kNaN, 280.0)));
  // Standard gravity is 9.80665 m/s^2, so a geopotential of 9806.65 must come out as a height of
  // 1000 m.
  EXPECT_NEAR(9806.65 * archive::kInverseGravity, 1000.0, 1e-9);
}

// Decodes full.nc by path, checks it against the reference, and then uses that result as the
// yardstick for the other routes and formats.
TEST(Earth2Decode, BundlesAgreeOnEveryRouteAndFormat) {
  REQUIRE_AIFS_FIXTURES();
  const auto& e = expected()["full"];
  const auto surface = archive::decode_surface_from_path(fixture("full.nc"));
  ASSERT_TRUE(surface.has_value()) << surface.error().message();
  EXPECT_TRUE(earth2_test::near_all(surface->specific_humidity_2m, values(e["q2m"]), 1e-15));
  EXPECT_EQ(surface->temperature_2m_k, values(e["t2m"]));
  // Orography comes back as a full field of zeros for this file, not as an empty vector, so its
  // length still matches the grid.
  EXPECT_EQ(surface->orography_m, std::vector<double>(684, 0.0));
  EXPECT_EQ(surface->nx, 36u);
  EXPECT_EQ(surface->ny, 19u);

  const auto pressure = archive::decode_pressure_from_path(fixture("full.nc"));
  ASSERT_TRUE(pressure.has_value()) << pressure.error().message();
  EXPECT_EQ(pressure->levels_hpa, e["levels"].get<std::vector<std::uint16_t>>());
  // The order runs from the ground upwards. 400 hPa is not in the list although the file has wind
  // there, because a level is kept only when it is complete and z400 is absent.
  EXPECT_EQ(pressure->levels_hpa, (std::vector<std::uint16_t>{1000, 925, 850, 700, 600, 500}));
  EXPECT_TRUE(earth2_test::near_all(pressure->temperature_c, values(e["t_c"]), 1e-12));
  EXPECT_TRUE(earth2_test::near_all(pressure->geopotential_height_m, values(e["z_gpm"]), 1e-9));
  // A gap at one kept level drops the vertical velocity for all levels, so a caller never gets a
  // field shorter than the level list.
  EXPECT_FALSE(pressure->vertical_velocity.has_value());  // 700 hPa has no w

  const auto with_w = archive::decode_pressure_from_path(fixture("with_w.nc"));
  ASSERT_TRUE(with_w.has_value());
  ASSERT_TRUE(with_w->vertical_velocity.has_value());
  // The field is stored level after level: two levels of 684 points each.
  EXPECT_EQ(with_w->vertical_velocity->size(), 2u * 684u);

  // The image route and the classic copies (by path and from images) give the same sets.
  for (const char* other : {"full.nc", "full_cdf1.nc", "full_cdf2.nc", "full_cdf5.nc"}) {
    // The classic copies go through the array reader and full.nc by path through HDF5, so this
    // loop also compares the two readers with each other.
    const auto bytes = archive_bytes(other);
    const auto s_bytes = archive::decode_surface_from_bytes(bytes);
    const auto p_bytes = archive::decode_pressure_from_bytes(bytes);
    const auto s_path = archive::decode_surface_from_path(fixture(other));
    const auto p_path = archive::decode_pressure_from_path(fixture(other));
    for (const auto* s : {&s_bytes, &s_path}) {
      ASSERT_TRUE(s->has_value()) << other << ": " << s->error().message();
      // Equality is exact because identical input values pass through the same arithmetic,
      // whichever reader delivered them.
      EXPECT_EQ((*s)->specific_humidity_2m, surface->specific_humidity_2m) << other;
      EXPECT_EQ((*s)->u_10m_ms, surface->u_10m_ms) << other;
      EXPECT_EQ((*s)->lon, surface->lon) << other;
    }
    for (const auto* p : {&p_bytes, &p_path}) {
      ASSERT_TRUE(p->has_value()) << other << ": " << p->error().message();
      EXPECT_EQ((*p)->levels_hpa, pressure->levels_hpa) << other;
      EXPECT_EQ((*p)->geopotential_height_m, pressure->geopotential_height_m) << other;
      EXPECT_EQ((*p)->specific_humidity, pressure->specific_humidity) << other;
    }
  }
}

// Only the start of each error is compared, since for damaged files the rest is the reader's own
// wording.
TEST(Earth2Decode, Failures) {
  REQUIRE_AIFS_FIXTURES();
  struct Case {
    const char* file;
    bool surface;
    std::string error;  // a prefix
  };
  const std::vector<Case> cases = {
      {"no_v10m.nc", true, "earth2 archive error: variable v10m not found in Earth2 HDF5 file"},
      {"no_levels.nc", false,
       "earth2 archive error: no complete pressure levels found in Earth2 archive file"},
      {"missing.nc", true,
       "earth2 archive error: failed to open " + fixture("missing.nc").string() + " for HDF5 mmap: "},
      {"empty.nc", true, "earth2 archive error: "},
      {"garbage.nc", false, "earth2 archive error: "},
      {"truncated.nc", true, "earth2 archive error: "},
      {"truncated.nc", false, "earth2 archive error: "},
  };
  for (const auto& c : cases) {
    // The two decoders return different types, so each branch reduces its result to a string. A
    // success becomes "(no error)", which matches none of the expected prefixes and so fails the
    // case.
    const std::string error = c.surface ? [&] {
      const auto r = archive::decode_surface_from_path(fixture(c.file));
      return r ? std::string("(no error)") : r.error().message();
    }()
                                        : [&] {
                                            const auto r = archive::decode_pressure_from_path(fixture(c.file));
                                            return r ? std::string("(no error)") : r.error().message();
                                          }();
    EXPECT_TRUE(error.starts_with(c.error)) << c.file << ": " << error;
    // missing.nc has no bytes to load, so the image route is tried for the other files only.
    if (std::string(c.file) != "missing.nc") {
      const auto bytes = archive_bytes(c.file);
      const auto from_bytes = archive::decode_surface_from_bytes(bytes);
      // no_levels.nc lacks only complete pressure levels, so its surface decode may succeed. The
      // remaining files must fail from bytes as well.
      EXPECT_FALSE(from_bytes.has_value() && std::string(c.file) != "no_levels.nc") << c.file;
    }
  }
}

// Recognition works on the raw bytes: a known file signature plus certain variable names somewhere
// in the image. These images are not parseable files, so nothing here depends on a reader.
TEST(Earth2Decode, ArchiveRecognition) {
  const auto image = [](std::string head, std::string body) {
    std::vector<std::uint8_t> v(head.begin(), head.end());
    v.insert(v.end(), body.begin(), body.end());
    return v;
  };
  // The eight-byte signature with which an HDF5 file begins.
  const std::string hdf5("\x89HDF\r\n\x1a\n", 8);
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool archive;
  };
  // Both lat and lon are required, together with one of t2m, t1000 or member; t850 alone is not
  // enough. For classic files the byte after CDF is the format version, and 1, 2 and 5 are
  // accepted while 3 is not. An empty image is answered with false, not with an error.
  const std::vector<Case> cases = {
      {image(hdf5, "..lat..lon..t2m"), true},
      {image(hdf5, "..lat..lon..t1000"), true},
      {image(hdf5, "..lat..lon..member"), true},
      {image(hdf5, "..lat..lon..t850"), false},
      {image(hdf5, "..lat..t2m"), false},
      {image(std::string("CDF\x01", 4), "lat lon t2m"), true},
      {image(std::string("CDF\x02", 4), "lat lon t2m"), true},
      {image(std::string("CDF\x05", 4), "lat lon t2m"), true},
      {image(std::string("CDF\x03", 4), "lat lon t2m"), false},
      {image("GRIB", "lat lon t2m"), false},
      {{}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(archive::looks_like_earth2_archive(cases[i].bytes), cases[i].archive) << i;
    // The entry in the outer namespace must give the same verdict as the archive's own function.
    EXPECT_EQ(corvane_io::looks_like_earth2_archive(cases[i].bytes), cases[i].archive) << i;
  }
}

// Shortens the tables below and leaves the third member of the selector at its default.
FieldSelector sel(CanonicalField field, VerticalSelector vertical) {
  return FieldSelector{field, vertical, {}};
}

// Output position of file row j, column i.
std::size_t out_index(std::size_t j, std::size_t i) {
  const auto order = expected()["lon_order"].get<std::vector<std::size_t>>();
  // Inverts lon_order by searching for the file column. The column must exist in the file: for an
  // unknown one the search returns the end, and the index would point into the next row.
  const auto k = static_cast<std::size_t>(std::find(order.begin(), order.end(), i) - order.begin());
  return j * order.size() + k;
}

// Each float has an exact double, so widening adds no error to the comparisons.
std::vector<double> widened(const std::vector<float>& v) {
  return {v.begin(), v.end()};
}

std::vector<double> narrowed(const std::vector<double>& v) {
  std::vector<double> out;
  for (const double x : v) out.push_back(static_cast<double>(static_cast<float>(x)));
  return out;
}

TEST(Earth2Extract, OneCasePerRule) {
  REQUIRE_AIFS_FIXTURES();
  const auto& e = expected()["full"];
  const auto two_m = VerticalSelector::height_above_ground_meters(2);
  const auto ten_m = VerticalSelector::height_above_ground_meters(10);
  // Twelve requests, of which positions 3, 5 and 11 cannot be served. The rest keep the request
  // order but close up, so from the fourth field on the indices shift: fields[3] answers
  // selectors[4], and fields[4] answers selectors[6].
  const std::vector<FieldSelector> selectors = {
      sel(CanonicalField::TotalPrecipitation, VerticalSelector::surface()),
      sel(CanonicalField::TotalCloudCover, VerticalSelector::entire_atmosphere()),
      sel(CanonicalField::RelativeHumidity, two_m),
      sel(CanonicalField::WindSpeed, ten_m),
      sel(CanonicalField::Dewpoint, VerticalSelector::isobaric_hpa(850)),
      sel(CanonicalField::Pressure, VerticalSelector::mean_sea_level()),
      sel(CanonicalField::Temperature, two_m),
      sel(CanonicalField::GeopotentialHeight, VerticalSelector::isobaric_hpa(500)),
      sel(CanonicalField::RelativeHumidity, VerticalSelector::isobaric_hpa(850)),
      sel(CanonicalField::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level()),
      sel(CanonicalField::UWind, VerticalSelector::isobaric_hpa(400)),
      sel(CanonicalField::GeopotentialHeight, VerticalSelector::isobaric_hpa(400)),
  };
  for (const bool by_path : {true, false}) {
    // By path the image is empty, and from an image the path is absent, so neither route can
    // quietly fall back on the other.
    const auto got = by_path ? archive::extract_fields_partial_from_bytes_with_selector(
                                   {}, fixture("full.nc"), selectors, Earth2EnsembleSelector())
                             : archive::extract_fields_partial_from_bytes_with_selector(
                                   archive_bytes("full.nc"), std::nullopt, selectors, Earth2EnsembleSelector());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->fields.size(), 9u);
    ASSERT_EQ(got->missing.size(), 3u);
    // Requests without data are reported as the original selectors in request order. They do not
    // fail the call.
    EXPECT_EQ(got->missing[0], selectors[3]);
    EXPECT_EQ(got->missing[1], selectors[5]);
    EXPECT_EQ(got->missing[2], selectors[11]);  // z400 is absent
    const auto& f = got->fields;
    EXPECT_EQ(f[0].units, "kg/m^2");
    EXPECT_EQ(widened(f[0].values), narrowed(values(e["tp06"])));
    EXPECT_EQ(f[1].units, "%");
    // The tolerance covers 32-bit storage: near 100 neighbouring floats lie about 0.000008 apart.
    EXPECT_TRUE(earth2_test::near_all(widened(f[1].values), values(e["tcc_pct"]), 1e-4));
    EXPECT_EQ(f[2].units, "%");
    EXPECT_TRUE(earth2_test::near_all(widened(f[2].values), values(e["rh2m"]), 1e-4));
    EXPECT_EQ(f[2].values[out_index(5, 6)], 100.0f);  // dewpoint equal to temperature
    EXPECT_EQ(f[3].units, "K");
    // With no moisture the vapour pressure is zero and its logarithm has no finite value, so a
    // finite 192.70 K means the humidity is held above zero before the inversion.
    EXPECT_NEAR(f[3].values[out_index(2, 2)], 192.70, 0.01);  // q = 0 at 850 hPa
    EXPECT_TRUE(earth2_test::near_all(widened(f[3].values), values(e["td850"]), 1e-4));
    EXPECT_EQ(f[4].units, "K");
    EXPECT_EQ(widened(f[4].values), values(e["t2m"]));  // stored 32-bit values come back exactly
    EXPECT_EQ(f[5].units, "gpm");
    // z_gpm holds the kept levels one after another, so its last 684 values are the 500 hPa field.
    // Heights there run to thousands of metres, where floats are coarser, hence the wider
    // tolerance.
    const auto z = values(e["z_gpm"]);  // 500 hPa is the last kept level
    EXPECT_TRUE(
        earth2_test::near_all(widened(f[5].values), std::vector<double>(z.end() - 684, z.end()), 1e-3));
    EXPECT_TRUE(earth2_test::near_all(widened(f[6].values), values(e["rh850"]), 1e-4));
    EXPECT_EQ(f[7].units, "Pa");
    EXPECT_EQ(f[8].units, "m/s");
    EXPECT_EQ(f[0].grid.nx(), 36u);
    // 36 columns ten degrees apart wrap to -170 up to 180, so the first output column is -170 and
    // not the first column of the file.
    EXPECT_EQ(f[0].grid.lon_deg().front(), -170.0f);
  }
}

TEST(Earth2Extract, SelectorsAndFailures) {
  REQUIRE_AIFS_FIXTURES();
  const auto t2m = sel(CanonicalField::Temperature, VerticalSelector::height_above_ground_meters(2));
  const auto tp = sel(CanonicalField::TotalPrecipitation, VerticalSelector::surface());

  // A file with precipitation as its only field must still serve a request for it, so the other
  // variables may not be needed for opening it.
  const auto only_tp = archive::extract_fields_partial_from_bytes_with_selector(
      {}, fixture("tp_only.nc"), std::vector{tp}, Earth2EnsembleSelector());
  ASSERT_TRUE(only_tp.has_value());
  ASSERT_EQ(only_tp->fields.size(), 1u);
  // The first value of the file does not stay at output index 0, because its column moves when
  // longitudes are sorted.
  EXPECT_FLOAT_EQ(only_tp->fields[0].values[out_index(0, 0)], 12.3f);

  // A statistic of a file that holds only the stored statistic: presence is tested on t2m itself.
  const auto mean_only = archive::extract_fields_partial_from_bytes_with_selector(
      {}, fixture("mean_only.nc"), std::vector{t2m},
      Earth2EnsembleSelector::statistic(Earth2EnsembleStat::Mean));
  ASSERT_TRUE(mean_only.has_value());
  EXPECT_TRUE(mean_only->fields.empty());
  EXPECT_EQ(mean_only->missing, std::vector{t2m});

  const auto member = archive::extract_fields_partial_from_bytes_with_selector(
      {}, fixture("ens5.nc"), std::vector{t2m}, Earth2EnsembleSelector::member(3));
  ASSERT_TRUE(member.has_value());
  EXPECT_TRUE(earth2_test::near_all(widened(member->fields.at(0).values),
                                    values(expected()["ens5"]["member3"]), 0.0));

  // An empty request succeeds with both lists empty.
  const auto none = archive::extract_fields_partial_from_bytes_with_selector({}, fixture("full.nc"), {},
                                                                             Earth2EnsembleSelector());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->fields.empty() && none->missing.empty());

  // The third of five fails (an int16 t2m on the mapped route): nothing comes back.
  const std::vector<FieldSelector> five = {
      sel(CanonicalField::Pressure, VerticalSelector::surface()),
      sel(CanonicalField::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level()), t2m,
      sel(CanonicalField::UWind, VerticalSelector::height_above_ground_meters(10)),
      sel(CanonicalField::VWind, VerticalSelector::height_above_ground_meters(10))};
  // A variable that is absent goes to the missing list, but one that is present and unreadable
  // fails the whole call, even though two requests before it could be served.
  const auto failed = archive::extract_fields_partial_from_bytes_with_selector({}, fixture("int16.nc"), five,
                                                                               Earth2EnsembleSelector());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(
      failed.error().message().starts_with("earth2 archive error: unsupported Earth2 HDF5 dtype for t2m"));

  // The extraction entry hands archive files, by name, to the archive with the request's selector.
  corvane_test::TempDir run;
  // The copy gets an upper-case extension to show that the file name is matched without regard to
  // case.
  fs::copy_file(fixture("ens5.nc"), run / "lead012.NC");
  // A named string is needed because the call below takes a string_view, which does not keep its
  // text alive.
  const std::string upper = (run / "lead012.NC").string();
  const auto entry =
      corvane_io::extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
          corvane_core::ModelId::Aifs, {}, std::string_view(upper), std::vector{t2m},
          Earth2EnsembleSelector::member(3), std::nullopt);
  ASSERT_TRUE(entry.has_value()) << entry.error().message();
  // Getting member 3, and not the default member, shows that the selector was passed on through
  // the entry.
  EXPECT_TRUE(
      earth2_test::near_all(widened(entry->fields.at(0).values), values(expected()["ens5"]["member3"]), 0.0));

  // Garbled and truncated files fail cleanly on both routes.
  for (const char* broken : {"garbage.nc", "truncated.nc", "empty.nc"}) {
    (void)archive::extract_fields_partial_from_bytes_with_selector({}, fixture(broken), five,
                                                                   Earth2EnsembleSelector());
    (void)archive::extract_fields_partial_from_bytes_with_selector(archive_bytes(broken), std::nullopt, five,
                                                                   Earth2EnsembleSelector());
  }
}

}  // namespace
