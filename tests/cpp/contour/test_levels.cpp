// Levels, bins and the validation texts of the contour library.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "contour/field.hpp"
#include "contour/geometry.hpp"
#include "contour/grid.hpp"
#include "contour/levels.hpp"

namespace corvane_contour {
namespace {

// Checks how contour levels, level bins, projected grids, scalar fields and point keys treat valid
// and invalid input. Each create call returns either a value or an error, so a test asserts which
// one it got before reading it. Error texts are compared whole, so a change of wording or number
// format in the library fails here. Grids are built first because a field is created from a grid
// and its values are counted against it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ContourLevels, ValidationTexts) {
  struct Case {
    std::vector<double> values;
    const char* message;
  };
  // The order check names the first offending neighbours: in {0, 2.5, 2.25} the pair 0 and 2.5
  // passes, so indices 1 and 2 are reported. Equal neighbours fail too.
  const Case cases[] = {
      {{}, "at least one contour level is required"},
      {{1, 1}, "levels must be strictly ascending; values at 0 and 1 were 1 and 1"},
      {{1, kNaN}, "level at index 1 was not finite: NaN"},
      {{0.5, 2, -kInf}, "level at index 2 was not finite: -inf"},
      // Finiteness is checked over the whole list before the order.
      {{3, 2, kNaN}, "level at index 2 was not finite: NaN"},
      {{0, 2.5, 2.25}, "levels must be strictly ascending; values at 1 and 2 were 2.5 and 2.25"},
  };
  for (const Case& c : cases) {
    auto levels = ContourLevels::create(c.values);
    ASSERT_FALSE(levels.has_value());
    EXPECT_EQ(levels.error().message(), c.message);
  }
  // A single level is enough here, whereas bins need two thresholds.
  EXPECT_TRUE(ContourLevels::create({-1.0}).has_value());
}

TEST(LevelBins, ValidationTexts) {
  // Two thresholds are needed even in Both mode, where one alone would already separate two
  // open-ended ranges.
  auto one = LevelBins::with_extend({5.0}, ExtendMode::Both);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().message(), "at least two thresholds are required to form bins");
  auto bad = LevelBins::with_extend({0.0, 10.0, 10.0}, ExtendMode::Neither);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "levels must be strictly ascending; values at 1 and 2 were 10 and 10");
}

// Renders bins as interval text so that the tables read like the intervals they stand for.
std::string describe(const LevelBin& b) {
  // Finite bounds are cut to int, so thresholds in these tables must be whole numbers: 2.5 would
  // read as 2.
  auto bound = [](const BinBound& x) {
    switch (x.kind) {
      case BinBound::Kind::NegInfinity:
        return std::string("-inf");
      case BinBound::Kind::PosInfinity:
        return std::string("+inf");
      default:
        return std::to_string(static_cast<int>(x.value));
    }
  };
  // The opening bracket follows from the bound being finite, while the closing one shows the
  // stored include_upper flag.
  return (b.lower.is_finite() ? "[" : "(") + bound(b.lower) + "," + bound(b.upper) +
         (b.include_upper ? "]" : ")");
}

TEST(LevelBins, ExtendModes) {
  struct Case {
    ExtendMode mode;
    std::vector<std::string> bins;
  };
  // Only the last bin includes its upper bound. With Neither, 10 falls in [0,10]; with Max it
  // moves to [10,+inf], so the bin before it becomes half-open and no value is in two bins.
  const Case cases[] = {
      {ExtendMode::Neither, {"[0,10]"}},
      {ExtendMode::Min, {"(-inf,0)", "[0,10]"}},
      {ExtendMode::Max, {"[0,10)", "[10,+inf]"}},
      {ExtendMode::Both, {"(-inf,0)", "[0,10)", "[10,+inf]"}},
  };
  for (const Case& c : cases) {
    auto bins = LevelBins::with_extend({0.0, 10.0}, c.mode);
    ASSERT_TRUE(bins.has_value());
    ASSERT_EQ(bins->bins().size(), c.bins.size());
    for (std::size_t k = 0; k < c.bins.size(); ++k) {
      EXPECT_EQ(describe(bins->bins()[k]), c.bins[k]);
      EXPECT_EQ(bins->bins()[k].index, k);
    }
  }
  auto three = LevelBins::with_extend({0.0, 10.0, 20.0}, ExtendMode::Neither);
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(describe(three->bins()[0]), "[0,10)");
  EXPECT_EQ(describe(three->bins()[1]), "[10,20]");
}

TEST(LevelBins, Membership) {
  auto bins = LevelBins::with_extend({0.0, 10.0}, ExtendMode::Both);
  ASSERT_TRUE(bins.has_value());
  const auto& b = bins->bins();
  EXPECT_TRUE(b[0].contains(-1e300));
  EXPECT_FALSE(b[0].contains(0.0));
  EXPECT_TRUE(b[1].contains(0.0));
  EXPECT_FALSE(b[1].contains(10.0));
  EXPECT_TRUE(b[2].contains(10.0));
  // Non-finite values belong to no bin, even though the last one is described as closed at +inf.
  for (const LevelBin& bin : b) {
    EXPECT_FALSE(bin.contains(kNaN));
    EXPECT_FALSE(bin.contains(kInf));
    EXPECT_FALSE(bin.contains(-kInf));
  }
}

TEST(ProjectedGrid, ConstructionErrorsInOrder) {
  struct Case {
    std::size_t nx, ny;
    std::vector<Point2> points;
    const char* message;
  };
  // The first row also has a wrong point count (0 instead of 5), yet the shape is reported. In the
  // fourth row points 2 and 3 are both bad and the lower index wins.
  const Case cases[] = {
      {1, 5, {}, "grid shape must be at least 2x2, got 1x5"},
      {2, 0, {}, "grid shape must be at least 2x2, got 2x0"},
      {2, 2, {{0, 0}, {1, 0}, {0, 1}}, "projected grid point count mismatch: expected 4, got 3"},
      {2, 2, {{0, 0}, {1, 0}, {0, kNaN}, {kInf, 1}}, "projected grid point at 2 was not finite: (0, NaN)"},
      {2, 2, {{0, 0}, {1.5, 0}, {0, 1}, {-kInf, 1}}, "projected grid point at 3 was not finite: (-inf, 1)"},
  };
  for (const Case& c : cases) {
    auto grid = ProjectedGrid::create(c.nx, c.ny, c.points);
    ASSERT_FALSE(grid.has_value());
    EXPECT_EQ(grid.error().message(), c.message);
  }
}

TEST(ScalarField2D, ValueCountAndCellAccess) {
  auto grid = ProjectedGrid::create(3, 2, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}});
  ASSERT_TRUE(grid.has_value());
  auto bad = ScalarField2D::create(*grid, {1, 2, 3});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "field value count mismatch: expected 6, got 3");
  auto field = ScalarField2D::create(*grid, {1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(field.has_value());
  auto values = field->cell_values(1, 0);
  ASSERT_TRUE(values.has_value());
  // Nodes are stored row by row with i fastest, and a cell's corners run around it: cell (1, 0)
  // takes nodes 1, 2, 5 and 4, hence 2, 3, 6, 5.
  EXPECT_EQ(*values, (std::array<double, 4>{2, 3, 6, 5}));
  auto corners = grid->cell_corners(1, 0);
  ASSERT_TRUE(corners.has_value());
  EXPECT_EQ((*corners)[2], (Point2{2, 1}));
  // 3x2 nodes make 2x1 cells, so i = 2 and j = 1 are each one past the end.
  EXPECT_FALSE(field->cell_values(2, 0).has_value());
  EXPECT_FALSE(grid->cell_corners(0, 1).has_value());
}

}  // namespace
}  // namespace corvane_contour

namespace corvane_contour {
namespace {

TEST(PointKey, RoundsHalvesAwayFromZeroAndSaturates) {
  // Adding 0.5 and flooring would fail here: 0.49999999999999994 + 0.5 rounds to 1.0 in double
  // arithmetic, and 2^52 + 1 would become 2^52 + 2.
  const std::pair<double, std::int64_t> cases[] = {
      {0.5, 1},
      {-0.5, -1},
      {2.5, 3},
      {-2.5, -3},
      {0.49999999999999994, 0},
      {-0.49999999999999994, 0},
      {4503599627370497.0, 4503599627370497},  // 2^52 + 1: already whole
      {1e19, std::numeric_limits<std::int64_t>::max()},
      {-1e19, std::numeric_limits<std::int64_t>::min()},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(saturating_round_i64(value), expected) << value;
  }
  // These keys fit units of 1e-9: 1.25 rounds to 1, and the half in -2.5 goes away from zero to
  // -3.
  EXPECT_EQ(point_key(Point2{1.25e-9, -2.5e-9}), (PointKey{1, -3}));
}

}  // namespace
}  // namespace corvane_contour
